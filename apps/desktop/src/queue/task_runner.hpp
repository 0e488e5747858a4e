#pragma once
// The runner of one started task: from the run claim the scheduler made to the task's next
// stored status. It gives up when the run was cancelled before it began, puts the workspace on
// the task's branch, moves the task to running (the one point where a start becomes final), writes
// the prompt or a text that resumes an earlier attempt, runs the reply and maps its outcome to the
// task's status, retrying connection failures before any change after 15 s, then 30 s.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/lock_order.hpp"
#include "core/run_registry.hpp"
#include "praxle/base/checked_mutex.hpp"
#include "praxle/base/time.hpp"
#include "praxle/base/words.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/storage/task.hpp"
#include "praxle/storage/workspace.hpp"

namespace praxle::desktop {

class App;
struct AppState;

inline constexpr std::string_view kContinueTaskText = "Please continue where you left off.";
inline constexpr std::uint32_t kMaxConnectionAttempts = 3;
inline constexpr std::chrono::seconds kFirstRetryDelay{15};

// Tasks whose branch check found their workspace busy while no registered run held it (a direct
// team job waiting for a slot, say). The scheduler leaves them alone on wake-ups until its next
// timed pass, or until a run it can wait for holds the workspace.
class BranchWaits {
  public:
    struct Wait {
        std::string workspace_id;
        bool behind_run = false;  // a registered run held the workspace since
    };
    void add(std::string task_id, std::string workspace_id);
    void remove(const std::string& task_id);
    std::unordered_map<std::string, Wait> copy() const;
    void mark_behind_run(const std::string& task_id);
    void clear();

  private:
    mutable CheckedMutex mutex_{locks::kQueueWaits};
    std::unordered_map<std::string, Wait> waits_;
};

// What the scheduler hands to the runner of a task it started.
struct TaskStart {
    std::string session_id;  // the run registry key
    storage::ChatSession session;
    storage::Workspace workspace;
    std::string provider_id;
    std::string model_id;
    RunHandles claim;
    SessionMode mode = SessionMode::Chat;
    Access access = Access::Ask;  // the run's access level
    storage::Task task;           // as the scheduler read it
    std::shared_ptr<BranchWaits> branch_waits;
};

struct BranchCheck {
    enum class Kind { Proceed, Busy, Refused };
    Kind kind = Kind::Proceed;
    std::string refusal;  // Refused: why
};

// The moment `delay` after the clock's now, as stored timestamp text.
std::string retry_at(const Clock& clock, std::chrono::seconds delay);

void run_queued_task(App& app, AppState& state, TaskStart start);

// True after cleaning up when the run's token fired: the run is unregistered and a task still
// queued becomes cancelled "cancelled by the user". False, with no effect, otherwise.
bool cancel_before_start(App& app, AppState& state, const RunHandles& claim,
                         std::string_view session_id, std::string_view task_id);

// The branch check before a task with a branch runs; `session_id` is the runner's own registry
// entry, which never makes the workspace busy.
BranchCheck check_task_branch(App& app, AppState& state, const storage::Task& task,
                              std::string_view session_id);

// Writes the status after the reply, sends task_updated and wakes the scheduler. Storage errors
// are dropped.
void set_task_status(App& app, AppState& state, std::string_view task_id, TaskStatus status,
                     const storage::TaskTransition& change);

// Moves a still queued task to failed "could not start: {reason}". Storage errors are dropped.
void fail_task(App& app, AppState& state, std::string_view task_id, std::string_view reason);

}  // namespace praxle::desktop
