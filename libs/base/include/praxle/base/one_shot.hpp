#pragma once
// One-shot reply cells: one thread sends one value, another waits for it. A sender that ends
// without sending closes the cell, so the receiver learns that no answer will come.

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "praxle/base/cancellation.hpp"
#include "praxle/base/time.hpp"

namespace praxle {

enum class RecvError {
    closed,     // the sender ended without sending (or the value was already taken)
    cancelled,  // the token was cancelled
    timed_out,  // the deadline passed
};

// "closed without an answer", "cancelled", "timed out".
std::string_view recv_error_text(RecvError error) noexcept;

namespace detail {
template <typename T>
struct OneShotState {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_done = false;
    bool receiver_gone = false;
};
}  // namespace detail

template <typename T>
class OneShotReceiver;

template <typename T>
class OneShotSender {
  public:
    OneShotSender() = default;
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneShotSender() { close(); }

    // Hands the value over. When the receiver is gone (or this sender is empty or has sent
    // already) the value comes back as the error.
    std::expected<void, T> send(T value) {
        if (!state_)
            return std::unexpected(std::move(value));
        auto state = std::move(state_);
        {
            std::lock_guard lock(state->mutex);
            state->sender_done = true;
            if (state->receiver_gone)
                return std::unexpected(std::move(value));
            state->value.emplace(std::move(value));
        }
        state->cv.notify_all();
        return {};
    }

    // True when no receiver will ever take a value.
    bool is_closed() const {
        if (!state_)
            return true;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

  private:
    template <typename U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_one_shot();
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
        : state_(std::move(state)) {}

    void close() noexcept {
        if (!state_)
            return;
        auto state = std::move(state_);
        {
            std::lock_guard lock(state->mutex);
            state->sender_done = true;
        }
        state->cv.notify_all();
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
class OneShotReceiver {
  public:
    OneShotReceiver() = default;
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneShotReceiver() { drop(); }

    // Waits for the value. On every wake the token is checked first, then the value, then
    // whether the sender is gone, then the deadline. The value can be taken once.
    std::expected<T, RecvError> wait(const CancellationToken& token,
                                     Deadline deadline = kNoDeadline) {
        if (!state_)
            return std::unexpected(RecvError::closed);
        detail::OneShotState<T>& state = *state_;
        CancelRegistration wake_on_cancel = token.on_cancel([&state] {
            std::lock_guard lock(state.mutex);
            state.cv.notify_all();
        });
        std::unique_lock lock(state.mutex);
        std::optional<RecvError> error;
        detail::wait_until(state.cv, lock, deadline, [&] {
            if (token.is_cancelled()) {
                error = RecvError::cancelled;
            } else if (state.value) {
                error.reset();
            } else if (state.sender_done) {
                error = RecvError::closed;
            } else {
                return false;
            }
            return true;
        });
        if (!error && !state.value)
            error = RecvError::timed_out;
        if (error)
            return std::unexpected(*error);
        T value = std::move(*state.value);
        state.value.reset();
        return value;
    }

  private:
    template <typename U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_one_shot();
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
        : state_(std::move(state)) {}

    void drop() noexcept {
        if (!state_)
            return;
        auto state = std::move(state_);
        std::optional<T> unread;
        {
            std::lock_guard lock(state->mutex);
            state->receiver_gone = true;
            unread = std::move(state->value);
            state->value.reset();
        }
        // `unread` is destroyed outside the lock.
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace praxle
