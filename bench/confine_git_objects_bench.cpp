// The confinement check of git commands that name objects, which asks git what they are, on a
// repository of 10,000 tracked files: a command naming none (no git run), a commit (one
// cat-file run), a folder of a commit (and its listing) and git grep on a commit (and the listing
// of its whole tree); against the floor of one cat-file run spawned directly.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "praxle/agent/confine.hpp"
#include "praxle/git/run.hpp"
#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/git_fixtures.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace agent = praxle::agent;
using praxle::test_support::git_in;
using praxle::test_support::write_file;

constexpr int kFiles = 10'000;

const fs::path& repository() {
    static const praxle::test_support::TempDir dir("praxle-bench-git-objects");
    static const praxle::test_support::IsolatedGitConfig config(dir.path());
    static const fs::path repo = [] {
        const fs::path path = fs::canonical(dir.path()) / "repo";
        for (int i = 0; i < kFiles; ++i) {
            write_file(path / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".c"),
                       "int x;\n");
        }
        git_in(path, {"init", "-q", "-b", "main"});
        git_in(path, {"add", "-A"});
        git_in(path, {"-c", "user.name=B", "-c", "user.email=b@example.com", "commit", "-q", "-m",
                      "files"});
        return path;
    }();
    return repo;
}

void check_git(benchmark::State& state, const std::vector<std::string>& args) {
    const fs::path& repo = repository();
    if (!std::holds_alternative<agent::ConfinedFine>(
            agent::check_confined_command("git", args, repo, repo))) {
        state.SkipWithError("the command is not fine, so the check would stop early");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(agent::check_confined_command("git", args, repo, repo));
}

void BM_ConfineGitNamesNoObject(benchmark::State& state) {
    check_git(state, {"status", "--short"});
}
BENCHMARK(BM_ConfineGitNamesNoObject)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConfineGitShowCommit(benchmark::State& state) {
    check_git(state, {"show", "--no-ext-diff", "--no-textconv", "HEAD"});
}
BENCHMARK(BM_ConfineGitShowCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConfineGitShowFolder(benchmark::State& state) {
    check_git(state, {"show", "--no-ext-diff", "--no-textconv", "HEAD:d7"});
}
BENCHMARK(BM_ConfineGitShowFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConfineGitGrepCommit(benchmark::State& state) {
    check_git(state, {"grep", "-e", "x", "HEAD", "--", "d1", "d2"});
}
BENCHMARK(BM_ConfineGitGrepCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same cat-file question spawned directly through the Git runner.
void BM_GitCatFileFloor(benchmark::State& state) {
    const fs::path& repo = repository();
    for (auto _ : state) {
        benchmark::DoNotOptimize(praxle::git::run_git(
            repo, {.args = {"cat-file", "--batch-check=%(objecttype) %(objectname)"},
                   .input = "HEAD^{}\n"}));
    }
}
BENCHMARK(BM_GitCatFileFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
