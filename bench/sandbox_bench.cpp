// The sandbox's cost: spawn-to-exit of `true` with and without it (the first run of a program
// run, which probes, and warm runs), `make -j` of a small C project inside and outside it, and
// the walk that finds a workspace's protected files at run start, on 10,000 files. And a whole
// unasked run_command of `true` in a 50,000-file Git repository against bare bwrap, both with
// only its namespaces and with the very mounts that run was given, interleaved in one run.
//
// Ratios: compare BM_TrueSandboxed with BM_TrueUnsandboxed (the aim is under 15 ms added per
// command) and BM_MakeSandboxed with BM_MakeUnsandboxed; BM_TrueInBareBwrap is bwrap's own share.
// The sandboxed runs start the helper-only program the program ships beside itself (/helper), or,
// as when that is missing, the program's own executable (/program). BM_TrueSandboxedCovered adds a
// home where every secret place of the table exists and 200 protected files in the workspace, each
// one more mount.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "figures.hpp"
#include "praxle/agent/agent_tools.hpp"
#include "praxle/platform/process.hpp"
#include "praxle/platform/sandbox.hpp"
#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/programs.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "praxle/workspace/protected_places.hpp"
#include "sandbox_run.hpp"

namespace {

namespace fs = std::filesystem;
using praxle::platform::OutputCapture;
using praxle::platform::ProcessSpec;
using praxle::platform::SandboxSupport;
using praxle::test_support::TempDir;
using praxle::test_support::write_file;

constexpr int kWalkFiles = 10'000;
constexpr int kLargeRepositoryFiles = 50'000;
constexpr int kMakeSources = 24;

#ifdef PRAXLE_SANDBOX_HELPER
fs::path bwrap_path() {
    return praxle::platform::find_program("bwrap", "/usr/bin:/bin").value_or(fs::path());
}
#endif

#if defined(PRAXLE_BIN_PATH) && defined(PRAXLE_SANDBOX_HELPER)
#define PRAXLE_BENCH_SANDBOX 1

// 0: the program's executable; 1: the helper-only program.
const char* helper(std::int64_t which) {
    return which == 0 ? PRAXLE_BIN_PATH : PRAXLE_SANDBOX_HELPER;
}

const SandboxSupport& support(std::int64_t which) {
    static const SandboxSupport program = praxle::platform::probe_sandbox(bwrap_path(), helper(0));
    static const SandboxSupport small = praxle::platform::probe_sandbox(bwrap_path(), helper(1));
    return which == 0 ? program : small;
}
#endif

const TempDir& workspace() {
    static const TempDir dir("praxle-bench-sandbox");
    return dir;
}

#ifdef PRAXLE_BENCH_SANDBOX
// A home with every secret place of the table.
const fs::path& covered_home() {
    static const fs::path home = [] {
        fs::path dir = workspace() / "covered-home";
        // A folder stands for each, files too: either is one cover.
        for (const auto& place : praxle::platform::home_secret_places())
            fs::create_directories(dir / place.path);
        return dir;
    }();
    return home;
}

// A workspace with 200 protected files.
const fs::path& covered_workspace() {
    static const fs::path root = [] {
        fs::path dir = workspace() / "covered-ws";
        for (int i = 0; i < 200; ++i)
            write_file(
                dir / ("config" + std::to_string(i % 10)) / ("key" + std::to_string(i) + ".pem"),
                "x");
        return dir;
    }();
    return root;
}
#endif

// `helper_kind` < 0: not sandboxed.
ProcessSpec spec_for(const fs::path& program, std::vector<std::string> args,
                     std::int64_t helper_kind) {
    ProcessSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    spec.env = {"PATH=/usr/bin:/bin", "HOME=" + (workspace() / "home").string()};
    spec.cwd = workspace().path();
    spec.out = OutputCapture::discard();
    spec.err = OutputCapture::tail(4096);
#ifdef PRAXLE_BENCH_SANDBOX
    if (helper_kind >= 0) {
        praxle::platform::SandboxSpec sandbox;
        sandbox.workspace_root = workspace().path();
        sandbox.home = workspace() / "home";
        sandbox.support = &support(helper_kind);
        spec.sandbox = sandbox;
    }
#endif
    return spec;
}

void run(benchmark::State& state, const ProcessSpec& spec) {
    auto result = praxle::platform::run_process(spec);
    if (!result || result->exit_code != 0)
        state.SkipWithError(result ? ("the run failed: " + result->err.bytes).c_str()
                                   : result.error().text().c_str());
}

void BM_TrueUnsandboxed(benchmark::State& state) {
    ProcessSpec spec = spec_for("/bin/true", {}, -1);
    for (auto _ : state)
        run(state, spec);
}
BENCHMARK(BM_TrueUnsandboxed)->Unit(benchmark::kMillisecond);

#ifdef PRAXLE_BENCH_SANDBOX
void name_helper(benchmark::State& state) {
    state.SetLabel(state.range(0) == 0 ? "program" : "helper");
}

// The first sandboxed run of a program run pays for the probe.
void BM_TrueSandboxedFirst(benchmark::State& state) {
    name_helper(state);
    for (auto _ : state) {
        SandboxSupport fresh =
            praxle::platform::probe_sandbox(bwrap_path(), helper(state.range(0)));
        if (!fresh.available()) {
            state.SkipWithError(fresh.unavailable.c_str());
            break;
        }
        ProcessSpec spec = spec_for("/bin/true", {}, state.range(0));
        spec.sandbox->support = &fresh;
        run(state, spec);
    }
}
BENCHMARK(BM_TrueSandboxedFirst)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_TrueSandboxed(benchmark::State& state) {
    name_helper(state);
    if (!support(state.range(0)).available()) {
        state.SkipWithError(support(state.range(0)).unavailable.c_str());
        return;
    }
    ProcessSpec spec = spec_for("/bin/true", {}, state.range(0));
    for (auto _ : state)
        run(state, spec);
}
BENCHMARK(BM_TrueSandboxed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// bwrap alone with the sandbox's namespaces, nothing of ours: the floor the machine sets.
void BM_TrueInBareBwrap(benchmark::State& state) {
    ProcessSpec spec =
        spec_for(bwrap_path(),
                 {"--ro-bind", "/", "/", "--unshare-pid", "--die-with-parent", "--new-session",
                  "--cap-drop", "ALL", "--proc", "/proc", "--dev", "/dev", "--", "/bin/true"},
                 -1);
    for (auto _ : state)
        run(state, spec);
}
BENCHMARK(BM_TrueInBareBwrap)->Unit(benchmark::kMillisecond);

void BM_TrueSandboxedCovered(benchmark::State& state) {
    state.SetLabel("helper");
    if (!support(1).available()) {
        state.SkipWithError(support(1).unavailable.c_str());
        return;
    }
    ProcessSpec spec = spec_for("/bin/true", {}, 1);
    auto places = praxle::workspace::find_protected_places(covered_workspace());
    spec.cwd = covered_workspace();
    spec.sandbox->workspace_root = covered_workspace();
    spec.sandbox->home = covered_home();
    spec.sandbox->hidden = places.hidden;
    for (auto _ : state)
        run(state, spec);
}
BENCHMARK(BM_TrueSandboxedCovered)->Unit(benchmark::kMillisecond);

#endif

#ifdef PRAXLE_SANDBOX_HELPER
// A Git repository of 50,000 committed files in 2,550 folders, with ten ignored secrets.
const fs::path& large_repository() {
    // Outside /tmp, which the sandbox replaces by its own.
    static const std::unique_ptr<TempDir> dir = [] {
        const char* before = std::getenv("TMPDIR");
        const std::string kept = before ? before : "";
        ::setenv("TMPDIR", "/var/tmp", 1);
        auto made = std::make_unique<TempDir>("praxle-bench-large");
        if (before)
            ::setenv("TMPDIR", kept.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        return made;
    }();
    static const praxle::test_support::IsolatedGitConfig isolated(dir->path());
    static const fs::path root = [] {
        const fs::path repo = *dir / "repo";
        for (int i = 0; i < kLargeRepositoryFiles; ++i) {
            const fs::path folder =
                repo / ("pkg" + std::to_string(i % 50)) / ("mod" + std::to_string(i / 50 % 50));
            write_file(folder / ("file" + std::to_string(i) + ".c"), "int x;\n");
        }
        for (int i = 0; i < 10; ++i)
            write_file(repo / ("pkg" + std::to_string(i)) / ".env", "TOKEN=x\n");
        write_file(repo / ".gitignore", ".env\n");
        praxle::test_support::run_command(
            "cd " + praxle::test_support::shell_quote(repo.string()) +
            " && git init -q && git add -A && git -c user.name=bench -c "
            "user.email=bench@example.invalid commit -qm files");
        return fs::canonical(repo);
    }();
    return root;
}

// The bwrap of an entered sandbox, starting `true` itself in place of the helper and the
// program: the mounts stay as given (on standard input), the command line after them is cut at
// the helper's.
void run_bwrap_alone(ProcessSpec& spec) {
    const std::string helper(praxle::platform::kSandboxHelperPath);
    auto cut = std::find(spec.args.begin(), spec.args.end(), helper);
    if (cut == spec.args.begin() || *std::prev(cut) != "--")
        throw std::runtime_error("the sandbox's command line does not start the helper");
    spec.args.erase(cut, spec.args.end());
    spec.args.push_back("/bin/true");
}

// The helper-only program's answer (the program's own executable is not needed here).
const SandboxSupport& helper_support() {
    static const SandboxSupport support =
        praxle::platform::probe_sandbox(bwrap_path(), PRAXLE_SANDBOX_HELPER);
    return support;
}

void BM_TrueUnaskedInLargeRepositoryFigure(benchmark::State& state) {
    constexpr int kRuns = 51;
    if (!helper_support().available()) {
        state.SkipWithError(helper_support().unavailable.c_str());
        return;
    }
    const fs::path& root = large_repository();
    praxle::agent::ToolServices services;
    services.sandbox_support = [] -> const SandboxSupport& { return helper_support(); };
    praxle::agent::ToolContext context;
    context.root = root;
    context.confine_commands = true;
    const auto stop = praxle::new_stop_flag();
    std::optional<praxle::platform::SandboxSpec> given;
    auto unasked_true = [&] {
        praxle::agent::PlannedAction action;
        action.tool = praxle::agent::Tool::RunCommand;
        action.payload = praxle::agent::CommandPayload{"true", {}, root, 120};
        if (auto reason = praxle::agent::prepare_unasked_run(services, context, action)) {
            state.SkipWithError(("it asks: " + *reason).c_str());
            return;
        }
        given = std::get<praxle::agent::CommandPayload>(action.payload).sandbox;
        auto outcome = praxle::agent::execute_tool_call(services, context, action, stop);
        if (!outcome || !outcome->text.starts_with("exit code 0\n"))
            state.SkipWithError("the command did not run");
    };
    const double first = praxle::bench::ms_of(unasked_true);
    if (!given)
        return;

    ProcessSpec same_mounts = spec_for("/bin/true", {}, -1);
    same_mounts.cwd = root;
    auto entered = praxle::platform::enter_sandbox(*given, same_mounts);
    if (!entered) {
        state.SkipWithError(entered.error().text().c_str());
        return;
    }
    run_bwrap_alone(same_mounts);
    const ProcessSpec namespaces_only =
        spec_for(bwrap_path(),
                 {"--ro-bind", "/", "/", "--unshare-pid", "--die-with-parent", "--new-session",
                  "--cap-drop", "ALL", "--proc", "/proc", "--dev", "/dev", "--", "/bin/true"},
                 -1);
    // The preparation alone, without a process: the run's mounts worked out and its folder made
    // and removed.
    auto prepare_only = [&] {
        ProcessSpec spec = spec_for("/bin/true", {}, -1);
        spec.cwd = root;
        auto prepared = praxle::platform::enter_sandbox(*given, spec);
        if (!prepared)
            state.SkipWithError(prepared.error().text().c_str());
    };
    std::vector<double> command, bare_same, bare_plain, preparation;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            preparation.push_back(praxle::bench::ms_of(prepare_only));
            // Each kind of run goes first in turn: what one run leaves the kernel to tidy up
            // falls on each alike.
            auto command_run = [&] { command.push_back(praxle::bench::ms_of(unasked_true)); };
            auto bare_runs = [&] {
                bare_same.push_back(praxle::bench::ms_of([&] { run(state, same_mounts); }));
                bare_plain.push_back(praxle::bench::ms_of([&] { run(state, namespaces_only); }));
            };
            if (i % 2 == 0) {
                command_run();
                bare_runs();
            } else {
                bare_runs();
                command_run();
            }
        }
    }
    const int tenths = static_cast<int>(praxle::bench::median(preparation) * 10 + 0.5);
    const std::string note = std::to_string(kRuns) + " interleaved runs, median; the first run " +
                             "(the walk that starts the watch) " +
                             std::to_string(static_cast<int>(first + 0.5)) +
                             " ms; the sandbox's preparation alone " + std::to_string(tenths / 10) +
                             "." + std::to_string(tenths % 10) + " ms";
    praxle::bench::figure({.what = "unasked run_command true, 50,000-file repository",
                           .value = praxle::bench::median(command),
                           .unit = "ms",
                           .reference = "bare bwrap, the same mounts",
                           .reference_value = praxle::bench::median(bare_same),
                           .target = "<= 1.3",
                           .note = note});
    praxle::bench::figure({.what = "unasked run_command true, 50,000-file repository",
                           .value = praxle::bench::median(command),
                           .unit = "ms",
                           .reference = "bare bwrap, namespaces only",
                           .reference_value = praxle::bench::median(bare_plain),
                           .target = "<= 1.3",
                           .note = note});
    state.SetLabel(praxle::bench::kFiguresLabel);
}
BENCHMARK(BM_TrueUnaskedInLargeRepositoryFigure)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

// A small C project: kMakeSources files and a Makefile that builds them into one program.
fs::path make_project() {
    static const fs::path project = [] {
        fs::path dir = workspace() / "cproject";
        std::string objects;
        std::string calls;
        for (int i = 0; i < kMakeSources; ++i) {
            std::string name = "unit" + std::to_string(i);
            write_file(dir / (name + ".c"), "#include <stdio.h>\nint " + name +
                                                "(int x) { int s = 0; for (int i = 0; i "
                                                "< x; ++i) s += i * " +
                                                std::to_string(i + 1) + "; return s; }\n");
            objects += " " + name + ".o";
            calls += "    total += " + name + "(argc);\n";
        }
        std::string declarations;
        for (int i = 0; i < kMakeSources; ++i)
            declarations += "int unit" + std::to_string(i) + "(int);\n";
        write_file(dir / "main.c", "#include <stdio.h>\n" + declarations +
                                       "int main(int argc, char** argv) {\n    (void)argv;\n"
                                       "    int total = 0;\n" +
                                       calls + "    printf(\"%d\\n\", total);\n    return 0;\n}\n");
        write_file(dir / "Makefile", "prog: main.o" + objects +
                                         "\n\tcc -o $@ $^\n%.o: %.c\n"
                                         "\tcc -O1 -c -o $@ $<\n");
        return dir;
    }();
    return project;
}

void make_in(benchmark::State& state, std::int64_t helper_kind) {
    ProcessSpec spec =
        spec_for("/usr/bin/make", {"-B", "-j3", "-s", "-C", make_project().string()}, helper_kind);
    for (auto _ : state)
        run(state, spec);
}

void BM_MakeUnsandboxed(benchmark::State& state) {
    make_in(state, -1);
}
BENCHMARK(BM_MakeUnsandboxed)->Unit(benchmark::kMillisecond);

#ifdef PRAXLE_BENCH_SANDBOX
void BM_MakeSandboxed(benchmark::State& state) {
    name_helper(state);
    make_in(state, state.range(0));
}
BENCHMARK(BM_MakeSandboxed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif

// 10,000 files in 100 folders, one in 200 of them protected, and a Git folder.
const fs::path& walk_tree() {
    static const fs::path tree = [] {
        fs::path root = workspace() / "walk";
        for (int i = 0; i < kWalkFiles; ++i) {
            fs::path folder =
                root / ("pkg" + std::to_string(i % 100)) / ("mod" + std::to_string(i % 7));
            std::string name = "file" + std::to_string(i) + (i % 200 == 0 ? ".pem" : ".txt");
            write_file(folder / name, "x");
        }
        write_file(root / ".git/HEAD", "ref: refs/heads/main\n");
        return root;
    }();
    return tree;
}

void BM_FindProtectedPlaces(benchmark::State& state) {
    walk_tree();
    for (auto _ : state) {
        auto places = praxle::workspace::find_protected_places(walk_tree());
        if (places.hidden.size() != kWalkFiles / 200 || places.git_folders.size() != 1)
            state.SkipWithError("the walk did not find exactly the protected files");
        benchmark::DoNotOptimize(places);
    }
}
BENCHMARK(BM_FindProtectedPlaces)->Unit(benchmark::kMillisecond);

}  // namespace
