// The Git page's reads as its commands run them, against the same git command spawned bare:
// git_status (open_repository, read_status, mark_protected_paths) on a 50,000-file repository,
// clean and with 5,000 untracked and 1,000 modified files, against `git status --porcelain=v2
// --branch -z --untracked-files=all`; and git_log of 500 commits (open_repository, read_log)
// against `git log` with the same format, on a first call in a repository new to the runner's
// caches and warm; and git_log of 50 commits on a small repository of 50, warm. Compare the
// command with the bare run of the same git command.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "figures.hpp"
#include "git/git_commands.hpp"
#include "praxle/git/repository.hpp"
#include "praxle/git/run.hpp"
#include "praxle/platform/process.hpp"
#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/git_fixtures.hpp"
#include "praxle/test_support/programs.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using praxle::test_support::git_in;
using praxle::test_support::shell_quote;
using praxle::test_support::write_file;

constexpr int kFolders = 500;
constexpr int kFilesPerFolder = 100;  // 50,000 files
constexpr int kUntracked = 5'000;
constexpr int kModified = 1'000;
constexpr int kCommits = 500;
constexpr int kFirstCalls = 20;

const fs::path& base() {
    static const praxle::test_support::TempDir dir("praxle-git-commands-bench");
    static const praxle::test_support::IsolatedGitConfig config(dir.path());
    return dir.path();
}

std::string file_name(int folder, int file) {
    return "src/m" + std::to_string(folder) + "/f" + std::to_string(file) + ".txt";
}

fs::path large_repository(const std::string& name) {
    fs::path repo = base() / name;
    fs::create_directories(repo);
    git_in(repo, {"init", "-q", "-b", "main"});
    git_in(repo, {"config", "user.name", "Bench"});
    git_in(repo, {"config", "user.email", "bench@example.com"});
    for (int folder = 0; folder < kFolders; ++folder) {
        for (int file = 0; file < kFilesPerFolder; ++file)
            write_file(repo / file_name(folder, file), "line " + std::to_string(file) + "\n");
    }
    git_in(repo, {"add", "-A"});
    git_in(repo, {"commit", "-q", "-m", "files"});
    // One status fills the index's stat data, as any use of the repository would.
    git_in(repo, {"status", "--porcelain"});
    return repo;
}

const fs::path& clean_repository() {
    static const fs::path repo = large_repository("clean");
    return repo;
}

const fs::path& dirty_repository() {
    static const fs::path repo = [] {
        fs::path path = large_repository("dirty");
        for (int i = 0; i < kModified; ++i)
            write_file(path / file_name(i % kFolders, i / kFolders), "changed\n");
        for (int i = 0; i < kUntracked; ++i)
            write_file(path / ("new/n" + std::to_string(i / 100) + "/u" + std::to_string(i)),
                       "new\n");
        return path;
    }();
    return repo;
}

const fs::path& history_repository() {
    static const fs::path repo = [] {
        fs::path path = base() / "history";
        praxle::test_support::make_repository(path);
        for (int i = 1; i < kCommits; ++i)
            git_in(path, {"commit", "-q", "--allow-empty", "-m", "commit " + std::to_string(i)});
        return path;
    }();
    return repo;
}

// Copies of the history, each new to the runner's caches.
std::vector<fs::path> history_copies() {
    static int made = 0;
    std::vector<fs::path> copies;
    for (int i = 0; i < kFirstCalls; ++i) {
        fs::path copy = base() / ("history-" + std::to_string(made++));
        praxle::test_support::run_command("cp -r " + shell_quote(history_repository().string()) +
                                          " " + shell_quote(copy.string()));
        copies.push_back(copy);
    }
    return copies;
}

void bare_git(benchmark::State& state, const fs::path& repo, std::vector<std::string> args) {
    praxle::platform::ProcessSpec spec;
    spec.program = *praxle::git::find_git_program();
    spec.args = std::move(args);
    spec.env = praxle::platform::current_environment();
    spec.cwd = repo;
    spec.out = praxle::platform::OutputCapture::head(praxle::git::kGitOutputCapBytes);
    spec.err = praxle::platform::OutputCapture::head(1 << 20);
    (void)praxle::platform::run_process(spec);
    for (auto _ : state) {
        auto result = praxle::platform::run_process(spec);
        if (!result || result->exit_code != 0)
            state.SkipWithError("git failed");
        benchmark::DoNotOptimize(result);
    }
}

const std::vector<std::string> kStatusArgs = {"status", "--porcelain=v2", "--branch", "-z",
                                              "--untracked-files=all"};

void command_status(benchmark::State& state, const fs::path& repo) {
    (void)praxle::desktop::read_workspace_status(repo);
    for (auto _ : state) {
        auto status = praxle::desktop::read_workspace_status(repo);
        if (!status)
            state.SkipWithError(status.error().display().c_str());
        benchmark::DoNotOptimize(status);
    }
}

void BM_GitStatusCommandClean(benchmark::State& state) {
    command_status(state, clean_repository());
}
BENCHMARK(BM_GitStatusCommandClean)->Unit(benchmark::kMillisecond);

