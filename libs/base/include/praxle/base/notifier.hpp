#pragma once
// A notifier wakes threads waiting for "something changed". It follows two wake rules:
//  - notify_one wakes one waiter; when none waits it keeps one wake-up (a permit), which the next
//    wait consumes at once. Repeated notifies keep only one permit.
//  - notify_waiters wakes every thread waiting at that moment and keeps nothing. A waiter that
//    must not miss it takes a ticket before re-checking its condition and waits with that ticket:
//    a notify_waiters after the ticket is never lost, while waiters that come later are not woken.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string_view>

#include "praxle/base/cancellation.hpp"
#include "praxle/base/time.hpp"

namespace praxle {

// Why a wait returned. The token is checked first on every wake, so a cancelled token wins over
// a notification that arrived at the same time.
enum class WakeReason { notified, cancelled, timed_out };

std::string_view wake_reason_word(WakeReason reason) noexcept;

class Notifier {
  public:
    class Ticket {
      private:
        friend class Notifier;
        explicit Ticket(std::uint64_t generation) noexcept : generation_(generation) {}
        std::uint64_t generation_;
    };

    Notifier() = default;
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    void notify_one();
    void notify_waiters();

    // Marks the moment from which a notify_waiters counts for a wait with this ticket.
    Ticket ticket() const;

    // Waits for a notification (or a stored permit). Without a ticket, the wait counts
    // notify_waiters calls from now on.
    WakeReason wait(const CancellationToken& token, Deadline deadline = kNoDeadline);
    WakeReason wait(Ticket ticket, const CancellationToken& token, Deadline deadline = kNoDeadline);

    // Threads waiting right now.
    std::size_t waiter_count() const;

  private:
    struct Waiter {
        std::condition_variable cv;
        bool listed = true;
        bool chosen = false;  // picked by notify_one
        std::list<Waiter*>::iterator position;
    };

    void wake_one_locked();

    mutable std::mutex mutex_;
    std::list<Waiter*> waiters_;  // oldest first
    bool permit_ = false;
    std::uint64_t generation_ = 0;  // counts notify_waiters calls
};

}  // namespace praxle
