#pragma once
// The compatibility checks running now, one per provider at most: the model, the token that
// cancels the run, and the check it is at. Each operation holds the table's lock for itself
// alone; the lock is taken with no other lock held.

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/lock_order.hpp"
#include "praxle/base/cancellation.hpp"
#include "praxle/base/checked_mutex.hpp"
#include "praxle/base/words.hpp"

namespace praxle::desktop {

struct RunningCheck {
    std::string model_id;
    CancellationToken token;
    std::optional<CheckId> check;  // none until the run reports its first check
};

class RunningChecks {
  public:
    RunningChecks() = default;
    RunningChecks(const RunningChecks&) = delete;
    RunningChecks& operator=(const RunningChecks&) = delete;

    // Registers the provider's run; false when one is registered already.
    bool insert(const std::string& provider_id, std::string model_id, CancellationToken token) {
        std::lock_guard lock(mutex_);
        return map_
            .try_emplace(provider_id,
                         RunningCheck{std::move(model_id), std::move(token), std::nullopt})
            .second;
    }
    // Notes the check the provider's run is at; nothing without a registered run.
    void set_check(const std::string& provider_id, CheckId check) {
        std::lock_guard lock(mutex_);
        if (auto found = map_.find(provider_id); found != map_.end())
            found->second.check = check;
    }
    std::optional<RunningCheck> find(const std::string& provider_id) const {
        std::lock_guard lock(mutex_);
        auto found = map_.find(provider_id);
        if (found == map_.end())
            return std::nullopt;
        return found->second;
    }
    // Cancels the provider's run; false when none is registered.
    bool cancel(const std::string& provider_id) const {
        std::optional<RunningCheck> run = find(provider_id);
        if (!run)
            return false;
        run->token.cancel();  // outside the lock: the token's callbacks wake transfers
        return true;
    }
    void remove(const std::string& provider_id) {
        std::optional<RunningCheck> gone;  // dropped after the lock is released
        std::lock_guard lock(mutex_);
        if (auto node = map_.extract(provider_id))
            gone = std::move(node.mapped());
    }

  private:
    mutable CheckedMutex mutex_{locks::kRunningChecks};
    std::unordered_map<std::string, RunningCheck> map_;
};

}  // namespace praxle::desktop
