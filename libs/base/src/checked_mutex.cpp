#include "praxle/base/checked_mutex.hpp"

#include <array>
#include <cstddef>
#include <string>

#include "praxle/base/fatal.hpp"

namespace praxle {
namespace {

// Nesting in this program is a few levels deep; more held locks than this is itself a fault.
constexpr std::size_t kMaxHeldLocks = 16;
// Bounds the walk over the declared edges (the declared graph has a few dozen classes).
constexpr std::size_t kMaxWalk = 64;

struct HeldLock {
    const void* mutex = nullptr;
    const LockClass* lock_class = nullptr;
};

struct HeldLocks {
    std::array<HeldLock, kMaxHeldLocks> locks{};
    std::size_t count = 0;
};

thread_local HeldLocks t_held;

}  // namespace

bool LockClass::may_take(const LockClass& other) const noexcept {
    std::array<const LockClass*, kMaxWalk> pending{};
    std::size_t size = 0;
    std::size_t visited = 0;
    for (const LockClass* next : inner_) {
        if (size < pending.size())
            pending[size++] = next;
    }
    while (size > 0 && visited < kMaxWalk) {
        const LockClass* at = pending[--size];
        ++visited;
        if (at == &other)
            return true;
        for (const LockClass* next : at->inner()) {
            if (size < pending.size())
                pending[size++] = next;
        }
    }
    return false;
}

namespace lock_order {

void before_lock(const LockClass& taken) noexcept {
    for (std::size_t i = 0; i < t_held.count; ++i) {
        const LockClass& holding = *t_held.locks[i].lock_class;
        if (!holding.may_take(taken)) {
            fatal("lock order: took `" + std::string(taken.name()) + "` while holding `" +
                  std::string(holding.name()) + "`");
        }
    }
}

void held(const void* mutex, const LockClass& taken) noexcept {
    if (t_held.count == kMaxHeldLocks)
        fatal("lock order: more than 16 locks held by one thread");
    t_held.locks[t_held.count++] = HeldLock{mutex, &taken};
}

void released(const void* mutex) noexcept {
    // Locks may be released in any order; the newest hold of this mutex goes.
    for (std::size_t i = t_held.count; i-- > 0;) {
        if (t_held.locks[i].mutex != mutex)
            continue;
        for (std::size_t j = i + 1; j < t_held.count; ++j)
            t_held.locks[j - 1] = t_held.locks[j];
        --t_held.count;
        return;
    }
}

}  // namespace lock_order
}  // namespace praxle
