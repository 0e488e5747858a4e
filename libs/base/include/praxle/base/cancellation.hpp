#pragma once
// Cancellation tokens: a shared flag that any thread may raise, with child tokens and callbacks
// that wake whatever the cancelled work is blocked on (a condition variable, a transfer, a child
// process).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "praxle/base/time.hpp"

namespace praxle {

namespace detail {
struct CancelState;

// Waits on `cv` until `ready()` holds or the deadline passes; returns ready().
template <typename Cv, typename Lock, typename Ready>
bool wait_until(Cv& cv, Lock& lock, Deadline deadline, Ready ready) {
    if (deadline == kNoDeadline) {
        cv.wait(lock, ready);
        return true;
    }
    return cv.wait_until(lock, deadline, ready);
}
}  // namespace detail

using CancelCallback = std::move_only_function<void()>;

// Keeps a cancel callback registered; ending it unregisters the callback. When the callback is
// running on another thread at that moment, unregistering waits until it has returned, so what
// the callback touches may be destroyed right after. Ending a registration from inside its own
// callback does not wait.
class [[nodiscard]] CancelRegistration {
  public:
    CancelRegistration() = default;
    CancelRegistration(CancelRegistration&& other) noexcept;
    CancelRegistration& operator=(CancelRegistration&& other) noexcept;
    CancelRegistration(const CancelRegistration&) = delete;
    CancelRegistration& operator=(const CancelRegistration&) = delete;
    ~CancelRegistration() { reset(); }

    // Unregisters now (see above); afterwards the registration is empty.
    void reset() noexcept;

  private:
    friend class CancellationToken;
    CancelRegistration(std::shared_ptr<detail::CancelState> state, std::uint64_t id) noexcept
        : state_(std::move(state)), id_(id) {}

    std::shared_ptr<detail::CancelState> state_;
    std::uint64_t id_ = 0;
};

// A shared handle: copies refer to the same token. A new token is not cancelled; once cancelled it
// stays so.
class CancellationToken {
  public:
    CancellationToken();

    // Cancels the token and its children (not its parent) and runs every registered callback
    // once, on this thread. Cancelling again does nothing.
    void cancel() const;
    bool is_cancelled() const noexcept;

    // A token cancelled with this one (or already cancelled when this one is); cancelling the
    // child leaves this one alone.
    CancellationToken child() const;

    // Registers `callback` to run when the token is cancelled; on a cancelled token it runs at
    // once, on this thread, before on_cancel returns. It must not throw.
    CancelRegistration on_cancel(CancelCallback callback) const;

    // Blocks until the token is cancelled or the deadline passes; true when cancelled.
    bool wait_until(Deadline deadline) const;
    bool wait_for(std::chrono::nanoseconds timeout) const {
        return wait_until(deadline_after(timeout));
    }

  private:
    explicit CancellationToken(std::shared_ptr<detail::CancelState> state) noexcept
        : state_(std::move(state)) {}

    std::shared_ptr<detail::CancelState> state_;
};

}  // namespace praxle
