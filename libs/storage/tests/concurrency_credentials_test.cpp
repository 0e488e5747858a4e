// The credential cache over an in-memory store: what is cached, what is not, and one store call
// for concurrent first reads of an account.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "praxle/storage/credentials.hpp"
#include "praxle/test_support/programs.hpp"
#include "praxle/test_support/wait.hpp"

namespace praxle::storage {
namespace {

using platform::MemoryCredentialStore;

const CredentialError kNoSession = CredentialError::access_denied(
    "Couldn't access platform secure storage: Cannot create an item in a locked collection");

class CredentialCacheTest : public ::testing::Test {
  protected:
    MemoryCredentialStore store;
    CredentialCache cache{store};
};

TEST_F(CredentialCacheTest, AbsentEntryIsRememberedUntilRemoved) {
    EXPECT_EQ(cache.read_credential("provider:a").value(), std::nullopt);
    EXPECT_EQ(cache.read_credential("provider:a").value(), std::nullopt);
    EXPECT_EQ(store.reads(), 1u);

    // Storing over an absent slot: the next read needs no store call.
    ASSERT_TRUE(cache.store_credential("provider:a", "sk-1"));
    EXPECT_EQ(cache.read_credential("provider:a").value(), std::optional<std::string>("sk-1"));
    EXPECT_EQ(store.reads(), 1u);

    // Removing an account without an entry succeeds; afterwards the store is asked again.
    ASSERT_TRUE(cache.remove_credential("provider:b"));
    ASSERT_TRUE(cache.remove_credential("provider:a"));
    EXPECT_EQ(store.peek("provider:a"), std::nullopt);
    EXPECT_EQ(cache.read_credential("provider:a").value(), std::nullopt);
    EXPECT_EQ(store.reads(), 2u);
}

TEST_F(CredentialCacheTest, KnownSecretIsServedFromTheCache) {
    store.put("github:token", "ghp_x");
    EXPECT_EQ(cache.read_credential("github:token").value(), std::optional<std::string>("ghp_x"));
    store.put("github:token", "changed by another program");
    EXPECT_EQ(cache.read_credential("github:token").value(), std::optional<std::string>("ghp_x"));
    EXPECT_EQ(store.reads(), 1u);
}

TEST_F(CredentialCacheTest, EmptySecretIsKnownNotAbsent) {
    ASSERT_TRUE(cache.store_credential("provider:e", ""));
    EXPECT_EQ(cache.read_credential("provider:e").value(), std::optional<std::string>(""));
    CredentialCache fresh(store);
    EXPECT_EQ(fresh.read_credential("provider:e").value(), std::optional<std::string>(""));
}

TEST_F(CredentialCacheTest, FailuresAreNotCached) {
    store.fail_next(1, kNoSession);
    auto failed = cache.read_credential("provider:a");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(),
              "the OS credential store refused access: Couldn't access platform secure storage: "
              "Cannot create an "
              "item in a locked collection");
    store.put("provider:a", "sk-1");
    EXPECT_EQ(cache.read_credential("provider:a").value(), std::optional<std::string>("sk-1"));
    EXPECT_EQ(store.reads(), 2u);

    // A failed write keeps the old value cached; a failed remove still forgets it.
    store.fail_next(1, CredentialError::unavailable("Platform secure storage failure: no bus"));
    EXPECT_FALSE(cache.store_credential("provider:a", "sk-2"));
    EXPECT_EQ(cache.read_credential("provider:a").value(), std::optional<std::string>("sk-1"));
    store.fail_next(1, CredentialError::unavailable("Platform secure storage failure: no bus"));
    EXPECT_FALSE(cache.remove_credential("provider:a"));
    EXPECT_EQ(cache.read_credential("provider:a").value(), std::optional<std::string>("sk-1"));
    EXPECT_EQ(store.reads(), 3u);
}

// The state letter of a thread in /proc: 'S' while it sleeps on a lock.
char thread_state(pid_t tid) {
    return test_support::process_state("/proc/self/task/" + std::to_string(tid) + "/stat");
}

TEST_F(CredentialCacheTest, ConcurrentFirstReadsMakeOneStoreCall) {
    store.put("provider:a", "sk-1");
    std::mutex m;
    std::condition_variable cv;
    bool in_store = false, release = false;
    std::atomic<int> entered{0};
    store.on_read([&] {
        entered.fetch_add(1);
        std::unique_lock lock(m);
        in_store = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });

    std::optional<std::string> first, second;
    std::thread a([&] { first = cache.read_credential("provider:a").value(); });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, test_support::kHangBound, [&] { return in_store; }));
    }
    std::atomic<pid_t> second_tid{0};
    std::thread b([&] {
        second_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        second = cache.read_credential("provider:a").value();
    });
    // Wait until the second reader is blocked (on the slot, or wrongly inside the store).
    ASSERT_TRUE(test_support::wait_until("the second reader to block", [&] {
        return entered.load() >= 2 ||
               (second_tid.load() != 0 && thread_state(second_tid.load()) == 'S');
    }));
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    a.join();
    b.join();
    EXPECT_EQ(store.reads(), 1u);
    EXPECT_EQ(first, std::optional<std::string>("sk-1"));
    EXPECT_EQ(second, std::optional<std::string>("sk-1"));
}

TEST_F(CredentialCacheTest, DifferentAccountsDoNotWaitForEachOther) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    store.on_read([&] {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
    });
    std::thread blocked([&] { (void)cache.read_credential("provider:slow"); });
    // While that read waits inside the store, another account's write and read go through.
    ASSERT_TRUE(cache.store_credential("provider:b", "sk-b"));
    EXPECT_EQ(cache.read_credential("provider:b").value(), std::optional<std::string>("sk-b"));
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    blocked.join();
}

}  // namespace
}  // namespace praxle::storage
