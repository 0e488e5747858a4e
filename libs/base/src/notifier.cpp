#include "praxle/base/notifier.hpp"

namespace praxle {

std::string_view wake_reason_word(WakeReason reason) noexcept {
    switch (reason) {
        case WakeReason::notified:
            return "notified";
        case WakeReason::cancelled:
            return "cancelled";
        case WakeReason::timed_out:
            return "timed out";
    }
    return "unknown";
}

void Notifier::wake_one_locked() {
    if (waiters_.empty()) {
        permit_ = true;
        return;
    }
    Waiter* waiter = waiters_.front();
    waiters_.pop_front();
    waiter->listed = false;
    waiter->chosen = true;
    waiter->cv.notify_one();
}

void Notifier::notify_one() {
    std::lock_guard lock(mutex_);
    wake_one_locked();
}

void Notifier::notify_waiters() {
    std::lock_guard lock(mutex_);
    ++generation_;
    for (Waiter* waiter : waiters_) {
        waiter->listed = false;
        waiter->cv.notify_one();
    }
    waiters_.clear();
}

Notifier::Ticket Notifier::ticket() const {
    std::lock_guard lock(mutex_);
    return Ticket(generation_);
}

WakeReason Notifier::wait(const CancellationToken& token, Deadline deadline) {
    return wait(ticket(), token, deadline);
}

WakeReason Notifier::wait(Ticket ticket, const CancellationToken& token, Deadline deadline) {
    Waiter self;
    // Registered before the lock is taken: on a cancelled token the callback runs right here.
    CancelRegistration wake_on_cancel = token.on_cancel([this, &self] {
        std::lock_guard lock(mutex_);
        self.cv.notify_one();
    });
    std::unique_lock lock(mutex_);
    self.position = waiters_.insert(waiters_.end(), &self);
    WakeReason reason = WakeReason::timed_out;
    detail::wait_until(self.cv, lock, deadline, [&] {
        if (token.is_cancelled()) {
            reason = WakeReason::cancelled;
        } else if (self.chosen || generation_ != ticket.generation_) {
            reason = WakeReason::notified;
        } else if (permit_) {
            permit_ = false;
            reason = WakeReason::notified;
        } else {
            return false;
        }
        return true;
    });
    if (self.listed) {
        waiters_.erase(self.position);
    } else if (self.chosen && reason != WakeReason::notified) {
        // The wake-up picked this waiter but it leaves for another reason: pass it on.
        wake_one_locked();
    }
    lock.unlock();
    return reason;
}

std::size_t Notifier::waiter_count() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

}  // namespace praxle
