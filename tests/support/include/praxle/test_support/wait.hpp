#pragma once
// The one way a test waits for a state that another thread or process brings about and that
// offers nothing to block on (a row written, a file appearing, a job finishing):
//
//   ASSERT_TRUE(wait_until("the job to finish", [&] { return job_finished(id); }));
//   ASSERT_TRUE(wait_until("two requests", [&] { return server.count("/x") >= 2; },
//                          [&] { return std::to_string(server.count("/x")) + " requests"; }));
//
// `ready` is polled (it must be cheap and safe to call from the test's thread) with short sleeps
// until it holds. The bound is one only a hang reaches; a failure names what was awaited and,
// when `seen` is given, what it described last. Never sleep for a fixed time instead.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "praxle/test_support/hang_bound.hpp"

namespace praxle::test_support {

inline ::testing::AssertionResult wait_until(
    std::string_view what, const std::function<bool()>& ready,
    const std::function<std::string()>& seen,
    std::chrono::steady_clock::duration bound = kHangBound) {
    const auto start = std::chrono::steady_clock::now();
    if (poll_until(ready, bound))
        return ::testing::AssertionSuccess();
    const auto waited = std::chrono::steady_clock::now() - start;
    auto failure = ::testing::AssertionFailure()
                   << "gave up waiting for " << what << " after "
                   << std::chrono::duration_cast<std::chrono::seconds>(waited).count() << " s";
    if (seen)
        failure << "; saw " << seen();
    return failure;
}

inline ::testing::AssertionResult wait_until(
    std::string_view what, const std::function<bool()>& ready,
    std::chrono::steady_clock::duration bound = kHangBound) {
    return wait_until(what, ready, nullptr, bound);
}

}  // namespace praxle::test_support
