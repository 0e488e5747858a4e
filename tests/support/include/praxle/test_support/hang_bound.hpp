#pragma once
// How long a test waits for something another thread or process brings about before it calls
// the wait stuck. Far beyond what any wait needs on a machine as busy as a shared build machine
// gets (and below the per-test timeout), so only a real hang reaches it.
//
// `poll_until` is the polling loop itself, for the shared fixtures that also serve benchmarks
// (no gtest there); tests wait through `wait_until` (wait.hpp), which says what it waited for.

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace praxle::test_support {

inline constexpr std::chrono::seconds kHangBound{120};

// Polls `ready` with short sleeps until it holds (true) or `bound` has passed (false).
inline bool poll_until(const std::function<bool()>& ready,
                       std::chrono::steady_clock::duration bound = kHangBound) {
    using namespace std::chrono_literals;
    const auto give_up = std::chrono::steady_clock::now() + bound;
    std::chrono::steady_clock::duration pause = 1ms;
    for (;;) {
        if (ready())
            return true;
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::steady_clock::duration>(pause * 2, 20ms);
    }
}

}  // namespace praxle::test_support
