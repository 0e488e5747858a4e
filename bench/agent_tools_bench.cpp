// The agent tools against the plain ways of doing the same: run_command of `true` inside a
// repository (planning, the Git safety pairs, the work-tree pin) against a bare spawn-and-wait of
// /bin/true, both warm and in a repository the process has not seen; and workspace_read of the
// last 100 lines of a 100 MB log (a full scan) against `tail -n 100` (which seeks) and `wc -l` (a
// full scan too), with the peak memory of each.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "figures.hpp"
#include "praxle/agent/agent_tools.hpp"
#include "praxle/agent/reading.hpp"
#include "praxle/platform/process.hpp"
#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/git_fixtures.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace agent = praxle::agent;
using praxle::test_support::TempDir;

constexpr std::size_t kLogBytes = 100u * 1024 * 1024;

const fs::path& repository() {
    static const TempDir dir("praxle-bench-tools");
    static const praxle::test_support::IsolatedGitConfig isolated(dir.path());
    static const bool made = [] {
        praxle::test_support::make_repository(dir / "repo");
        return true;
    }();
    (void)made;
    static const fs::path root = fs::canonical(dir / "repo");
    return root;
}

const fs::path& log_folder() {
    static const TempDir dir("praxle-bench-log");
    static const bool made = [] {
        FILE* out = std::fopen((dir / "app.log").c_str(), "w");
        std::string line;
        std::size_t written = 0;
        for (std::size_t i = 0; written < kLogBytes; ++i) {
            line = "2026-12-17T09:00:00Z INFO request " + std::to_string(i) +
                   " served in 12 ms from the cache\n";
            std::fwrite(line.data(), 1, line.size(), out);
            written += line.size();
        }
        std::fclose(out);
        return true;
    }();
    (void)made;
    static const fs::path root = fs::canonical(dir.path());
    return root;
}

// A figure of /proc/self/status ("VmRSS:", "VmHWM:") in MiB; 0 when it cannot be read.
double status_mib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field))
            return std::stod(line.substr(field.size())) / 1024.0;
    }
    return 0;
}

void write_text(const char* path, std::string_view text) {
    std::ofstream out(path);
    out << text;
}

agent::ToolContext context_for(const fs::path& root) {
    agent::ToolContext context;
    context.root = root;
    context.confine_commands = true;
    return context;
}

void run_plain(const fs::path& program, std::vector<std::string> args, const fs::path& cwd) {
    praxle::platform::ProcessSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    spec.cwd = cwd;
    spec.env = {"PATH=/usr/bin:/bin"};
    spec.out = praxle::platform::OutputCapture::tail(32768);
    spec.err = praxle::platform::OutputCapture::tail(32768);
    auto result = praxle::platform::run_process(spec);
    if (!result)
        std::abort();
}

// One run_command of `true`, planned and executed as the reply loop does it.
void run_true(benchmark::State& state, const agent::ToolContext& context,
              const praxle::StopFlag& stop) {
    const agent::ToolServices services;
    auto planned = agent::plan_tool_call(services, context, "run_command", R"({"program":"true"})",
                                         praxle::Access::Agent, praxle::Approval::Manual);
    auto outcome = agent::execute_tool_call(services, context, *planned, stop);
    if (!outcome)
        state.SkipWithError(outcome.error().message.c_str());
    benchmark::DoNotOptimize(outcome);
}

// Cold: each iteration in a repository the process has not seen (made outside the timing), so
// its safety configuration is read anew.
template <class Run>
void in_new_repositories(benchmark::State& state, std::string_view prefix, Run run) {
    repository();  // the isolated Git configuration
    const TempDir dir(prefix);
    int count = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path root = dir / std::to_string(count++);
        praxle::test_support::make_repository(root);
        const fs::path canonical = fs::canonical(root);
        state.ResumeTiming();
        run(canonical);
    }
}

void BM_RunCommandTrue(benchmark::State& state) {
    const agent::ToolContext context = context_for(repository());
    auto stop = praxle::new_stop_flag();
    for (auto _ : state)
        run_true(state, context, stop);
}
BENCHMARK(BM_RunCommandTrue)->Unit(benchmark::kMillisecond);

