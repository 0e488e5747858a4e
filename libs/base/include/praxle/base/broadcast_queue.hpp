#pragma once
// A broadcast queue of fixed capacity: every subscription reads every value sent after it was
// taken, in order. The queue keeps the newest `capacity` values; a subscription that falls
// further behind is told once how many it missed and then reads on from the oldest value kept.
// A value sent while no subscription exists is dropped.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "praxle/base/cancellation.hpp"
#include "praxle/base/checked_mutex.hpp"
#include "praxle/base/fatal.hpp"
#include "praxle/base/time.hpp"

namespace praxle {

struct BroadcastError {
    enum class Kind {
        lagged,     // `missed` values were overwritten before this subscription read them
        closed,     // the queue is closed and everything sent has been read
        cancelled,  // the token was cancelled
        timed_out,  // the deadline passed
    };
    Kind kind;
    std::uint64_t missed = 0;
};

// Each queue's lock is taken alone, never inside another table's lock.
inline constexpr LockClass kBroadcastQueueLock{"broadcast_queue"};

namespace detail {
template <typename T>
struct BroadcastState {
    explicit BroadcastState(std::size_t capacity) : slots(capacity) {}

    CheckedMutex mutex{kBroadcastQueueLock};
    std::condition_variable_any cv;
    std::vector<std::optional<T>> slots;  // value number n lives in slots[n % capacity]
    std::uint64_t sent = 0;               // values stored so far
    std::size_t subscriptions = 0;
    bool closed = false;
};
}  // namespace detail

template <typename T>
class BroadcastSubscription {
  public:
    BroadcastSubscription() = default;
    BroadcastSubscription(BroadcastSubscription&& other) noexcept
        : state_(std::move(other.state_)), next_(other.next_) {}
    BroadcastSubscription& operator=(BroadcastSubscription&& other) noexcept {
        if (this != &other) {
            leave();
            state_ = std::move(other.state_);
            next_ = other.next_;
        }
        return *this;
    }
    ~BroadcastSubscription() { leave(); }

    // The next value for this subscription. On every wake the token is checked first.
    std::expected<T, BroadcastError> receive(const CancellationToken& token,
                                             Deadline deadline = kNoDeadline) {
        using Kind = BroadcastError::Kind;
        if (!state_)
            return std::unexpected(BroadcastError{Kind::closed});
        detail::BroadcastState<T>& state = *state_;
        CancelRegistration wake_on_cancel = token.on_cancel([&state] {
            std::lock_guard lock(state.mutex);
            state.cv.notify_all();
        });
        std::unique_lock lock(state.mutex);
        const std::uint64_t capacity = state.slots.size();
        std::optional<BroadcastError> error;
        bool have_value = false;
        detail::wait_until(state.cv, lock, deadline, [&] {
            const std::uint64_t oldest = state.sent > capacity ? state.sent - capacity : 0;
            if (token.is_cancelled()) {
                error = BroadcastError{Kind::cancelled};
            } else if (next_ < oldest) {
                error = BroadcastError{Kind::lagged, oldest - next_};
                next_ = oldest;
            } else if (next_ < state.sent) {
                have_value = true;
            } else if (state.closed) {
                error = BroadcastError{Kind::closed};
            } else {
                return false;
            }
            return true;
        });
        if (error)
            return std::unexpected(*error);
        if (!have_value)
            return std::unexpected(BroadcastError{Kind::timed_out});
        T value = *state.slots[next_ % capacity];
        ++next_;
        return value;
    }

  private:
    template <typename U>
    friend class BroadcastQueue;
    BroadcastSubscription(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
        : state_(std::move(state)), next_(next) {}

    void leave() noexcept {
        if (!state_)
            return;
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        if (--state->subscriptions == 0) {
            // A later subscription starts at the next send: what is stored can never be read.
            for (auto& slot : state->slots)
                slot.reset();
        }
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t next_ = 0;
};

template <typename T>
class BroadcastQueue {
  public:
    explicit BroadcastQueue(std::size_t capacity)
        : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
        PRAXLE_ASSERT(capacity > 0, "a broadcast queue needs room for at least one value");
    }
    BroadcastQueue(const BroadcastQueue&) = delete;
    BroadcastQueue& operator=(const BroadcastQueue&) = delete;
    ~BroadcastQueue() { close(); }

    // Stores the value for every current subscription (the oldest value gives way when the queue
    // is full) and returns how many there are; with none, or once closed, the value is dropped
    // and 0 is returned.
    std::size_t send(T value) {
        std::size_t receivers;
        {
            std::lock_guard lock(state_->mutex);
            receivers = state_->closed ? 0 : state_->subscriptions;
            if (receivers == 0)
                return 0;
            state_->slots[state_->sent % state_->slots.size()] = std::move(value);
            ++state_->sent;
        }
        state_->cv.notify_all();
        return receivers;
    }

    std::size_t subscriber_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->subscriptions;
    }

    // A subscription that reads the values sent from now on.
    BroadcastSubscription<T> subscribe() {
        std::lock_guard lock(state_->mutex);
        ++state_->subscriptions;
        return BroadcastSubscription<T>(state_, state_->sent);
    }

    // Subscriptions read what is left, then get `closed`; later sends are dropped.
    void close() {
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
        }
        state_->cv.notify_all();
    }

  private:
    std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace praxle