void BM_GitStatusBareClean(benchmark::State& state) {
    bare_git(state, clean_repository(), kStatusArgs);
}
BENCHMARK(BM_GitStatusBareClean)->Unit(benchmark::kMillisecond);

void BM_GitStatusCommandDirty(benchmark::State& state) {
    command_status(state, dirty_repository());
}
BENCHMARK(BM_GitStatusCommandDirty)->Unit(benchmark::kMillisecond);

void BM_GitStatusBareDirty(benchmark::State& state) {
    bare_git(state, dirty_repository(), kStatusArgs);
}
BENCHMARK(BM_GitStatusBareDirty)->Unit(benchmark::kMillisecond);

const std::vector<std::string> kLogArgs = {"log", "--max-count=500",
                                           "--format=%H%x00%h%x00%s%x00%an%x00%aI"};

bool command_log(const fs::path& folder) {
    auto repo = praxle::git::open_repository(folder);
    if (!repo)
        return false;
    auto entries = praxle::git::read_log(repo->top_level, kCommits);
    benchmark::DoNotOptimize(entries);
    return entries && entries->size() == kCommits;
}

void BM_GitLogCommandWarm(benchmark::State& state) {
    const fs::path& repo = history_repository();
    (void)command_log(repo);
    for (auto _ : state) {
        if (!command_log(repo))
            state.SkipWithError("git_log failed");
    }
}
BENCHMARK(BM_GitLogCommandWarm)->Unit(benchmark::kMillisecond);

void BM_GitLogCommandFirstCall(benchmark::State& state) {
    std::vector<fs::path> copies = history_copies();
    std::size_t next = 0;
    for (auto _ : state) {
        if (!command_log(copies[next++ % copies.size()]))
            state.SkipWithError("git_log failed");
    }
}
BENCHMARK(BM_GitLogCommandFirstCall)->Unit(benchmark::kMillisecond)->Iterations(kFirstCalls);

void BM_GitLogBare(benchmark::State& state) {
    bare_git(state, history_repository(), kLogArgs);
}
BENCHMARK(BM_GitLogBare)->Unit(benchmark::kMillisecond);

// The Git page's log on a small repository: every one of its 50 commits.
constexpr int kSmallCommits = 50;

const fs::path& small_history_repository() {
    static const fs::path repo = [] {
        fs::path path = base() / "small-history";
        praxle::test_support::make_repository(path);
        for (int i = 1; i < kSmallCommits; ++i)
            git_in(path, {"commit", "-q", "--allow-empty", "-m", "commit " + std::to_string(i)});
        return path;
    }();
    return repo;
}

void BM_GitLog50CommandWarm(benchmark::State& state) {
    const fs::path& repo = small_history_repository();
    auto log = [&] {
        auto root = praxle::git::open_repository(repo);
        if (!root)
            return false;
        auto entries = praxle::git::read_log(root->top_level, kSmallCommits);
        benchmark::DoNotOptimize(entries);
        return entries && entries->size() == kSmallCommits;
    };
    (void)log();
    for (auto _ : state) {
        if (!log())
            state.SkipWithError("git_log failed");
    }
}
BENCHMARK(BM_GitLog50CommandWarm)->Unit(benchmark::kMillisecond);

void BM_GitLog50Bare(benchmark::State& state) {
    bare_git(state, small_history_repository(),
             {"log", "--max-count=50", "--format=%H%x00%h%x00%s%x00%an%x00%aI"});
}
BENCHMARK(BM_GitLog50Bare)->Unit(benchmark::kMillisecond);

// The same two, interleaved, for the table: git_log (50) warm beside bare git log.
constexpr int kFigureRuns = 31;

void BM_GitLog50Figure(benchmark::State& state) {
    const fs::path& repo = small_history_repository();
    auto log = [&] {
        auto root = praxle::git::open_repository(repo);
        if (root)
            benchmark::DoNotOptimize(praxle::git::read_log(root->top_level, kSmallCommits));
    };
    praxle::platform::ProcessSpec spec;
    spec.program = *praxle::git::find_git_program();
    spec.args = {"log", "--max-count=50", "--format=%H%x00%h%x00%s%x00%an%x00%aI"};
    spec.env = praxle::platform::current_environment();
    spec.cwd = repo;
    spec.out = praxle::platform::OutputCapture::head(praxle::git::kGitOutputCapBytes);
    spec.err = praxle::platform::OutputCapture::head(1 << 20);
    auto bare = [&] { benchmark::DoNotOptimize(praxle::platform::run_process(spec)); };
    log();
    bare();
    std::vector<double> command, reference;
    for (auto _ : state) {
        for (int i = 0; i < kFigureRuns; ++i) {
            command.push_back(praxle::bench::ms_of(log));
            reference.push_back(praxle::bench::ms_of(bare));
        }
    }
    praxle::bench::figure({.what = "git_log (50) on a small repository, warm",
                           .value = praxle::bench::median(command),
                           .unit = "ms",
                           .reference = "bare git log, the same format",
                           .reference_value = praxle::bench::median(reference),
                           .target = "<= 1.4",
                           .note = std::to_string(kFigureRuns) + " interleaved runs, median"});
    state.SetLabel(praxle::bench::kFiguresLabel);
}
BENCHMARK(BM_GitLog50Figure)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
