#include "praxle/base/cancellation.hpp"

#include <atomic>
#include <map>
#include <thread>
#include <utility>

#include "praxle/base/fatal.hpp"

namespace praxle {
namespace detail {

struct CancelState {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    // Signalled when the token is cancelled and whenever a callback has returned.
    std::condition_variable changed;
    // Callbacks not yet run, in registration order.
    std::map<std::uint64_t, CancelCallback> callbacks;
    std::uint64_t next_id = 1;
    std::uint64_t running_id = 0;
    std::thread::id running_thread;
    // A child's link to its parent; ends with the child, so dead children do not pile up there.
    CancelRegistration parent_link;
};

}  // namespace detail

namespace {

void run_callback(CancelCallback& callback) noexcept {
    try {
        callback();
    } catch (...) {
        fatal("a cancellation callback threw an exception");
    }
}

void cancel_state(detail::CancelState& state) {
    {
        std::lock_guard lock(state.mutex);
        if (state.cancelled.load(std::memory_order_relaxed))
            return;
        state.cancelled.store(true, std::memory_order_release);
    }
    state.changed.notify_all();
    for (;;) {
        CancelCallback callback;
        {
            std::lock_guard lock(state.mutex);
            if (state.callbacks.empty())
                break;
            auto first = state.callbacks.begin();
            callback = std::move(first->second);
            state.running_id = first->first;
            state.running_thread = std::this_thread::get_id();
            state.callbacks.erase(first);
        }
        run_callback(callback);
        callback = nullptr;  // what it captured goes before its unregistration may return
        {
            std::lock_guard lock(state.mutex);
            state.running_id = 0;
        }
        state.changed.notify_all();
    }
}

}  // namespace

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void CancelRegistration::reset() noexcept {
    if (!state_)
        return;
    auto state = std::move(state_);
    const std::uint64_t id = std::exchange(id_, 0);
    CancelCallback removed;
    {
        std::unique_lock lock(state->mutex);
        if (auto it = state->callbacks.find(id); it != state->callbacks.end()) {
            removed = std::move(it->second);
            state->callbacks.erase(it);
        } else if (state->running_id == id && state->running_thread != std::this_thread::get_id()) {
            state->changed.wait(lock, [&] { return state->running_id != id; });
        }
    }
    // `removed` is destroyed here, outside the lock: its captures may end other registrations.
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancelState>()) {}

void CancellationToken::cancel() const {
    cancel_state(*state_);
}

bool CancellationToken::is_cancelled() const noexcept {
    return state_->cancelled.load(std::memory_order_acquire);
}

CancellationToken CancellationToken::child() const {
    auto child_state = std::make_shared<detail::CancelState>();
    std::weak_ptr<detail::CancelState> weak = child_state;
    CancelRegistration link = on_cancel([weak] {
        if (auto child = weak.lock())
            cancel_state(*child);
    });
    child_state->parent_link = std::move(link);
    return CancellationToken(std::move(child_state));
}

CancelRegistration CancellationToken::on_cancel(CancelCallback callback) const {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled.load(std::memory_order_relaxed)) {
            const std::uint64_t id = state_->next_id++;
            state_->callbacks.emplace(id, std::move(callback));
            return CancelRegistration(state_, id);
        }
    }
    run_callback(callback);
    return {};
}

bool CancellationToken::wait_until(Deadline deadline) const {
    if (is_cancelled())
        return true;
    std::unique_lock lock(state_->mutex);
    return detail::wait_until(state_->changed, lock, deadline,
                              [&] { return state_->cancelled.load(std::memory_order_relaxed); });
}

}  // namespace praxle
