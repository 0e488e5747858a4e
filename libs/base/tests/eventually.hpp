#pragma once
// Waits for a condition that another thread makes true and that offers nothing to block on (a
// thread reaching a wait, a pool thread retiring). The timeout only guards against a hang.

#include <chrono>
#include <thread>

namespace praxle::testing_support {

template <typename Condition>
bool eventually(Condition condition,
                std::chrono::steady_clock::duration timeout = std::chrono::seconds(10)) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace praxle::testing_support
