// Running one piece of work per item at once on a real executor: the answers in order, where each
// ran, and what a throw, a cancellation or a passed deadline gives the waits.
#include "workers/all_at_once.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "praxle/test_support/hang_bound.hpp"

namespace praxle::desktop {
namespace {

enum class Does {
    Answer,            // answers ten times its index
    Throw,             // throws
    HoldUntilStopped,  // holds until its stop token fires, then answers
    CancelTheCall,     // cancels the call's token, then answers
};

struct Seen {
    std::mutex mutex;
    std::map<int, std::thread::id> threads;
    std::set<int> stopped;  // held items whose stop fired
    int ended = 0;
};

struct Case {
    const char* name;
    std::vector<Does> items;
    AllAtOnce how;
    std::vector<std::expected<int, RecvError>> expected;
};

using Answers = std::vector<std::expected<int, RecvError>>;
const auto kClosed = std::unexpected(RecvError::closed);
const auto kCancelled = std::unexpected(RecvError::cancelled);
const auto kTimedOut = std::unexpected(RecvError::timed_out);
// A deadline already past when the waits begin.
constexpr AllAtOnce kPastDeadline{.first_here = false, .deadline = Deadline{}};

TEST(AllAtOnce, AnswersInOrderWhateverEachItemDoes) {
    using enum Does;
    const std::vector<Case> cases = {
        {"no items", {}, {}, {}},
        {"one item, run here", {Answer}, {}, {0}},
        {"many, the first here", {Answer, Answer, Answer}, {}, {0, 10, 20}},
        {"a job that throws closes its answer", {Answer, Throw, Answer}, {}, {0, kClosed, 20}},
        {"all on the executor", {Answer, Answer}, {.first_here = false}, {0, 10}},
        {"a cancellation reaches the waits and the jobs",
         {CancelTheCall, HoldUntilStopped, Answer},
         {},
         {0, kCancelled, kCancelled}},
        {"a passed deadline gives up on the held jobs and stops them",
         {HoldUntilStopped, HoldUntilStopped},
         kPastDeadline,
         {kTimedOut, kTimedOut}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto seen = std::make_shared<Seen>();
        CancellationToken cancel;
        std::vector<int> items;
        for (std::size_t i = 0; i < c.items.size(); ++i)
            items.push_back(static_cast<int>(i));
        Answers answers;
        {
            Executor executor;
            answers = run_all_at_once(
                executor, std::span<const int>(items), cancel,
                [seen, cancel, does = c.items](int item, const CancellationToken& stop) {
                    {
                        std::lock_guard lock(seen->mutex);
                        seen->threads[item] = std::this_thread::get_id();
                    }
                    const Does what = does[static_cast<std::size_t>(item)];
                    bool stopped = false;
                    if (what == Does::HoldUntilStopped)
                        stopped = stop.wait_until(deadline_after(test_support::kHangBound));
                    if (what == Does::CancelTheCall)
                        cancel.cancel();
                    std::lock_guard lock(seen->mutex);
                    ++seen->ended;
                    if (stopped)
                        seen->stopped.insert(item);
                    if (what == Does::Throw)
                        throw std::runtime_error("the work failed");
                    return item * 10;
                },
                c.how);
            // The executor joins its threads here: every job has ended once it is gone.
        }
        EXPECT_EQ(answers, c.expected);
        std::lock_guard lock(seen->mutex);
        EXPECT_EQ(seen->ended, static_cast<int>(c.items.size())) << "jobs that ended";
        for (std::size_t i = 0; i < c.items.size(); ++i) {
            const int item = static_cast<int>(i);
            const bool here = c.how.first_here && i == 0;
            EXPECT_EQ(seen->threads.at(item) == std::this_thread::get_id(), here)
                << "item " << item << " ran on the calling thread";
            if (c.items[i] == Does::HoldUntilStopped) {
                EXPECT_TRUE(seen->stopped.contains(item)) << "item " << item << " was stopped";
            }
        }
    }
}

}  // namespace
}  // namespace praxle::desktop
