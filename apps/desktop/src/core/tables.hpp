#pragma once
// The shared tables of AppState: hash maps and sets that own their mutex and offer whole
// operations, so a caller never holds a table's lock beyond one call. Values leave a table as
// copies (or moved out by `take`); what a caller drops after a call is destroyed with the lock
// released.
//
// The callbacks that `update`, `insert_with` and `take_if` run are part of the one operation:
// they run with the table locked and must not wait, send events or take another table's lock
// beyond the declared order (lock_order.hpp).

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "praxle/base/checked_mutex.hpp"

namespace praxle::desktop {

struct PairHash {
    std::size_t operator()(const std::pair<std::string, std::string>& key) const noexcept {
        std::size_t a = std::hash<std::string>{}(key.first);
        return a ^
               (std::hash<std::string>{}(key.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

template <typename Key, typename Value, typename Hash = std::hash<Key>>
class LockedMap {
  public:
    explicit LockedMap(const LockClass& lock_class) : mutex_(lock_class) {}
    LockedMap(const LockedMap&) = delete;
    LockedMap& operator=(const LockedMap&) = delete;

    std::optional<Value> get(const Key& key) const {
        std::lock_guard lock(mutex_);
        auto found = map_.find(key);
        if (found == map_.end())
            return std::nullopt;
        return found->second;
    }

    bool contains(const Key& key) const {
        std::lock_guard lock(mutex_);
        return map_.contains(key);
    }

    // Inserts or replaces; the replaced value, if any, is handed back to be dropped unlocked.
    std::optional<Value> put(Key key, Value value) {
        std::lock_guard lock(mutex_);
        auto [at, inserted] = map_.try_emplace(std::move(key), std::move(value));
        if (inserted)
            return std::nullopt;
        return std::exchange(at->second, std::move(value));
    }

    // Inserts only when the key is absent; true when it did.
    bool insert(Key key, Value value) {
        std::lock_guard lock(mutex_);
        return map_.try_emplace(std::move(key), std::move(value)).second;
    }

    // Inserts `make()` only when the key is absent (`make` runs only then); true when it did.
    template <typename Make>
    bool insert_with(Key key, Make&& make) {
        std::lock_guard lock(mutex_);
        if (map_.contains(key))
            return false;
        map_.emplace(std::move(key), make());
        return true;
    }

    std::optional<Value> take(const Key& key) {
        std::lock_guard lock(mutex_);
        auto node = map_.extract(key);
        if (!node)
            return std::nullopt;
        return std::move(node.mapped());
    }

    // Takes the entry only when `pred(value)` holds.
    template <typename Pred>
    std::optional<Value> take_if(const Key& key, Pred&& pred) {
        std::lock_guard lock(mutex_);
        auto found = map_.find(key);
        if (found == map_.end() || !pred(std::as_const(found->second)))
            return std::nullopt;
        return std::move(map_.extract(found).mapped());
    }

    bool remove(const Key& key) { return take(key).has_value(); }

    // Removes every entry for which `pred(key, value)` holds; returns how many went.
    template <typename Pred>
    std::size_t remove_if(Pred&& pred) {
        std::vector<Value> removed;  // dropped after the lock is released
        std::lock_guard lock(mutex_);
        for (auto at = map_.begin(); at != map_.end();) {
            if (pred(std::as_const(at->first), std::as_const(at->second))) {
                removed.push_back(std::move(at->second));
                at = map_.erase(at);
            } else {
                ++at;
            }
        }
        return removed.size();
    }

    // Runs `change(value)` on the key's entry, made from `Value{}` when absent, and returns what
    // `change` returns.
    template <typename Change>
    decltype(auto) update(const Key& key, Change&& change) {
        std::lock_guard lock(mutex_);
        return change(map_[key]);
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return map_.size();
    }

    // Whether `pred(key, value)` holds for some entry.
    template <typename Pred>
    bool any_of(Pred&& pred) const {
        std::lock_guard lock(mutex_);
        for (const auto& [key, value] : map_) {
            if (pred(key, value))
                return true;
        }
        return false;
    }

  private:
    mutable CheckedMutex mutex_;
    std::unordered_map<Key, Value, Hash> map_;
};

template <typename Key, typename Hash = std::hash<Key>>
class LockedSet {
  public:
    explicit LockedSet(const LockClass& lock_class) : mutex_(lock_class) {}
    LockedSet(const LockedSet&) = delete;
    LockedSet& operator=(const LockedSet&) = delete;

    bool insert(Key key) {
        std::lock_guard lock(mutex_);
        return set_.insert(std::move(key)).second;
    }
    // True when the key was there.
    bool remove(const Key& key) {
        std::lock_guard lock(mutex_);
        return set_.erase(key) > 0;
    }
    bool contains(const Key& key) const {
        std::lock_guard lock(mutex_);
        return set_.contains(key);
    }

  private:
    mutable CheckedMutex mutex_;
    std::unordered_set<Key, Hash> set_;
};

}  // namespace praxle::desktop
