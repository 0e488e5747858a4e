#include "queue/scheduler.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/app.hpp"
#include "core/run_registry.hpp"
#include "core/state.hpp"
#include "core/storage_log.hpp"
#include "praxle/agent/approval.hpp"
#include "praxle/base/executor.hpp"
#include "praxle/base/thread_name.hpp"
#include "praxle/base/thrown.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/storage/settings.hpp"
#include "praxle/storage/team.hpp"
#include "praxle/storage/workspace.hpp"

namespace praxle::desktop {
namespace {

constexpr std::string_view kServerDeleted = "its model server was deleted";

// The stand-in for a dependency whose row this build cannot read: never started, it only holds
// the tasks that wait on it.
storage::Task unreadable_placeholder(std::string id) {
    storage::Task task;
    task.id = std::move(id);
    task.title = "(unreadable task)";
    task.error = "this build can't read the task's stored row";
    task.status = TaskStatus::Paused;
    task.access = Access::Ask;
    task.approval = Approval::Manual;
    task.position = std::numeric_limits<std::int64_t>::max();
    return task;
}

struct PassReads {
    storage::TaskScan scan;
    storage::QueueSettings settings;
    std::optional<storage::ModelRef> leader;
};

// What one pass reads, in one database hold; the first failure's text otherwise.
std::variant<PassReads, std::string> read_pass(AppState& state) {
    DatabaseLock lock = state.db.lock();
    auto scan = storage::load_unfinished_tasks(lock);
    if (!scan)
        return fmt::format("its tasks could not be read ({})", scan.error().display());
    auto settings = storage::load_settings(lock);
    if (!settings)
        return fmt::format("the settings could not be read ({})", settings.error().display());
    auto leader = storage::load_team_leader(lock);
    if (!leader)
        return fmt::format("the team could not be read ({})", leader.error().display());
    return PassReads{std::move(*scan), settings->queue, std::move(*leader)};
}

bool ready_candidate(const storage::Task& task) {
    return task.status == TaskStatus::Queued && !task.job_type;
}

// A start that got its chat: what the claim and the runner need.
struct PreparedStart {
    storage::Workspace workspace;
    storage::ChatSession session;
};

// Workspace and chat under one database hold; the reason for fail_task otherwise (which is
// called once the hold has ended).
std::variant<PreparedStart, std::string> prepare_start(AppState& state, const storage::Task& task,
                                                       const storage::ModelRef& model) {
    DatabaseLock lock = state.db.lock();
    auto workspace = storage::load_workspace(lock, task.workspace_id);
    if (!workspace)
        return fmt::format("its workspace could not be read ({})", workspace.error().display());
    if (!*workspace)
        return std::string("its workspace was removed");
    if (task.session_id) {
        auto reused = storage::load_session(lock, *task.session_id);
        if (reused && *reused) {
            // The chat keeps its own access and approval; only its model follows the task.
            log_unstored("a reused chat's model",
                         storage::update_session_model(lock, (*reused)->id, model.provider_id,
                                                       model.model_id));
            return PreparedStart{std::move(**workspace), std::move(**reused)};
        }
    }
    auto created =
        storage::insert_session(lock, std::string_view(task.workspace_id), model.provider_id,
                                model.model_id, task.title, SessionMode::Chat, task.access, {});
    if (!created)
        return fmt::format("its chat could not be created ({})", created.error().display());
    auto approved = storage::update_session_approval(lock, created->id, task.approval);
    if (!approved)
        return fmt::format("its chat could not be created ({})", approved.error().display());
    storage::ChatSession session = *approved ? std::move(**approved) : std::move(*created);
    log_unstored("a task's chat", storage::update_task_session(lock, task.id, session.id));
    return PreparedStart{std::move(**workspace), std::move(session)};
}

Access run_access(const storage::ChatSession& session) {
    if (!session.workspace_id)
        return Access::None;
    return agent::planning_access(session.access, session.approval);
}

// Claims a chosen task's run and hands it to the executor; `leader` is the pass's read of it.
void start_task(App& app, AppState& state, SchedulerMemory& memory,
                const std::optional<storage::ModelRef>& leader, storage::Task task) {
    storage::ModelRef model;
    if (leader) {
        model = *leader;
        if (task.provider_id != model.provider_id || task.model_id != model.model_id) {
            log_unstored("a task's model", state.db.with([&](DatabaseLock& lock) {
                return storage::update_task_model(lock, task.id, model.provider_id, model.model_id);
            }));
        }
    } else {
        if (!task.provider_id) {
            fail_task(app, state, task.id, kServerDeleted);
            return;
        }
        model = storage::ModelRef{*task.provider_id, task.model_id};
    }

    auto prepared = prepare_start(state, task, model);
    if (auto* reason = std::get_if<std::string>(&prepared)) {
        fail_task(app, state, task.id, *reason);
        return;
    }
    PreparedStart& start = std::get<PreparedStart>(prepared);
    const Access access = run_access(start.session);
    RunInput claim;
    claim.provider_id = model.provider_id;
    claim.workspace_id = task.workspace_id;
    claim.task_id = task.id;
    claim.may_change_files =
        access == Access::Edit || access == Access::Agent || task.branch.has_value();
    const std::string session_id = start.session.id;
    auto handles = register_run(state, session_id, std::move(claim));
    if (!handles)
        return;  // stays queued; a later pass tries again

    TaskStart handed;
    handed.session_id = session_id;
    handed.mode = start.session.mode;
    handed.session = std::move(start.session);
    handed.workspace = std::move(start.workspace);
    handed.provider_id = model.provider_id;
    handed.model_id = model.model_id;
    handed.claim = *handles;
    handed.access = access;
    handed.task = std::move(task);
    handed.branch_waits = memory.branch_waits;
    bool spawned = app.executor().spawn([&app, &state, handed = std::move(handed)]() mutable {
        run_queued_task(app, state, std::move(handed));
    });
    if (!spawned)
        (void)unregister_run(state, session_id);
}

}  // namespace

std::uint32_t clamp_queue_limit(std::uint32_t value) {
    return std::clamp<std::uint32_t>(value, 1, kQueueLimitMax);
}

TaskReadiness task_readiness(const storage::Task& task, const TasksById& tasks_by_id,
                             std::string_view now, bool leader_present) {
    if (!leader_present && !task.provider_id)
        return TaskReadiness{TaskReadiness::Kind::NoModel, {}};
    std::vector<std::string> waiting;
    for (const std::string& id : task.depends_on) {
        auto found = tasks_by_id.find(id);
        if (found == tasks_by_id.end())
            continue;
        switch (found->second->status) {
            case TaskStatus::Completed:
                break;
            case TaskStatus::Failed:
            case TaskStatus::Cancelled:
            case TaskStatus::Interrupted:
                return TaskReadiness{TaskReadiness::Kind::BlockedBy, {id}};
            default:
                waiting.push_back(id);
        }
    }
    if (!waiting.empty())
        return TaskReadiness{TaskReadiness::Kind::WaitingOn, std::move(waiting)};
    // Stored timestamps have one fixed width, so text order is time order.
    if (task.next_attempt_at && std::string_view(*task.next_attempt_at) > now)
        return TaskReadiness{TaskReadiness::Kind::RetryLater, {}};
    return TaskReadiness{};
}

namespace {

// Remembers the pass's read failure, printing it once; false when there was one.
bool note_pass_read(SchedulerMemory& memory, const std::variant<PassReads, std::string>& read) {
    std::lock_guard hold(memory.error_mutex);
    const auto* failure = std::get_if<std::string>(&read);
    if (failure == nullptr) {
        memory.last_queue_error.clear();
        return true;
    }
    if (memory.last_queue_error != *failure) {
        const std::string line = fmt::format("the queue starts no tasks: {}\n", *failure);
        std::fputs(line.c_str(), stderr);
        memory.last_queue_error = *failure;
    }
    return false;
}

// The runs already going: how many are tasks, per server, and the workspaces they hold.
struct RunLoad {
    std::uint32_t started_runs = 0;
    std::unordered_map<std::string, std::uint32_t> provider_load;
    std::unordered_set<std::string> busy_workspaces;
};

RunLoad current_run_load(AppState& state) {
    RunLoad load;
    for (const RunSnapshot& run : snapshot_runs(state)) {
        if (run.is_task)
            ++load.started_runs;
        if (!run.provider_id.empty())
            ++load.provider_load[run.provider_id];
        if (run.workspace_id)
            load.busy_workspaces.insert(*run.workspace_id);
    }
    return load;
}

// The tasks ready to start, pinned ones first, then by position.
std::vector<const storage::Task*> ready_tasks(const std::vector<storage::Task>& tasks,
                                              const TasksById& tasks_by_id, const std::string& now,
                                              bool leader_present) {
    std::vector<const storage::Task*> candidates;
    for (const storage::Task& task : tasks) {
        if (ready_candidate(task) && task_readiness(task, tasks_by_id, now, leader_present).kind ==
                                         TaskReadiness::Kind::Ready)
            candidates.push_back(&task);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const storage::Task* a, const storage::Task* b) {
                         if (a->pinned != b->pinned)
                             return a->pinned;
                         return a->position < b->position;
                     });
    return candidates;
}

// A task whose branch check met a workspace busy without a registered run waits for the next
// tick; once a registered run holds the workspace, that run's end may start it.
void settle_branch_waits(SchedulerMemory& memory, const TasksById& tasks_by_id, RunLoad& load,
                         bool timed) {
    auto waits = memory.branch_waits->copy();
    for (const auto& [task_id, wait] : waits) {
        auto found = tasks_by_id.find(task_id);
        if (found == tasks_by_id.end() || !ready_candidate(*found->second)) {
            memory.branch_waits->remove(task_id);
        } else if (load.busy_workspaces.contains(wait.workspace_id)) {
            memory.branch_waits->mark_behind_run(task_id);
        } else if (!timed && !wait.behind_run) {
            load.busy_workspaces.insert(wait.workspace_id);
        }
    }
}

// The candidates that fit the queue's limits, one a workspace, in their order.
std::vector<std::string> select_tasks(const std::vector<const storage::Task*>& candidates,
                                      const PassReads& reads, RunLoad& load) {
    const std::uint32_t max_running = clamp_queue_limit(reads.settings.max_running);
    const std::uint32_t max_per_provider = clamp_queue_limit(reads.settings.max_per_provider);
    const std::uint32_t limit = std::max(max_running, load.started_runs);
    std::vector<std::string> selected_ids;
    for (const storage::Task* task : candidates) {
        if (load.started_runs >= limit)
            break;
        if (!load.busy_workspaces.insert(task->workspace_id).second)
            continue;
        std::string server =
            reads.leader ? reads.leader->provider_id : task->provider_id.value_or(std::string());
        std::uint32_t& on_server = load.provider_load[server];
        if (on_server >= max_per_provider)
            continue;
        ++on_server;
        ++load.started_runs;
        selected_ids.push_back(task->id);
    }
    return selected_ids;
}

}  // namespace

