#include "team/team_review.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/events.hpp"
#include "core/state.hpp"
#include "core/storage_log.hpp"
#include "core/team_runtime_ops.hpp"
#include "praxle/agent/team_jobs.hpp"
#include "praxle/base/executor.hpp"
#include "praxle/base/text.hpp"
#include "praxle/base/thrown.hpp"
#include "praxle/base/time.hpp"
#include "praxle/storage/provider.hpp"
#include "praxle/storage/task.hpp"
#include "praxle/storage/team_decisions.hpp"
#include "praxle/storage/tool_action.hpp"
#include "providers/provider_service.hpp"
#include "team/job_ops.hpp"
#include "team/job_recheck.hpp"
#include "team/leader_tools.hpp"
#include "team/team_run.hpp"
#include "team/worker_choice.hpp"

namespace praxle::desktop {

namespace {

namespace status = storage::team_job_status;
namespace decided = storage::job_decision;

constexpr std::string_view kAlreadyApplied = "is already applied; fix it yourself";
constexpr std::string_view kAlreadyDecided = "has already been decided";
constexpr std::string_view kStillRunning = "is still running; collect it with team_wait first";
constexpr std::string_view kNoResult =
    "ended without a result; start a new job if you still need it";
constexpr std::string_view kInProject = "is already in the project; fix it yourself";
constexpr std::string_view kSentBackNote = "sent back to the worker by the leader";
constexpr std::string_view kNeverReachedWorker = "it never reached a worker";

std::string job_words(std::string_view job_id, std::string_view phrase) {
    return "job " + std::string(job_id) + " " + std::string(phrase);
}

TeamToolFailure refused(std::string text) {
    return TeamToolFailure{std::move(text), TeamFailureCode::Refused, false};
}
TeamToolFailure failed(std::string text) {
    return TeamToolFailure{std::move(text), TeamFailureCode::Failed, false};
}

std::optional<std::string> delegated_refusal(const storage::TeamJob& job, ReviewDecision decision) {
    if (decision == ReviewDecision::Accept && agent::job_changes_files(job.job_type)) {
        return "is a staged job; accept it by applying it with edit_file/write_file and "
               "from_job";
    }
    if (decision == ReviewDecision::TestsFailed) {
        if (job.used || job.decision == decided::kAccepted)
            return std::nullopt;
        return "is not applied; tests_failed is for a change you applied. Reject it or send it "
               "back instead";
    }
    if (job.used || job.decision == decided::kAccepted)
        return std::string(kAlreadyApplied);
    if (job.decision)
        return std::string(kAlreadyDecided);
    if (job.status == status::kRunning)
        return std::string(kStillRunning);
    if (decision == ReviewDecision::Rework && job.status == status::kDone && job.tries >= 2)
        return "has had 2 tries; do it yourself or reject it";
    if (job.status == status::kDone)
        return std::nullopt;
    return std::string(kNoResult);
}

std::optional<std::string> direct_refusal(const storage::TeamJob& job, ReviewDecision decision) {
    if (job.status == status::kRunning)
        return std::string(kStillRunning);
    if (decision == ReviewDecision::Rework)
        return std::string(kInProject);
    if (!job.changed_files.empty()) {
        if (!job.decision &&
            (decision == ReviewDecision::Accept || decision == ReviewDecision::Reject))
            return std::nullopt;
        if (decision == ReviewDecision::TestsFailed &&
            (!job.decision || job.decision == decided::kAccepted))
            return std::nullopt;
        return std::string(kAlreadyDecided);
    }
    if (job.status == status::kDone)
        return "changed nothing, so there is nothing to decide";
    return std::string(kNoResult);
}

// The refusal of a write that failed with `error`, worded from the job as it is stored now.
TeamToolFailure explain_failed_write(AppState& state, std::string_view job_id,
                                     ReviewDecision decision, const storage::StorageError& error) {
    std::optional<storage::TeamJob> job;
    {
        DatabaseLock lock = state.db.lock();
        if (auto loaded = storage::load_team_job(lock.connection(), job_id); loaded)
            job = std::move(*loaded);
    }
    if (job) {
        if (auto phrase = explain_review_refusal(*job, decision))
            return refused(job_words(job_id, *phrase));
    }
    if (error.kind == storage::StorageError::Kind::Refused)
        return refused(error.message);
    return storage_failure(error);
}

template <typename T>
Expected<void, TeamToolFailure> explained(AppState& state, std::string_view job_id,
                                          ReviewDecision decision, storage::Result<T> written) {
    if (written)
        return {};
    return unexpected(explain_failed_write(state, job_id, decision, written.error()));
}

void forget_and_wake(AppState& state, std::string_view job_id) {
    state.team_runtime.with([&](TeamRuntimeData& runtime) { forget_team_job(runtime, job_id); });
    state.run_changed.notify_waiters();
}

}  // namespace

std::optional<std::string> explain_review_refusal(const storage::TeamJob& job,
                                                  ReviewDecision decision) {
    return job.direct ? direct_refusal(job, decision) : delegated_refusal(job, decision);
}

Expected<void, TeamToolFailure> review_accept(AppState& state, std::string_view job_id) {
    auto written = state.db.with(
        [&](storage::Connection& conn) { return storage::accept_team_job(conn, job_id); });
    return explained(state, job_id, ReviewDecision::Accept, std::move(written));
}

Expected<void, TeamToolFailure> review_reject(AppState& state, std::string_view job_id) {
    auto written = state.db.with([&](storage::Connection& conn) {
        return storage::decide_team_job(conn, job_id, decided::kRejected);
    });
    return explained(state, job_id, ReviewDecision::Reject, std::move(written));
}

Expected<void, TeamToolFailure> review_tests_failed(AppState& state, std::string_view job_id) {
    auto written = state.db.with([&](storage::Connection& conn) {
        return storage::mark_team_job_tests_failed(conn, job_id);
    });
    return explained(state, job_id, ReviewDecision::TestsFailed, std::move(written));
}

Expected<void, TeamToolFailure> decide_direct_job(AppState& state, std::string_view job_id,
                                                  ReviewDecision decision) {
    storage::DirectDecision stored = storage::DirectDecision::Accept;
    switch (decision) {
        case ReviewDecision::Accept:
            break;
        case ReviewDecision::Reject:
            stored = storage::DirectDecision::Reject;
            break;
        case ReviewDecision::TestsFailed:
            stored = storage::DirectDecision::TestsFailed;
            break;
        case ReviewDecision::Rework:
            return unexpected(refused(job_words(job_id, kInProject)));
    }
    auto written = state.db.with([&](storage::Connection& conn) {
        return storage::decide_direct_team_job(conn, job_id, stored);
    });
    return explained(state, job_id, decision, std::move(written));
}

Expected<void, TeamToolFailure> review_direct_job(AppState& state, std::string_view job_id,
                                                  ReviewDecision decision) {
    if (decision == ReviewDecision::Rework)
        return unexpected(refused(job_words(job_id, kInProject)));
    TRY(decide_direct_job(state, job_id, decision));
    if (decision != ReviewDecision::TestsFailed)
        forget_and_wake(state, job_id);
    return {};
}

bool accept_applied_job(AppState& state, std::string_view job_id) {
    auto accepted = state.db.with(
        [&](storage::Connection& conn) { return storage::accept_team_job(conn, job_id); });
    if (!accepted || !*accepted)
        return false;
    forget_and_wake(state, job_id);
    return true;
}

std::string build_tests_failed_note() {
    return "noted; fix the failure yourself";
}

// ---- rework ----

std::string previous_answer_for_worker(JobType job_type, const std::string& stored) {
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(stored, nullptr, false);
    if (value.is_discarded())
        return stored;
    auto strip = [&](const char* array_key, std::initializer_list<const char*> keys) {
        if (!value.is_object())
            return;
        auto found = value.find(array_key);
        if (found == value.end() || !found->is_array())
            return;
        for (nlohmann::ordered_json& element : *found) {
            if (!element.is_object())
                continue;
            for (const char* key : keys)
                element.erase(key);
        }
    };
    switch (job_type) {
        case JobType::WriteDocstrings:
        case JobType::MechanicalEdit:
            strip("replacements", {"file_hash"});
            break;
        case JobType::WriteUnitTest:
            if (value.is_object())
                value.erase("file_hash");
            break;
        case JobType::CodeTask:
            strip("replacements", {"file_hash"});
            strip("files", {"file_hash", "covers"});
            break;
        default:
            break;
    }
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string rework_user_message(const agent::JobSpec& spec, std::string_view feedback,
                                std::string_view previous) {
    std::string out = agent::build_worker_brief(spec);
    out += "\nThe lead model sent your answer back:\n";
    out += trim_white_space(feedback);
    out +=
        "\nAnswer again with the whole corrected JSON. Your previous answer follows the input.\n";
    out += agent::build_worker_inputs(spec);
    out += "\n--- your previous answer ---\n";
    out += previous;
    out += "\n--- end of your previous answer ---\n";
    return out;
}

namespace {

// Gives back the locks this rework took, each only while the job still holds it.
void release_new_locks(AppState& state, std::string_view workspace_id, std::string_view job_id,
                       const std::vector<std::string>& added) {
    state.team_runtime.with([&](TeamRuntimeData& runtime) {
        agent::FileLocks& locks = workspace_file_locks(runtime, workspace_id);
        for (const std::string& path : added) {
            auto held = locks.find(path);
            if (held != locks.end() && held->second == job_id)
                locks.erase(held);
        }
    });
}

bool tool_flag(JobType job_type, bool tools_passed) {
    switch (job_type) {
        case JobType::FindUsages:
            return true;
        case JobType::WriteUnitTest:
        case JobType::CodeTask:
            return tools_passed;
        default:
            return false;
    }
}

bool assigned_to(const storage::TeamSetup& setup, const storage::ModelRef& worker,
                 JobType job_type) {
    for (const storage::ModelProfile& profile : setup.profiles) {
        if (profile.provider_id == worker.provider_id && profile.model_id == worker.model_id)
            return profile.assigned_jobs && std::ranges::find(*profile.assigned_jobs, job_type) !=
                                                profile.assigned_jobs->end();
    }
    return false;
}

// The job's row and task when its new run cannot start after the reset: the job ends as one that
// never reached its worker.
void end_unstarted(App& app, AppState& state, const storage::TeamJob& job,
                   const TeamToolFailure& failure) {
    std::optional<storage::Task> task;
    {
        DatabaseLock lock = state.db.lock();
        log_unstored("the end of a team job that never started",
                     storage::end_unstarted_team_job(lock.connection(), job.id, failure.text,
                                                     now_rfc3339(state.clock)));
        if (job.task_id) {
            storage::TaskTransition change;
            change.note = std::string(kNeverReachedWorker);
            if (auto moved = storage::transition_task(lock.connection(), *job.task_id,
                                                      TaskStatus::Failed, change, std::nullopt);
                moved && *moved)
                task = std::move(**moved);
        }
    }
    if (task)
        emit_app_event(app, TaskUpdated{std::move(*task)});
}

}  // namespace

Expected<std::uint32_t, TeamToolFailure> review_rework(App& app, AppState& state,
                                                       const LeaderReply& reply,
                                                       const storage::TeamJob& job,
                                                       std::string_view feedback) {
    return review_rework_with(app, state, reply, job, feedback, spawn_team_run);
}

namespace {

TeamToolFailure stopped() {
    return TeamToolFailure{"stopped", TeamFailureCode::Cancelled, false};
}

// The job's team_delegate call and its child task, both still stored.
struct ReworkRecords {
    storage::ToolAction action;
    storage::Task task;
};

Expected<ReworkRecords, TeamToolFailure> load_rework_records(AppState& state,
                                                             const storage::TeamJob& job) {
    std::optional<storage::ToolAction> action;
    std::optional<storage::Task> task;
    {
        DatabaseLock lock = state.db.lock();
        action = TRY(storage_failure(storage::load_tool_action(lock.connection(), job.id)));
        if (job.task_id)
            task = TRY(storage_failure(storage::load_task(lock.connection(), *job.task_id)));
    }
    if (!action)
        return unexpected(failed("job " + job.id + "'s team_delegate call is gone"));
    if (!task)
        return unexpected(failed("job " + job.id + "'s Queue task is gone"));
    return ReworkRecords{std::move(*action), std::move(*task)};
}

// The job's inputs, planned again off this thread and compared with what the result recorded.
Expected<agent::JobSpec, TeamToolFailure> recheck_rework_inputs(App& app, AppState& state,
                                                                const LeaderReply& reply,
                                                                const storage::ToolAction& action,
                                                                const std::string& previous) {
    auto context = worker_tool_context(state, reply.workspace_id);
    if (!context)
        return unexpected(failed(context.error().message));
    context->leads_team = true;
    std::shared_ptr<agent::ToolPlanner> planner = app.state<agent::ToolPlanner>();
    if (!planner)
        return unexpected(failed("the tool planner was not registered at start-up"));
    using Rechecked = Expected<RecheckedJob, agent::ToolError>;
    auto pending =
        app.executor().spawn_blocking([planner, context = *context, access = reply.access,
                                       arguments = action.arguments, previous]() -> Rechecked {
            return recheck_job_inputs(*planner, context, access, arguments, previous);
        });
    auto rechecked = pending.wait(reply.cancel);
    if (!rechecked && rechecked.error() == RecvError::cancelled)
        return unexpected(stopped());
    if (!rechecked)
        return unexpected(failed(std::string(kJobFailedMessage)));
    if (!*rechecked) {
        return unexpected(failed("the job's inputs could not be read again (" +
                                 agent::tool_error_text(rechecked->error()) +
                                 "); reject it and start a new job"));
    }
    if ((*rechecked)->files_changed) {
        return unexpected(TeamToolFailure{
            "the files changed since the worker read them; reject it and start a new job",
            TeamFailureCode::FilesChanged, false});
    }
    return std::move((*rechecked)->job);
}

// The job's worker as a candidate again: still trusted and on the team, its server asked for
// the model's context length unless the leader stops first.
Expected<WorkerCandidate, TeamToolFailure> rework_candidate(App& app, AppState& state,
                                                            const LeaderReply& reply,
                                                            const storage::TeamJob& job,
                                                            JobType job_type) {
    const storage::ModelRef worker{job.provider_id, job.model_id};
    std::optional<storage::TrustRecord> trust;
    bool tools_passed = false;
    {
        DatabaseLock lock = state.db.lock();
        if (auto record = storage::load_trust_record(lock.connection(), job.provider_id,
                                                     job.model_id, job_type))
            trust = std::move(*record);
        if (auto checks = storage::load_model_checks(lock.connection(), job.provider_id)) {
            auto found = checks->find(job.model_id);
            tools_passed = found != checks->end() && found->second.tools_passed;
        }
    }
    if (trust && trust->level == TrustLevel::Untrusted) {
        return unexpected(refused(job.model_id + " is untrusted for " +
                                  std::string(to_word(job_type)) +
                                  " now; reject it and do it yourself"));
    }
    storage::TeamSetup setup;
    {
        DatabaseLock lock = state.db.lock();
        setup = TRY(storage_failure(storage::load_team_setup(lock.connection())));
    }
    if (auto reason = worker_unfit_reason(setup, worker, job_type))
        return unexpected(refused(*reason + "; reject it and do it yourself"));

    auto listing = app.executor().spawn_blocking([&state, provider_id = job.provider_id] {
        return cached_server_models(state, provider_id);
    });
    auto models = listing.wait(reply.cancel);
    if (!models && models.error() == RecvError::cancelled)
        return unexpected(stopped());
    std::optional<std::uint32_t> context_length;
    if (models && *models) {
        for (const providers::ModelInfo& model : **models) {
            if (model.id == job.model_id) {
                context_length = model.context_length;
                break;
            }
        }
    }
    WorkerCandidate candidate;
    candidate.worker = worker;
    candidate.trust = trust;
    candidate.context_length = context_length;
    candidate.use_tools = tool_flag(job_type, tools_passed);
    candidate.assigned = assigned_to(setup, worker, job_type);
    return candidate;
}

// Not running any more, and the job's files locked again; the paths this call added.
Expected<std::vector<std::string>, TeamToolFailure> relock_rework_files(
    AppState& state, const LeaderReply& reply, const std::string& id,
    const std::vector<std::string>& lock_paths) {
    return state.team_runtime.with(
        [&](TeamRuntimeData& runtime) -> Expected<std::vector<std::string>, TeamToolFailure> {
            if (team_job_running(runtime, id)) {
                for (const TeamJobEntry& entry : runtime.jobs) {
                    if (entry.job_id == id && team_job_under_way(entry.state))
                        return unexpected(refused(job_words(id, kStillRunning)));
                }
            }
            std::vector<std::string> added;
            agent::FileLocks& locks = workspace_file_locks(runtime, reply.workspace_id);
            for (const std::string& path : lock_paths) {
                if (agent::find_file_lock_holder(locks, path) != id &&
                    std::ranges::find(added, path) == added.end())
                    added.push_back(path);
            }
            auto taken = agent::lock_job_files(locks, id, lock_paths);
            if (!taken) {
                agent::FilesBusyError busy = taken.error();
                busy.kind = classify_lock_holder(runtime, busy.job_id, reply.session_id);
                return unexpected(files_busy_failure(busy));
            }
            return added;
        });
}

// Back in the running list. When it cannot rejoin, the run never starts: its row and task end
// here, and nothing else would free the locks the job holds now that its old entry is gone.
Expected<void, TeamToolFailure> rejoin_running_list(App& app, AppState& state,
                                                    const LeaderReply& reply,
                                                    const storage::TeamJob& reset,
                                                    TeamJobEntry entry,
                                                    const std::vector<std::string>& lock_paths) {
    const std::string& id = reset.id;
    auto registered =
        state.team_runtime.with([&](TeamRuntimeData& runtime) -> Expected<void, RegisterRefusal> {
            (void)take_finished_jobs(runtime, reply.session_id, JobFilter{{id}});
            return register_team_job(runtime, std::move(entry), reply.workspace_id,
                                     reply.session_id, lock_paths);
        });
    if (registered)
        return {};
    TeamToolFailure failure =
        std::holds_alternative<AlreadyOnBoard>(registered.error())
            ? failed("job " + id + " is already on the board")
            : files_busy_failure(std::get<agent::FilesBusyError>(registered.error()));
    end_unstarted(app, state, reset, failure);
    state.team_runtime.with([&](TeamRuntimeData& runtime) { release_job_locks(runtime, id); });
    state.run_changed.notify_waiters();
    emit_app_event(app, TeamChanged{});
    return unexpected(std::move(failure));
}

// The child task runs again; the new run finishes the task it is given, so that record keeps
// its id whatever the event takes.
storage::Task restart_child_task(App& app, AppState& state, storage::Task task) {
    {
        DatabaseLock lock = state.db.lock();
        storage::TaskTransition change;
        change.note = std::string(kSentBackNote);
        if (auto result = storage::transition_task(lock.connection(), task.id, TaskStatus::Running,
                                                   change, std::nullopt);
            result && *result)
            task = std::move(**result);
    }
    emit_app_event(app, TaskUpdated{task});
    emit_app_event(app, TeamChanged{});
    return task;
}

}  // namespace

Expected<std::uint32_t, TeamToolFailure> review_rework_with(App& app, AppState& state,
                                                            const LeaderReply& reply,
                                                            const storage::TeamJob& job,
                                                            std::string_view feedback,
                                                            const RunSpawner& spawn) {
    const std::string& id = job.id;
    if (job.direct)
        return unexpected(refused(job_words(id, kInProject)));
    const std::string previous = job.result.value_or("");
    ReworkRecords records = TRY(load_rework_records(state, job));
    agent::JobSpec spec = TRY(recheck_rework_inputs(app, state, reply, records.action, previous));
    const JobType job_type = spec.job_type;
    WorkerCandidate candidate = TRY(rework_candidate(app, state, reply, job, job_type));
    const WorkerDescription description = describe_worker(state, job.provider_id, job.model_id);
    const std::vector<std::string> lock_paths =
        agent::list_job_lock_paths(agent::list_job_writable_files(spec));
    const std::vector<std::string> added = TRY(relock_rework_files(state, reply, id, lock_paths));

    // The stored reset.
    auto reset = state.db.with([&](storage::Connection& conn) {
        return storage::reset_team_job_for_rework(conn, id, feedback);
    });
    if (!reset) {
        TeamToolFailure failure =
            explain_failed_write(state, id, ReviewDecision::Rework, reset.error());
        release_new_locks(state, reply.workspace_id, id, added);
        return unexpected(std::move(failure));
    }
    const std::uint32_t tries = reset->tries;

    CancellationToken cancel = reply.cancel.child();
    TRY(rejoin_running_list(
        app, state, reply, *reset,
        waiting_job_entry(state, reply, id, candidate.worker, description.server, job_type, cancel),
        lock_paths));
    storage::Task task = restart_child_task(app, state, std::move(records.task));

    agent::WorkerPrompt prompt{.system = agent::build_worker_prompt(spec).system,
                               .user = rework_user_message(
                                   spec, feedback, previous_answer_for_worker(job_type, previous))};
    spawn(app, job_run_input(reply, id,
                             JobRunParts{.worker = candidate,
                                         .title = description.title,
                                         .spec = std::move(spec),
                                         .prompt = std::move(prompt),
                                         .task = std::move(task),
                                         .candidates = {candidate},
                                         .share_changes = {},
                                         .cancel = cancel,
                                         .tries = tries}));
    return tries;
}

TeamEngine make_team_engine() {
    TeamEngine engine;
    engine.delegate = delegate_team_job;
    engine.collect = mark_jobs_collected;
    engine.explain_review_refusal = explain_review_refusal;
    engine.review = [](AppState& state, std::string_view job_id,
                       ReviewDecision decision) -> Expected<void, TeamToolFailure> {
        auto job = state.db.with(
            [&](storage::Connection& conn) { return storage::load_team_job(conn, job_id); });
        if (job && *job && (*job)->direct)
            return review_direct_job(state, job_id, decision);
        switch (decision) {
            case ReviewDecision::Accept:
                return review_accept(state, job_id);
            case ReviewDecision::Reject:
                return review_reject(state, job_id);
            case ReviewDecision::TestsFailed:
                return review_tests_failed(state, job_id);
            case ReviewDecision::Rework:
                break;
        }
        return unexpected(
            TeamToolFailure{"rework goes through review_rework", TeamFailureCode::Failed});
    };
    engine.rework = review_rework;
    engine.run_tool = run_leader_team_tool;
    engine.accept_applied = accept_applied_job;
    return engine;
}

}  // namespace praxle::desktop
