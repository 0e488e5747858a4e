#include "praxle/base/executor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "praxle/base/thread_name.hpp"
#include "praxle/test_support/wait.hpp"

namespace praxle {
namespace {

using namespace std::chrono_literals;
using test_support::wait_until;

Deadline guard() {
    return deadline_after(30s);
}

TEST(Executor, ALongJobDoesNotHoldUpTheOthers) {
    Executor executor;
    CancellationToken token;
    std::latch short_job_ran(1);
    // The first job only ends once the second has run: a pool that queued the second behind
    // the first would never finish.
    auto long_job = executor.spawn_blocking([&] {
        short_job_ran.wait();
        return 1;
    });
    auto short_job = executor.spawn_blocking([&] {
        short_job_ran.count_down();
        return 2;
    });
    EXPECT_EQ(short_job.wait(token, guard()).value(), 2);
    EXPECT_EQ(long_job.wait(token, guard()).value(), 1);
}

TEST(Executor, AThrowingJobClosesItsCellAndThePoolGoesOn) {
    Executor executor;
    CancellationToken token;
    testing::internal::CaptureStderr();
    auto failed = executor.spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_EQ(failed.wait(token, guard()).error(), RecvError::closed);
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    EXPECT_THAT(diagnostics, testing::HasSubstr("a background job failed: boom"));

    auto ok = executor.spawn_blocking([] {});
    EXPECT_TRUE(ok.wait(token, guard()).has_value());
}

TEST(Executor, AtTheCapJobsQueueUntilAThreadIsFree) {
    Executor executor({.thread_name = "capped", .max_threads = 1});
    CancellationToken token;
    std::vector<OneShotReceiver<int>> results;
    for (int i = 0; i < 5; ++i)
        results.push_back(executor.spawn_blocking([i] { return i; }));
    for (std::size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ(results[i].wait(token, guard()).value(), static_cast<int>(i));
    EXPECT_LE(executor.thread_count(), 1u);
}

TEST(Executor, PoolThreadsAreNamedAndRetireWhenIdle) {
    Executor executor({.thread_name = "praxle-pool", .idle_timeout = 1ms});
    CancellationToken token;
    auto name = executor.spawn_blocking([] { return std::string(current_thread_name()); });
    EXPECT_EQ(name.wait(token, guard()).value(), "praxle-pool");
    EXPECT_TRUE(
        wait_until("every pool thread to retire", [&] { return executor.thread_count() == 0; }));
    // A retired pool starts a new thread for the next job.
    auto again = executor.spawn_blocking([] { return 3; });
    EXPECT_EQ(again.wait(token, guard()).value(), 3);
}

TEST(Executor, IdleThreadsAreReused) {
    Executor executor;
    CancellationToken token;
    for (int i = 0; i < 20; ++i) {
        auto result = executor.spawn_blocking([] {});
        ASSERT_TRUE(result.wait(token, guard()).has_value());
        ASSERT_TRUE(
            wait_until("one idle pool thread", [&] { return executor.idle_thread_count() == 1; }));
    }
    EXPECT_EQ(executor.thread_count(), 1u);
}

TEST(Executor, ShutdownFinishesQueuedJobsAndRefusesNewOnes) {
    Executor executor({.max_threads = 1});
    std::latch release(1);
    std::atomic<int> ran{0};
    ASSERT_TRUE(executor.spawn([&] {
        release.wait();
        ++ran;
    }));
    ASSERT_TRUE(executor.spawn([&] { ++ran; }));  // queued behind the first
    std::jthread releaser([&] { release.count_down(); });
    executor.shutdown();
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(executor.thread_count(), 0u);

    EXPECT_FALSE(executor.spawn([] {}));
    CancellationToken token;
    auto refused = executor.spawn_blocking([] { return 1; });
    EXPECT_EQ(refused.wait(token, guard()).error(), RecvError::closed);
}

TEST(Executor, ManyJobsFromManyThreadsAllRun) {
    Executor executor({.max_threads = 8});
    std::atomic<int> ran{0};
    {
        std::vector<std::jthread> submitters;
        for (int t = 0; t < 4; ++t) {
            submitters.emplace_back([&] {
                for (int i = 0; i < 200; ++i)
                    ASSERT_TRUE(executor.spawn([&] { ++ran; }));
            });
        }
    }
    executor.shutdown();
    EXPECT_EQ(ran, 800);
}

TEST(ThreadNames, MainUnnamedAndSetNames) {
    EXPECT_EQ(current_thread_name(), "main");
    std::string plain;
    std::jthread([&] { plain = current_thread_name(); }).join();
    EXPECT_EQ(plain, "unnamed");

    std::string named;
    char kernel_name[32] = {};
    std::jthread([&] {
        // 14 ASCII bytes and a two-byte character: cut before the character.
        set_current_thread_name("praxle-watchdo\u00E9g");
        named = current_thread_name();
        pthread_getname_np(pthread_self(), kernel_name, sizeof kernel_name);
    }).join();
    EXPECT_EQ(named, "praxle-watchdo");
    EXPECT_STREQ(kernel_name, "praxle-watchdo");
}

TEST(ThreadNames, NamedThreadsContainTheirExceptions) {
    testing::internal::CaptureStderr();
    std::string name;
    auto thread = start_named_thread("praxle-remote", [&] {
        name = current_thread_name();
        throw std::runtime_error("listener failed");
    });
    ASSERT_TRUE(thread.has_value());
    thread->join();
    EXPECT_EQ(name, "praxle-remote");
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("thread praxle-remote failed: listener failed"));
}

}  // namespace
}  // namespace praxle