void BM_RunCommandTrueNewRepository(benchmark::State& state) {
    auto stop = praxle::new_stop_flag();
    in_new_repositories(state, "praxle-bench-tools-cold",
                        [&](const fs::path& root) { run_true(state, context_for(root), stop); });
}
BENCHMARK(BM_RunCommandTrueNewRepository)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_BareSpawnTrue(benchmark::State& state) {
    for (auto _ : state)
        run_plain("/bin/true", {}, repository());
}
BENCHMARK(BM_BareSpawnTrue)->Unit(benchmark::kMillisecond);

// run_command of `true` in a repository whose configuration is unchanged beside the bare spawn,
// interleaved, for the table.
void BM_RunCommandTrueFigure(benchmark::State& state) {
    constexpr int kRuns = 31;
    const agent::ToolContext context = context_for(repository());
    auto stop = praxle::new_stop_flag();
    run_true(state, context, stop);
    std::vector<double> command, reference;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            command.push_back(praxle::bench::ms_of([&] { run_true(state, context, stop); }));
            reference.push_back(
                praxle::bench::ms_of([] { run_plain("/bin/true", {}, repository()); }));
        }
    }
    praxle::bench::figure({.what = "run_command true in a repository, unchanged configuration",
                           .value = praxle::bench::median(command),
                           .unit = "ms",
                           .reference = "bare spawn of true",
                           .reference_value = praxle::bench::median(reference),
                           .target = "<= 2",
                           .note = std::to_string(kRuns) + " interleaved runs, median"});
    state.SetLabel(praxle::bench::kFiguresLabel);
}
BENCHMARK(BM_RunCommandTrueFigure)->Iterations(1)->Unit(benchmark::kMillisecond);

// The cold case's floor: the same new repository per iteration, then only the spawn.
void BM_BareSpawnTrueNewRepository(benchmark::State& state) {
    in_new_repositories(state, "praxle-bench-spawn-cold",
                        [](const fs::path& root) { run_plain("/bin/true", {}, root); });
}
BENCHMARK(BM_BareSpawnTrueNewRepository)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_WorkspaceReadLast100Lines(benchmark::State& state) {
    const agent::ToolContext context = context_for(log_folder());
    const agent::ToolServices services;
    auto stop = praxle::new_stop_flag();
    // The peak from here on: the kernel's high-water mark is reset to the present size.
    const double before = status_mib("VmRSS:");
    write_text("/proc/self/clear_refs", "5");
    // The line count, to ask for the last 100.
    auto whole = agent::read_file_lines(log_folder(), "app.log", "app.log", 1, 1, stop);
    const std::string header = whole->summary;
    const std::uint64_t total = std::stoull(header.substr(header.rfind(' ') + 1));
    const std::string args =
        R"({"path":"app.log","start_line":)" + std::to_string(total - 99) + "}";
    for (auto _ : state) {
        auto planned = agent::plan_tool_call(services, context, "workspace_read", args,
                                             praxle::Access::Ask, praxle::Approval::Manual);
        auto outcome = agent::execute_tool_call(services, context, *planned, stop);
        if (!outcome)
            state.SkipWithError(outcome.error().message.c_str());
        benchmark::DoNotOptimize(outcome);
    }
    state.counters["rss_before_MiB"] = before;
    state.counters["peak_rss_MiB"] = status_mib("VmHWM:");
}
BENCHMARK(BM_WorkspaceReadLast100Lines)->Unit(benchmark::kMillisecond);

// A child's own peak memory cannot be told from here: a spawned child's high-water mark starts
// at this process's size. Measure tail and wc with /usr/bin/time -f %M instead.
void BM_TailLast100Lines(benchmark::State& state) {
    log_folder();
    for (auto _ : state)
        run_plain("/usr/bin/tail", {"-n", "100", "app.log"}, log_folder());
}
BENCHMARK(BM_TailLast100Lines)->Unit(benchmark::kMillisecond);

void BM_WcLines(benchmark::State& state) {
    log_folder();
    for (auto _ : state)
        run_plain("/usr/bin/wc", {"-l", "app.log"}, log_folder());
}
BENCHMARK(BM_WcLines)->Unit(benchmark::kMillisecond);

}  // namespace
