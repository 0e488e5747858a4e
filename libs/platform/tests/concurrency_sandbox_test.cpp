// Sandboxed runs from several threads at once share one watch on the covers of hidden places:
// each run learns only whether it opened one of its own.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "praxle/platform/process.hpp"
#include "praxle/platform/sandbox.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::platform {
namespace {

namespace fs = std::filesystem;

TEST(ConcurrentSandboxes, EachRunLearnsOnlyWhetherItOpenedAHiddenFile) {
    static const SandboxSupport support = probe_sandbox(
        find_program("bwrap", "/usr/bin:/bin").value_or(fs::path()), PRAXLE_SANDBOX_HELPER);
    if (!support.available())
        GTEST_SKIP() << "no sandbox on this machine: " << support.unavailable;
    test_support::TempDir ws;
    test_support::write_file(ws / ".env", "TOKEN=x\n");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            // Odd threads read the hidden file, even ones only look at the workspace.
            const bool reads = t % 2 == 1;
            for (int round = 0; round < 4; ++round) {
                ProcessSpec spec;
                spec.program = "/bin/sh";
                spec.args = {"-c", reads ? "cat .env" : "ls >/dev/null"};
                spec.env = {"PATH=/usr/bin:/bin"};
                spec.cwd = ws.path();
                SandboxSpec sandbox;
                sandbox.workspace_root = ws.path();
                sandbox.hidden = {ws / ".env"};
                sandbox.support = &support;
                spec.sandbox = sandbox;
                auto result = run_process(spec);
                if (!result || result->exit_code != 0 || result->sandbox_hit != reads)
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace praxle::platform
