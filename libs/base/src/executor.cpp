#include "praxle/base/executor.hpp"

#include <cstdio>
#include <exception>
#include <system_error>

#include "praxle/base/thread_name.hpp"
#include "praxle/base/thrown.hpp"

namespace praxle {
namespace {

// Runs a job so that nothing it throws leaves the thread; `what` says what failed.
void run_guarded(std::move_only_function<void()>& body, const char* what) noexcept {
    catch_thrown(body, [what](std::optional<std::string_view> thrown) {
        if (thrown) {
            std::fprintf(stderr, "%s failed: %.*s\n", what, static_cast<int>(thrown->size()),
                         thrown->data());
        } else {
            std::fprintf(stderr, "%s failed with an unknown exception\n", what);
        }
    });
}

}  // namespace

Executor::Executor(ExecutorOptions options) : options_(std::move(options)) {}

Executor::~Executor() {
    shutdown();
}

bool Executor::spawn(Job job) {
    std::vector<std::thread> retired;
    Job refused;
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return false;
        retired.swap(finished_);
        queue_.push_back(std::move(job));
        if (idle_ > 0) {
            --idle_;
            ++wakeups_;
            work_ready_.notify_one();
        } else if (threads_.size() < options_.max_threads) {
            try {
                start_thread_locked();
            } catch (const std::system_error& error) {
                std::fprintf(stderr, "could not start a pool thread: %s\n", error.what());
                if (threads_.empty()) {
                    // Nobody would ever run it.
                    refused = std::move(queue_.back());
                    queue_.pop_back();
                }
            }
        }
    }
    for (std::thread& thread : retired)
        thread.join();
    return !refused;
}

void Executor::start_thread_locked() {
    const std::uint64_t id = next_thread_id_;
    threads_.emplace(id, std::thread([this, id] { run_worker(id); }));
    ++next_thread_id_;
}

void Executor::run_worker(std::uint64_t id) {
    set_current_thread_name(options_.thread_name);
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!queue_.empty()) {
            Job job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            run_guarded(job, "a background job");
            job = nullptr;  // what the job owns goes before the lock is taken again
            lock.lock();
            continue;
        }
        if (stopping_)
            break;
        ++idle_;
        detail::wait_until(work_ready_, lock, deadline_after(options_.idle_timeout),
                           [&] { return wakeups_ > 0 || stopping_; });
        if (wakeups_ > 0) {
            --wakeups_;  // claimed by spawn, which took this thread off the idle count
            continue;
        }
        --idle_;
        if (!stopping_)
            break;  // idle for too long: retire
    }
    // Joined by the next spawn or by shutdown; during shutdown, shutdown owns the handle already.
    if (auto self = threads_.find(id); self != threads_.end()) {
        finished_.push_back(std::move(self->second));
        threads_.erase(self);
    }
}

void Executor::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (;;) {
        std::vector<std::thread> to_join;
        {
            std::lock_guard lock(mutex_);
            to_join.swap(finished_);
            for (auto& [id, thread] : threads_)
                to_join.push_back(std::move(thread));
            threads_.clear();
        }
        if (to_join.empty())
            break;
        for (std::thread& thread : to_join)
            thread.join();
    }
}

std::size_t Executor::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

std::size_t Executor::idle_thread_count() const {
    std::lock_guard lock(mutex_);
    return idle_;
}

Expected<std::thread, std::string> start_named_thread(std::string name,
                                                      std::move_only_function<void()> body) {
    try {
        return std::thread([name, body = std::move(body)]() mutable {
            set_current_thread_name(name);
            const std::string what = "thread " + name;
            run_guarded(body, what.c_str());
        });
    } catch (const std::system_error& error) {
        return unexpected("could not start thread " + name + ": " + error.what());
    }
}

}  // namespace praxle
