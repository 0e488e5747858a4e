// The sandbox's cost: spawn-to-exit of `true` with and without it (the first run of a program
// run, which probes, and warm runs), `make -j` of a small C project inside and outside it, and
// the walk that finds a workspace's protected files at run start, on 10,000 files.
//
// Ratios: compare BM_TrueSandboxed with BM_TrueUnsandboxed (the aim is under 15 ms added per
// command) and BM_MakeSandboxed with BM_MakeUnsandboxed; BM_TrueInBareBwrap is bwrap's own share.
// The sandboxed runs start the helper-only program the program ships beside itself (/helper), or,
// as when that is missing, the program's own executable (/program). BM_TrueSandboxedCovered adds a
// home where every secret place of the table exists and 200 protected files in the workspace, each
// one more mount.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "praxle/platform/process.hpp"
#include "praxle/platform/sandbox.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "praxle/workspace/protected_places.hpp"

namespace {

namespace fs = std::filesystem;
using praxle::platform::OutputCapture;
using praxle::platform::ProcessSpec;
using praxle::platform::SandboxSupport;
using praxle::test_support::TempDir;
using praxle::test_support::write_file;

constexpr int kWalkFiles = 10'000;
constexpr int kMakeSources = 24;

#if defined(PRAXLE_BIN_PATH) && defined(PRAXLE_SANDBOX_HELPER)
#define PRAXLE_BENCH_SANDBOX 1
fs::path bwrap_path() {
    return praxle::platform::find_program("bwrap", "/usr/bin:/bin").value_or(fs::path());
}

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
