// The Git runner against spawning git bare: `git rev-parse HEAD` through run_git (safety pairs,
// pins, attributes file, cleared environment) and through the process layer alone, in a plain
// repository on a first run (every cache cold for that repository) and warm, and in a
// repository with 20 submodules (bare there too, for the ratio).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "praxle/git/run.hpp"
#include "praxle/platform/process.hpp"
#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/git_fixtures.hpp"
#include "praxle/test_support/programs.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using praxle::test_support::git_in;
using praxle::test_support::make_repository;
using praxle::test_support::shell_quote;

constexpr int kSubmodules = 20;
constexpr int kFirstRuns = 40;

const fs::path& base() {
    static const praxle::test_support::TempDir dir("praxle-git-bench");
    static const praxle::test_support::IsolatedGitConfig config(dir.path());
    return dir.path();
}

const fs::path& plain_repository() {
    static const fs::path repo = [] {
        fs::path path = base() / "plain";
        make_repository(path, {{"README", "hello\n"}, {"src/main.c", "int main() {}\n"}});
        return path;
    }();
    return repo;
}

const fs::path& submodule_repository() {
    static const fs::path repo = [] {
        fs::path child = base() / "child";
        make_repository(child);
        fs::path super = base() / "super";
        make_repository(super);
        for (int i = 0; i < kSubmodules; ++i)
            git_in(super, {"-c", "protocol.file.allow=always", "submodule", "add", "-q",
                           child.string(), "mods/m" + std::to_string(i)});
        git_in(super, {"commit", "-q", "-m", "submodules"});
        return super;
    }();
    return repo;
}

// Copies of one repository, each new to the runner's caches.
fs::path fresh_copy(const fs::path& repo, int n) {
    fs::path copy = base() / ("copy-" + repo.filename().string() + "-" + std::to_string(n));
    praxle::test_support::run_command("cp -r " + shell_quote(repo.string()) + " " +
                                      shell_quote(copy.string()));
    return copy;
}

void run_git_rev_parse(benchmark::State& state, const fs::path& repo) {
    for (auto _ : state) {
        auto output = praxle::git::run_git_plain(repo, {"rev-parse", "HEAD"});
        if (!output)
            state.SkipWithError(output.error().display().c_str());
        benchmark::DoNotOptimize(output);
    }
}

void bare_spawn_rev_parse(benchmark::State& state, const fs::path& repo) {
    praxle::platform::ProcessSpec spec;
    spec.program = *praxle::git::find_git_program();
    spec.args = {"rev-parse", "HEAD"};
    spec.env = praxle::platform::current_environment();
    spec.cwd = repo;
    spec.out = praxle::platform::OutputCapture::head(1 << 20);
    spec.err = praxle::platform::OutputCapture::head(1 << 20);
    for (auto _ : state) {
        auto result = praxle::platform::run_process(spec);
        if (!result || result->exit_code != 0)
            state.SkipWithError("git rev-parse failed");
        benchmark::DoNotOptimize(result);
    }
}

void BM_BareSpawn(benchmark::State& state) {
    bare_spawn_rev_parse(state, plain_repository());
}
BENCHMARK(BM_BareSpawn)->Unit(benchmark::kMillisecond);

void BM_BareSpawnSubmodules(benchmark::State& state) {
    bare_spawn_rev_parse(state, submodule_repository());
}
BENCHMARK(BM_BareSpawnSubmodules)->Unit(benchmark::kMillisecond);

void BM_RunGitWarm(benchmark::State& state) {
    const fs::path& repo = plain_repository();
    (void)praxle::git::run_git_plain(repo, {"rev-parse", "HEAD"});
    run_git_rev_parse(state, repo);
}
BENCHMARK(BM_RunGitWarm)->Unit(benchmark::kMillisecond);

void BM_RunGitFirstRun(benchmark::State& state) {
    std::vector<fs::path> copies;
    for (int i = 0; i < kFirstRuns; ++i)
        copies.push_back(fresh_copy(plain_repository(), i));
    std::size_t next = 0;
    for (auto _ : state) {
        auto output =
            praxle::git::run_git_plain(copies[next++ % copies.size()], {"rev-parse", "HEAD"});
        benchmark::DoNotOptimize(output);
    }
}
BENCHMARK(BM_RunGitFirstRun)->Unit(benchmark::kMillisecond)->Iterations(kFirstRuns);

void BM_RunGitSubmodulesWarm(benchmark::State& state) {
    const fs::path& repo = submodule_repository();
    (void)praxle::git::run_git_plain(repo, {"rev-parse", "HEAD"});
    run_git_rev_parse(state, repo);
}
BENCHMARK(BM_RunGitSubmodulesWarm)->Unit(benchmark::kMillisecond);

void BM_RunGitSubmodulesFirstRun(benchmark::State& state) {
    std::vector<fs::path> copies;
    for (int i = 0; i < 10; ++i)
        copies.push_back(fresh_copy(submodule_repository(), i));
    std::size_t next = 0;
    for (auto _ : state) {
        auto output =
            praxle::git::run_git_plain(copies[next++ % copies.size()], {"rev-parse", "HEAD"});
        benchmark::DoNotOptimize(output);
    }
}
BENCHMARK(BM_RunGitSubmodulesFirstRun)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
