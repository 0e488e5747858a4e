// Children started from many threads at once: none inherits a pipe another thread has just
// made for its own child, and every run ends with its own output.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "praxle/platform/process.hpp"

namespace praxle::platform {
namespace {

TEST(ConcurrentProcesses, ParallelChildrenSeeOnlyTheirOwnStandardStreams) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                ProcessSpec spec;
                spec.program = "/bin/sh";
                spec.args = {"-c",
                             "n=0; while [ $n -lt 256 ]; do [ -e /proc/$$/fd/$n ] && echo $n; "
                             "n=$((n+1)); done; cat"};
                spec.env = {"PATH=/usr/bin:/bin"};
                std::string tag = "run " + std::to_string(t) + "." + std::to_string(round);
                spec.stdin_bytes = tag;
                spec.out = OutputCapture::head(4096);
                spec.err = OutputCapture::head(4096);
                auto result = run_process(spec);
                if (!result || result->exit_code != 0 || result->out.bytes != "0\n1\n2\n" + tag)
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
