#include <gtest/gtest.h>

#include <mutex>

#include "praxle/base/checked_mutex.hpp"

namespace praxle {
namespace {

// outer -> middle -> {left, right}; left and right never nest with each other.
constinit const LockClass kLeft{"left"};
constinit const LockClass kRight{"right"};
constexpr const LockClass* kMiddleInner[] = {&kLeft, &kRight};
constinit const LockClass kMiddle{"middle", kMiddleInner};
constexpr const LockClass* kOuterInner[] = {&kMiddle};
constinit const LockClass kOuter{"outer", kOuterInner};

struct Locks {
    CheckedMutex outer{kOuter};
    CheckedMutex middle{kMiddle};
    CheckedMutex left{kLeft};
    CheckedMutex right{kRight};
};

TEST(LockOrder, EdgesAreFollowedThroughEveryLevel) {
    EXPECT_TRUE(kOuter.may_take(kMiddle));
    EXPECT_TRUE(kOuter.may_take(kLeft));
    EXPECT_TRUE(kMiddle.may_take(kRight));
    EXPECT_FALSE(kMiddle.may_take(kOuter));
    EXPECT_FALSE(kLeft.may_take(kRight));
    EXPECT_FALSE(kLeft.may_take(kLeft));
}

TEST(LockOrder, DeclaredNestingsAndOutOfOrderReleasesPass) {
    Locks locks;
    {
        std::lock_guard a(locks.outer);
        std::lock_guard b(locks.middle);
        std::lock_guard c(locks.left);
    }
    {
        // outer released first: only middle is held when right is taken.
        std::unique_lock a(locks.outer);
        std::unique_lock b(locks.middle);
        a.unlock();
        std::lock_guard c(locks.right);
    }
    {
        // try_lock never blocks, so it may take an outer lock while an inner one is held.
        std::lock_guard c(locks.left);
        ASSERT_TRUE(locks.outer.try_lock());
        locks.outer.unlock();
    }
    std::lock_guard again(locks.right);
}

TEST(LockOrderDeathTest, AnUndeclaredNestingAbortsNamingBothLocks) {
    if (!PRAXLE_LOCK_ORDER_CHECKS)
        GTEST_SKIP() << "lock order checks are off in this build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        void (*take)(Locks&);
        const char* message;
    };
    const Case cases[] = {
        {"inverted",
         [](Locks& l) {
             std::lock_guard a(l.middle);
             std::lock_guard b(l.outer);
         },
         "took `outer` while holding `middle`"},
        {"siblings",
         [](Locks& l) {
             std::lock_guard a(l.left);
             std::lock_guard b(l.right);
         },
         "took `right` while holding `left`"},
        {"same class twice",
         [](Locks& l) {
             CheckedMutex other{kLeft};
             std::lock_guard a(l.left);
             std::lock_guard b(other);
         },
         "took `left` while holding `left`"},
        {"held by try_lock",
         [](Locks& l) {
             ASSERT_TRUE(l.left.try_lock());
             std::lock_guard b(l.middle);
         },
         "took `middle` while holding `left`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Locks locks;
        EXPECT_DEATH(c.take(locks), c.message);
    }
}

}  // namespace
}  // namespace praxle
