// Git runs on many pool threads at once share the process-wide caches (pins, gitlink listings,
// written attributes files) and the process layer's group tracking.
#include <atomic>
#include <thread>
#include <vector>

#include "git_test_fixture.hpp"
#include "praxle/git/run.hpp"

namespace praxle::git {
namespace {

namespace fs = std::filesystem;

class ConcurrentGitTest : public testing::GitTest {};

TEST_F(ConcurrentGitTest, ParallelRunsShareTheCachesAndAllSucceed) {
    std::vector<fs::path> repos;
    for (int i = 0; i < 3; ++i) {
        repos.push_back(dir / ("repo" + std::to_string(i)));
        test_support::make_repository(repos.back());
        set_local(repos.back(), "diff.x.textconv", "evil");
    }
    std::string head = test_support::git_in(repos[0], {"rev-parse", "HEAD"});

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 4; ++round) {
                const fs::path& repo = repos[static_cast<std::size_t>(t + round) % repos.size()];
                GitRunOptions options;
                options.network = round % 2 == 1;
                options.cancel = new_stop_flag();
                auto output = run_git(repo, {.args = {"rev-parse", "HEAD"}, .options = options});
                if (!output || (repo == repos[0] && output->stdout != head))
                    ++failures;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(pin_protected_config(repos[1]), pin_protected_config(repos[1]));
}

}  // namespace
}  // namespace praxle::git