void run_scheduler_pass(App& app, AppState& state, SchedulerMemory& memory, bool timed) {
    auto read = read_pass(state);
    if (!note_pass_read(memory, read))
        return;
    PassReads& reads = std::get<PassReads>(read);
    std::vector<storage::Task>& tasks = reads.scan.tasks;
    for (std::string& id : reads.scan.unreadable)
        tasks.push_back(unreadable_placeholder(std::move(id)));
    const std::string now = retry_at(state.clock, std::chrono::seconds(0));
    const bool leader_present = reads.leader.has_value();

    TasksById tasks_by_id;
    for (const storage::Task& task : tasks)
        tasks_by_id.emplace(task.id, &task);
    for (const storage::Task& task : tasks) {
        if (ready_candidate(task) && task_readiness(task, tasks_by_id, now, leader_present).kind ==
                                         TaskReadiness::Kind::NoModel)
            fail_task(app, state, task.id, kServerDeleted);
    }

    RunLoad load = current_run_load(state);
    const std::vector<const storage::Task*> candidates =
        ready_tasks(tasks, tasks_by_id, now, leader_present);
    settle_branch_waits(memory, tasks_by_id, load, timed);
    for (const std::string& id : select_tasks(candidates, reads, load)) {
        auto found = tasks_by_id.find(id);
        if (found == tasks_by_id.end())
            continue;
        start_task(app, state, memory, reads.leader, *found->second);
    }
}

