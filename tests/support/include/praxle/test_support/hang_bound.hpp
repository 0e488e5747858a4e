#pragma once
// How long a test waits for something another thread or process brings about before it calls
// the wait stuck. Far beyond what any wait needs on a machine as busy as a shared build machine
// gets (and below the per-test timeout), so only a real hang reaches it.

#include <chrono>

namespace praxle::test_support {

inline constexpr std::chrono::seconds kHangBound{120};

}  // namespace praxle::test_support
