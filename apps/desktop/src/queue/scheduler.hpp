#pragma once
// The task scheduler: one long-lived thread (praxle-queue) that runs a pass at once, then after
// every tick (5 s) or whenever the queue notifier fires. A pass reads the unfinished tasks, the
// queue settings and the leader in one database hold; fails queued tasks whose model server is
// gone; chooses the ready queued tasks (pinned first, then by position) within the limits, one per
// free workspace; and for each one chooses the model, prepares its chat, claims the run and hands
// it to a runner on the executor.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/lock_order.hpp"
#include "praxle/base/cancellation.hpp"
#include "praxle/base/checked_mutex.hpp"
#include "praxle/storage/task.hpp"
#include "queue/task_runner.hpp"

namespace praxle::desktop {

class App;
struct AppState;

inline constexpr std::chrono::seconds kQueueTick{5};
inline constexpr std::uint32_t kQueueLimitMax = 10;
inline constexpr std::string_view kSchedulerThreadName = "praxle-queue";

struct TaskReadiness {
    enum class Kind { Ready, WaitingOn, BlockedBy, RetryLater, NoModel };
    Kind kind = Kind::Ready;
    std::vector<std::string> ids;  // WaitingOn: the waiting dependencies; BlockedBy: the one
};

using TasksById = std::unordered_map<std::string_view, const storage::Task*>;

// Dependencies first (an id naming no record passes), then the retry time compared as text.
TaskReadiness task_readiness(const storage::Task& task, const TasksById& tasks_by_id,
                             std::string_view now, bool leader_present);

// 0 becomes 1, 10 and above become 10.
std::uint32_t clamp_queue_limit(std::uint32_t value);

// What the scheduler keeps from one pass to the next.
struct SchedulerMemory {
    // The last read failure printed (empty when the last pass read everything).
    mutable CheckedMutex error_mutex{locks::kQueueError};
    std::string last_queue_error;
    std::shared_ptr<BranchWaits> branch_waits = std::make_shared<BranchWaits>();
};

// One pass. `timed` says the wait before it ended by the tick (or that it is the first pass),
// not by a wake-up.
void run_scheduler_pass(App& app, AppState& state, SchedulerMemory& memory, bool timed);

class QueueScheduler {
  public:
    QueueScheduler(const QueueScheduler&) = delete;
    QueueScheduler& operator=(const QueueScheduler&) = delete;
    // Stops the thread and joins it; runners already handed out go on.
    ~QueueScheduler();

    // Starts the thread; none when it could not be created (the program then runs no tasks).
    static std::shared_ptr<QueueScheduler> start(App& app, std::shared_ptr<AppState> state,
                                                 std::chrono::nanoseconds tick = kQueueTick);

    // Passes run so far.
    std::uint64_t passes() const { return passes_.load(); }

  private:
    QueueScheduler() = default;
    void run(App& app, AppState& state, std::chrono::nanoseconds tick);

    std::shared_ptr<AppState> state_;
    SchedulerMemory memory_;
    CancellationToken stop_;
    std::atomic<std::uint64_t> passes_{0};
    std::thread thread_;
};

// The workspace_busy command's answer: any registered run names the workspace.
bool workspace_has_runs(AppState& state, std::string_view workspace_id);

}  // namespace praxle::desktop