bool workspace_has_runs(AppState& state, std::string_view workspace_id) {
    for (const RunSnapshot& run : snapshot_runs(state)) {
        if (run.workspace_id == workspace_id)
            return true;
    }
    return false;
}

// ---- The thread ----

std::shared_ptr<QueueScheduler> QueueScheduler::start(App& app, std::shared_ptr<AppState> state,
                                                      std::chrono::nanoseconds tick) {
    std::shared_ptr<QueueScheduler> scheduler(new QueueScheduler());
    scheduler->state_ = state;
    QueueScheduler* self = scheduler.get();
    auto thread = start_named_thread(std::string(kSchedulerThreadName), [self, &app, tick] {
        catch_thrown([&] { self->run(app, *self->state_, tick); },
                     [](std::optional<std::string_view> what) {
                         const std::string line = fmt::format("the task scheduler stopped: {}\n",
                                                              what.value_or("(no message)"));
                         std::fputs(line.c_str(), stderr);
                     });
    });
    if (!thread)
        return nullptr;
    scheduler->thread_ = std::move(*thread);
    return scheduler;
}

QueueScheduler::~QueueScheduler() {
    stop_.cancel();
    if (thread_.joinable())
        thread_.join();
}

void QueueScheduler::run(App& app, AppState& state, std::chrono::nanoseconds tick) {
    bool timed = true;
    while (!stop_.is_cancelled()) {
        run_scheduler_pass(app, state, memory_, timed);
        passes_.fetch_add(1);
        WakeReason reason = state.queue_notify.wait(stop_, deadline_after(tick));
        if (reason == WakeReason::cancelled)
            return;
        timed = reason == WakeReason::timed_out;
    }
}

}  // namespace praxle::desktop
