// The Git attribute check of a Git command in auto mode, on a repository of 10,000 tracked files
// with 20 .gitattributes files: secret_diffs_may_show against the floor of the same four git
// runs (repository check, the two listings and the attribute query, with the same sample paths)
// spawned directly.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "praxle/agent/git_attributes.hpp"
#include "praxle/git/run.hpp"
#include "praxle/git/secret_attributes.hpp"
#include "praxle/platform/process.hpp"
#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/git_fixtures.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using praxle::test_support::git_in;
using praxle::test_support::write_file;

constexpr int kFiles = 10'000;
constexpr int kAttributeFiles = 20;

const fs::path& repository() {
    static const praxle::test_support::TempDir dir("praxle-bench-git-attributes");
    static const praxle::test_support::IsolatedGitConfig config(dir.path());
    static const fs::path repo = [] {
        const fs::path path = dir / "repo";
        for (int i = 0; i < kFiles; ++i) {
            write_file(path / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".c"),
                       "int x;\n");
        }
        for (int i = 0; i < kAttributeFiles; ++i)
            write_file(path / ("d" + std::to_string(i)) / ".gitattributes", "*.c text\n");
        git_in(path, {"init", "-q", "-b", "main"});
        git_in(path, {"add", "-A"});
        git_in(path, {"-c", "user.name=B", "-c", "user.email=b@example.com", "commit", "-q", "-m",
                      "files"});
        return path;
    }();
    return repo;
}

std::string run_direct(const fs::path& repo, std::vector<std::string> args,
                       std::optional<std::string> input = std::nullopt) {
    praxle::platform::ProcessSpec spec;
    spec.program = *praxle::git::find_git_program();
    spec.args = std::move(args);
    spec.env = praxle::platform::current_environment();
    spec.cwd = repo;
    spec.stdin_bytes = std::move(input);
    spec.out = praxle::platform::OutputCapture::head(4 << 20);
    spec.err = praxle::platform::OutputCapture::head(1 << 20);
    auto result = praxle::platform::run_process(spec);
    if (!result || result->exit_code != 0)
        return {};
    return std::move(result->out.bytes);
}

void BM_SecretDiffsMayShow(benchmark::State& state) {
    const fs::path& repo = repository();
    for (auto _ : state) {
        const bool shows = praxle::agent::secret_diffs_may_show(repo, repo);
        if (shows)
            state.SkipWithError("the repository's attributes should keep secret diffs off");
        benchmark::DoNotOptimize(shows);
    }
}
BENCHMARK(BM_SecretDiffsMayShow)->Unit(benchmark::kMillisecond);

void BM_SecretDiffsFloor(benchmark::State& state) {
    const fs::path& repo = repository();
    std::vector<std::string> listing = {"ls-files", "-z", "--"};
    for (std::string_view pattern : praxle::git::secret_file_patterns)
        listing.push_back(":(glob,icase)**/" + std::string(pattern));
    for (std::string_view pattern : praxle::git::secret_template_patterns)
        listing.push_back(":(exclude,glob,icase)**/" + std::string(pattern));
    for (auto _ : state) {
        benchmark::DoNotOptimize(run_direct(repo, {"rev-parse", "--show-toplevel"}));
        benchmark::DoNotOptimize(run_direct(repo, listing));
        const std::string attributes =
            run_direct(repo, {"ls-files", "-z", "--", ":(glob,icase)**/.gitattributes"});
        // The function's samples: each secret pattern as a file name, at the top and in every
        // folder holding a .gitattributes file.
        std::vector<std::string> folders = {""};
        for (std::size_t start = 0; start < attributes.size();) {
            const std::size_t end = std::min(attributes.find('\0', start), attributes.size());
            const std::string_view file = std::string_view(attributes).substr(start, end - start);
            if (const auto slash = file.rfind('/'); slash != std::string_view::npos)
                folders.emplace_back(file.substr(0, slash + 1));
            start = end + 1;
        }
        std::string input;
        for (const std::string& folder : folders) {
            for (std::string_view pattern : praxle::git::secret_file_patterns) {
                input += folder;
                for (std::size_t i = 0; i < pattern.size(); ++i) {
                    if (pattern.substr(i).starts_with("**/")) {
                        i += 2;
                        continue;
                    }
                    input += pattern[i] == '*' ? 'x' : pattern[i];
                }
                input.push_back('\0');
            }
        }
        const std::string answer =
            run_direct(repo, {"check-attr", "--stdin", "-z", "diff"}, std::move(input));
        if (answer.empty())
            state.SkipWithError("git check-attr failed");
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_SecretDiffsFloor)->Unit(benchmark::kMillisecond);

}  // namespace
