#pragma once
// One piece of work for each of several items, all at the same time: the way every server of a
// team is listed, and every worker probed, without one slow server holding up the others.

#include <cstddef>
#include <expected>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "praxle/base/cancellation.hpp"
#include "praxle/base/executor.hpp"
#include "praxle/base/one_shot.hpp"
#include "praxle/base/time.hpp"

namespace praxle::desktop {

struct AllAtOnce {
    // The first item runs on the calling thread while the others run on the executor; without
    // it every item runs on the executor, so that none is waited for past `deadline`.
    bool first_here = true;
    // The waits for the items on the executor give up then.
    Deadline deadline = kNoDeadline;
};

// Runs `work(item, stop)` for every item at once and waits for all of them, in order. `stop` is
// the item's own child of `cancel`, cancelled once its wait has ended, so that work given up on
// stops. One answer per item: its result, or why there is none (cancelled once `cancel` fires,
// timed_out past the deadline, closed when the work threw or the executor could not start it).
// The first item run here always answers, and what it throws goes to the caller. `work` is copied
// into every job, and a job may outlive the call: it must hold what it uses.
template <typename Item, typename Work>
auto run_all_at_once(Executor& executor, std::span<const Item> items,
                     const CancellationToken& cancel, Work work, AllAtOnce how = {})
    -> std::vector<std::expected<std::invoke_result_t<Work&, const Item&, const CancellationToken&>,
                                 RecvError>> {
    using Result = std::invoke_result_t<Work&, const Item&, const CancellationToken&>;
    std::vector<std::expected<Result, RecvError>> answers;
    answers.reserve(items.size());
    if (items.empty())
        return answers;
    const std::size_t first_out = how.first_here ? 1 : 0;
    struct Out {
        CancellationToken stop;
        OneShotReceiver<Result> answer;
    };
    std::vector<Out> out;
    out.reserve(items.size() - first_out);
    for (std::size_t i = first_out; i < items.size(); ++i) {
        CancellationToken stop = cancel.child();
        auto answer = executor.spawn_blocking(
            [work, item = items[i], stop]() mutable { return work(std::as_const(item), stop); });
        out.push_back(Out{std::move(stop), std::move(answer)});
    }
    if (how.first_here) {
        CancellationToken stop = cancel.child();
        answers.emplace_back(work(items[0], std::as_const(stop)));
        stop.cancel();
    }
    for (Out& item : out) {
        answers.push_back(item.answer.wait(cancel, how.deadline));
        item.stop.cancel();
    }
    return answers;
}

}  // namespace praxle::desktop
