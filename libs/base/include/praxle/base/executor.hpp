#pragma once
// The thread pool behind background work. Each job goes to an idle thread or to a new one, so a
// long job (a model stream, a child process) never holds up the others; only at the thread cap do
// jobs queue until a thread is free. Idle threads retire after a while. Jobs block in place:
// there is no coroutine machinery.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "praxle/base/expected.hpp"
#include "praxle/base/one_shot.hpp"

namespace praxle {

using Job = std::move_only_function<void()>;

// What callers report (as an internal error) when a spawn_blocking cell closes without an answer:
// the job threw, or it could not be started.
inline constexpr std::string_view kJobFailedMessage =
    "the background job stopped without an answer";

struct ExecutorOptions {
    std::string thread_name = "praxle-worker";
    std::size_t max_threads = 512;
    std::chrono::milliseconds idle_timeout{10'000};
};

class Executor {
  public:
    explicit Executor(ExecutorOptions options = {});
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;
    // Shuts down (see shutdown()).
    ~Executor();

    // Runs the job on a pool thread and forgets it. An exception escaping the job is reported on
    // standard error and ends only that job. False (the job is dropped) after shutdown, or when
    // no thread can be started and none is left to run it.
    bool spawn(Job job);

    // Runs `work` on a pool thread; the receiver gets its result (std::monostate for void). A job
    // that throws, or that could not be started, closes the cell without an answer. Dropping the
    // receiver does not stop the job: pass it a token for that.
    template <typename F>
    auto spawn_blocking(F work) {
        using R = std::invoke_result_t<F&>;
        using V = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
        auto [sender, receiver] = make_one_shot<V>();
        spawn([sender = std::move(sender), work = std::move(work)]() mutable {
            if constexpr (std::is_void_v<R>) {
                work();
                (void)sender.send(std::monostate{});
            } else {
                (void)sender.send(work());
            }
        });
        return std::move(receiver);
    }

    // Refuses new jobs, lets the threads finish what is running and queued, and joins them.
    // Long jobs must be stopped through their tokens first. Safe to call more than once; must not
    // be called from a pool thread.
    void shutdown();

    std::size_t thread_count() const;
    std::size_t idle_thread_count() const;

  private:
    void start_thread_locked();
    void run_worker(std::uint64_t id);

    const ExecutorOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::deque<Job> queue_;
    std::unordered_map<std::uint64_t, std::thread> threads_;
    std::vector<std::thread> finished_;  // retired threads, joined later
    std::uint64_t next_thread_id_ = 1;
    std::size_t idle_ = 0;     // threads waiting for work and not yet claimed
    std::size_t wakeups_ = 0;  // claims on idle threads not yet taken up
    bool stopping_ = false;
};

// Starts a thread that names itself and runs `body`. An exception escaping the body is reported on
// standard error and ends only that thread. The error is the reason a thread could not start.
Expected<std::thread, std::string> start_named_thread(std::string name,
                                                      std::move_only_function<void()> body);

}  // namespace praxle
