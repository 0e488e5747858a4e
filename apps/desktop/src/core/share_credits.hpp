#pragma once
// The share credits of the worker choice: one credit per worker and job type, raised by the
// worker's share each time it could have been chosen and lowered when it is, so that a worker
// with a lower share gets its part of the jobs in turn. Kept in memory only; every start begins
// with all credits at 0.
//
// One lock (class share_credits), taken alone, for one choice at a time.

#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "core/lock_order.hpp"
#include "praxle/base/checked_mutex.hpp"

namespace praxle::desktop {

// share key ("{provider_id}\0{model_id}\0{job type}") -> credit.
using ShareCreditMap = std::unordered_map<std::string, double>;

class ShareCredits {
  public:
    ShareCredits() = default;
    ShareCredits(const ShareCredits&) = delete;
    ShareCredits& operator=(const ShareCredits&) = delete;

    // Runs `f` on the credits with the lock held for the call alone.
    template <typename F>
    auto with(F&& f) -> std::invoke_result_t<F&, ShareCreditMap&> {
        std::lock_guard hold(mutex_);
        return f(credits_);
    }

  private:
    mutable CheckedMutex mutex_{locks::kShareCredits};
    ShareCreditMap credits_;
};

}  // namespace praxle::desktop
