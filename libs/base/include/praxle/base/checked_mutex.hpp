#pragma once
// Mutexes that know their place in the program's lock order.
//
// Every shared table's mutex belongs to a `LockClass`: a name and the classes that may be taken
// while one of its class is held (its inner classes; nesting deeper follows those edges, so
// holding A and taking C is allowed when A may take B and B may take C). Classes with no edge
// between them never nest, in either order: two tables that are each taken under the run
// registry may not be taken inside each other.
//
// In the test build (PRAXLE_LOCK_ORDER_CHECKS) each thread keeps the locks it holds, and taking a
// lock whose class is not reachable from every held one is a fatal error naming both locks,
// raised before the thread would block. `try_lock` never blocks, so it is exempt from the check;
// a lock it takes still counts as held. In other builds a CheckedMutex is a plain std::mutex.

#include <mutex>
#include <span>
#include <string_view>

#ifndef PRAXLE_LOCK_ORDER_CHECKS
#define PRAXLE_LOCK_ORDER_CHECKS 0
#endif

namespace praxle {

class LockClass {
  public:
    constexpr explicit LockClass(std::string_view name,
                                 std::span<const LockClass* const> inner = {}) noexcept
        : name_(name), inner_(inner) {}
    LockClass(const LockClass&) = delete;
    LockClass& operator=(const LockClass&) = delete;

    constexpr std::string_view name() const noexcept { return name_; }
    constexpr std::span<const LockClass* const> inner() const noexcept { return inner_; }

    // True when a lock of `other` may be taken while one of this class is held.
    bool may_take(const LockClass& other) const noexcept;

  private:
    std::string_view name_;
    std::span<const LockClass* const> inner_;
};

namespace lock_order {
// The checks behind CheckedMutex (test build only).
void before_lock(const LockClass& taken) noexcept;
void held(const void* mutex, const LockClass& taken) noexcept;
void released(const void* mutex) noexcept;
}  // namespace lock_order

// A std::mutex with a lock class; meets BasicLockable and Lockable, so std::lock_guard,
// std::unique_lock and std::condition_variable_any take it.
class CheckedMutex {
  public:
    constexpr explicit CheckedMutex(const LockClass& lock_class) noexcept : class_(&lock_class) {}
    CheckedMutex(const CheckedMutex&) = delete;
    CheckedMutex& operator=(const CheckedMutex&) = delete;

    void lock() {
#if PRAXLE_LOCK_ORDER_CHECKS
        lock_order::before_lock(*class_);
#endif
        mutex_.lock();
#if PRAXLE_LOCK_ORDER_CHECKS
        lock_order::held(this, *class_);
#endif
    }

    bool try_lock() {
        if (!mutex_.try_lock())
            return false;
#if PRAXLE_LOCK_ORDER_CHECKS
        lock_order::held(this, *class_);
#endif
        return true;
    }

    void unlock() {
#if PRAXLE_LOCK_ORDER_CHECKS
        lock_order::released(this);
#endif
        mutex_.unlock();
    }

    const LockClass& lock_class() const noexcept {
        return *class_;
    }

  private:
    std::mutex mutex_;
    const LockClass* class_;
};

}  // namespace praxle
