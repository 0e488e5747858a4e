// Direct jobs: the Git check of a job's owned files (two git runs per file) beside one
// `git status --porcelain=v2 --ignored` over the same paths, for 1, 10 and 50 files; and the
// answer step's comparison of an owned file whose diff is about 60000 bytes.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "figures.hpp"
#include "praxle/git/run.hpp"
#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/git_fixtures.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "team/direct_job.hpp"
#include "team/git_restorable.hpp"

namespace {

namespace fs = std::filesystem;
using namespace praxle;
using namespace praxle::desktop;

constexpr int kFiles = 50;

void ensure(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "benchmark set-up: %s failed\n", what);
        std::abort();
    }
}
constexpr int kRuns = 15;

const fs::path& base() {
    static const test_support::TempDir dir("praxle-direct-bench");
    static const test_support::IsolatedGitConfig config(dir.path());
    return dir.path();
}

std::vector<std::string> owned(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back("src/file" + std::to_string(i) + ".js");
    return out;
}

const fs::path& repository() {
    static const fs::path repo = [] {
        std::map<std::string, std::string> files;
        for (const std::string& path : owned(kFiles))
            files[path] = "export const value = 1;\n";
        fs::path path = base() / "repo";
        test_support::make_repository(path, files);
        return path;
    }();
    return repo;
}

void one_status(const std::vector<std::string>& paths) {
    git::GitRequest request;
    request.args = {"--literal-pathspecs", "status", "--porcelain=v2", "--ignored", "--"};
    request.args.insert(request.args.end(), paths.begin(), paths.end());
    auto ran = git::run_git(repository(), request);
    ensure(ran.has_value() && ran->stdout.empty(), "git status");
}

void BM_GitRestorableFigure(benchmark::State& state) {
    for (auto _ : state) {
        for (int count : {1, 10, 50}) {
            const std::vector<std::string> paths = owned(count);
            std::vector<double> check, reference;
            for (int i = 0; i < kRuns; ++i) {
                check.push_back(praxle::bench::ms_of([&] {
                    auto answer = check_git_restorable(repository(), paths);
                    ensure(answer.has_value() && *answer, "restorable");
                }));
                reference.push_back(praxle::bench::ms_of([&] { one_status(paths); }));
            }
            praxle::bench::figure({.what = "check_git_restorable, " + std::to_string(count) +
                                           (count == 1 ? " owned file" : " owned files"),
                                   .value = praxle::bench::median(check),
                                   .unit = "ms",
                                   .reference = "one git status --porcelain=v2 --ignored over them",
                                   .reference_value = praxle::bench::median(reference),
                                   .note = std::to_string(kRuns) + " interleaved runs, median"});
        }
    }
    state.SetLabel(praxle::bench::kFiguresLabel);
}
BENCHMARK(BM_GitRestorableFigure)->Iterations(1)->Unit(benchmark::kMillisecond);

// An owned file of 720 lines, every one changed: its diff is a little over 60000 bytes and is
// cut to whole lines.
void BM_FinishDirectAnswer(benchmark::State& state) {
    const fs::path root = base() / "answer";
    fs::create_directories(root);
    std::string before, after;
    for (int i = 0; i < 720; ++i) {
        before += "const line" + std::to_string(i) + " = 'an earlier value of it';\n";
        after += "const line" + std::to_string(i) + " = 'the value the worker wrote';\n";
    }
    std::ofstream(root / "big.js", std::ios::binary) << after;
    agent::ToolContext tool_context;
    tool_context.root = root;
    std::size_t diff_bytes = 0;
    for (auto _ : state) {
        DirectRunContext context;
        context.tool_context = std::make_shared<const agent::ToolContext>(tool_context);
        context.snapshots = {{"big.js", before}};
        DirectAnswer answer =
            finish_direct_answer("w1 on Box", std::string(R"({"notes":"done"})"), context);
        ensure(answer.changes.cut && answer.changes.files.size() == 1, "cut diff");
        diff_bytes = answer.changes.diff.size();
    }
    state.counters["diff_bytes"] = static_cast<double>(diff_bytes);
}
BENCHMARK(BM_FinishDirectAnswer)->Unit(benchmark::kMillisecond);

}  // namespace
