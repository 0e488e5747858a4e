#include "team/team_run.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/app.hpp"
#include "core/events.hpp"
#include "core/state.hpp"
#include "core/storage_log.hpp"
#include "core/team_runtime_ops.hpp"
#include "diagnostics/crash_reports.hpp"
#include "praxle/agent/team_files.hpp"
#include "praxle/agent/worker_answer.hpp"
#include "praxle/base/ids.hpp"
#include "praxle/base/thrown.hpp"
#include "praxle/storage/settings.hpp"
#include "praxle/storage/tool_action.hpp"
#include "team/direct_files.hpp"
#include "team/direct_job.hpp"
#include "team/job_ops.hpp"
#include "team/job_outcome.hpp"
#include "team/worker_request.hpp"

namespace praxle::desktop {

namespace {

using std::chrono::seconds;

constexpr seconds kPassInterval{2};
constexpr seconds kServerBusyAfter{599};
constexpr std::uint32_t kMaxTeamJobs = 8;

TeamToolFailure failure(std::string text, TeamFailureCode code) {
    return TeamToolFailure{std::move(text), code, false};
}

const std::string* entry_provider(const TeamRuntimeData& runtime, std::string_view job_id) {
    for (const TeamJobEntry& entry : runtime.jobs) {
        if (entry.job_id == job_id)
            return &entry.provider_id;
    }
    return nullptr;
}

// The state of one run after its slot wait.
struct JobRun {
    App& app;
    AppState& state;
    JobRunInput input;
    std::string run_key;
    std::optional<Instant> started;
    bool finishing = false;
    std::optional<DirectOutcome> direct;  // what a direct job left, once its answer step ran

    JobFinish finish_of(std::variant<JobSuccess, TeamToolFailure> outcome) const {
        JobFinish finish;
        finish.job_id = input.job_id;
        finish.job_type = input.spec.job_type;
        finish.tries = input.tries;
        finish.title = input.title;
        finish.trust = input.worker.trust;
        finish.task_id = input.task.id;
        finish.run_key = run_key;
        finish.started = started;
        finish.outcome = std::move(outcome);
        finish.direct = direct;
        return finish;
    }

    void finish(std::variant<JobSuccess, TeamToolFailure> outcome) {
        finishing = true;
        finish_team_job(app, state, finish_of(std::move(outcome)));
    }

    // The job moved to a candidate when it took its slot.
    void move_to(const WorkerCandidate& candidate) {
        take_back_share_changes(state, input.share_changes);
        if (candidate.trust && candidate.trust->share < 100) {
            const std::string key = share_key(candidate.worker, input.spec.job_type);
            state.share_credits.with([&](ShareCreditMap& credits) { credits[key] -= 1.0; });
            input.share_changes = {{key, -1.0}};
        }
        input.worker = candidate;
        input.title =
            describe_worker(state, candidate.worker.provider_id, candidate.worker.model_id).title;
        std::optional<storage::Task> task;
        std::optional<storage::ToolAction> action;
        {
            DatabaseLock lock = state.db.lock();
            const storage::ModelRef& worker = candidate.worker;
            log_unstored("a team job's new worker",
                         storage::move_team_job(lock.connection(), input.job_id, worker.provider_id,
                                                worker.model_id));
            log_unstored("a team job's new worker",
                         storage::update_task_model(lock.connection(), input.task.id,
                                                    worker.provider_id, worker.model_id));
            if (auto loaded = storage::load_task(lock.connection(), input.task.id);
                loaded && *loaded) {
                input.task = **loaded;
                task = std::move(**loaded);
            }
            if (auto updated = storage::update_tool_action_provenance(
                    lock.connection(), input.job_id,
                    storage::Provenance{input.job_id, input.spec.job_type, worker.provider_id,
                                        worker.model_id}))
                action = std::move(*updated);
        }
        if (task)
            emit_app_event(app, TaskUpdated{std::move(*task)});
        if (action)
            emit_app_event(app, ToolActionUpdated{std::move(*action)});
    }

    DirectDecisionInput decision_input() const {
        DirectDecisionInput decision;
        decision.job_id = input.job_id;
        decision.session_id = input.session_id;
        decision.workspace_id = input.workspace_id;
        decision.run_key = run_key;
        decision.provider_id = input.worker.worker.provider_id;
        decision.model_id = input.worker.worker.model_id;
        decision.use_tools = input.worker.use_tools;
        decision.spec = input.spec;
        decision.tries = input.tries;
        decision.leader_access = input.leader_access;
        decision.cancel = input.cancel;
        return decision;
    }

    // The worker's request for the job, through a direct job's context when it has one.
    WorkerRequest worker_request(std::shared_ptr<DirectRunContext> direct_context) const {
        WorkerRequest request;
        request.provider_id = input.worker.worker.provider_id;
        request.model_id = input.worker.worker.model_id;
        request.title = input.title;
        request.workspace_id = input.workspace_id;
        request.context_length = input.worker.context_length;
        request.use_tools = input.worker.use_tools;
        request.prompt = input.prompt;
        request.direct = std::move(direct_context);
        request.cancel = input.cancel;
        request.time_limit = read_job_time_limit(state);
        return request;
    }

    // The worker's request, then the check of its answer.
    std::variant<JobSuccess, TeamToolFailure> run_started(const RunHandles& handles) {
        input.share_changes.clear();
        // However the run leaves this step, a direct job's claim on the workspace ends with it
        // (a run that never claimed loses nothing).
        struct ClaimRelease {
            AppState& state;
            const std::string& key;
            bool armed;
            ~ClaimRelease() {
                if (armed)
                    unmark_run_changing_files(state, key);
            }
        } claim{state, run_key, input.tries == 1};
        std::shared_ptr<DirectRunContext> direct_context;
        if (input.tries == 1) {
            DirectDecision decision = decide_direct(state, decision_input(), prepare_direct_files);
            if (auto* go = std::get_if<DirectGoAhead>(&decision)) {
                direct_context = std::move(go->context);
                input.prompt = std::move(go->prompt);
            }
        }
        emit_app_event(app, TeamChanged{});
        WorkerRequest request = worker_request(direct_context);
        std::atomic<bool> received{false};
        request.received = &received;
        started = state.clock.now();

        // A direct worker may have changed files before its request threw: the job then still
        // ends through its answer step, which names what the worker's calls recorded.
        std::optional<std::string> thrown;
        WorkerOutcome outcome = [&]() -> WorkerOutcome {
            // Cancelling the run's registry entry cancels the job's own token.
            CancelRegistration forward_cancel =
                handles.cancel_token.on_cancel([job = input.cancel] { job.cancel(); });
            if (!direct_context)
                return run_worker_request(app, state, request);
            return catch_thrown([&] { return run_worker_request(app, state, request); },
                                [&](std::optional<std::string_view> what) -> WorkerOutcome {
                                    thrown = std::string(what.value_or(kJobFailedMessage));
                                    return unexpected(failure(*thrown, TeamFailureCode::Failed));
                                });
        }();
        if (thrown)
            (void)write_crash_report(
                "panic", kPanicTitle,
                fmt::format("team job {}'s worker request ended abnormally: {}", input.job_id,
                            *thrown));

        if (!outcome) {
            if (outcome.error().code == TeamFailureCode::ServerSilent)
                state.team_runtime.with([&](TeamRuntimeData& runtime) {
                    mark_server(runtime, request.provider_id, state.clock.now());
                });
        }
        if (direct_context) {
            DirectResult result =
                thrown ? direct_result_after_throw(state, *thrown, *direct_context)
                       : direct_result_step(state, input.title, outcome, *direct_context);
            unmark_run_changing_files(state, run_key);
            claim.armed = false;
            direct = DirectOutcome{std::move(result.result_json), std::move(result.notes),
                                   std::move(result.answer.changes)};
            if (!result.answer.outcome)
                return std::move(result.answer.outcome.error());
            return JobSuccess{direct->result_json, std::move(result.summary)};
        }
        if (!outcome)
            return std::move(outcome.error());
        auto context = worker_tool_context(state, input.workspace_id);
        if (!context)
            return failure(context.error().message, TeamFailureCode::Failed);
        auto checked = agent::process_worker_answer(context->root, input.spec, *outcome);
        if (!checked)
            return answer_failure(input.title, checked.error());
        return JobSuccess{std::move(checked->result), std::move(checked->headline)};
    }

    void run() {
        SlotWait wait(state, input, still_on_team(state, input.spec.job_type));
        SlotWait::Pass pass;
        while (true) {
            Notifier::Ticket ticket = state.run_changed.ticket();
            pass = wait.pass();
            if (!std::holds_alternative<SlotWait::Waiting>(pass))
                break;
            (void)state.run_changed.wait(ticket, input.cancel, deadline_after(kPassInterval));
        }
        if (auto* refused = std::get_if<TeamToolFailure>(&pass)) {
            take_back_share_changes(state, input.share_changes);
            finish(std::move(*refused));
            return;
        }
        auto& taken = std::get<SlotWait::Taken>(pass);
        if (taken.candidate)
            move_to(input.candidates[*taken.candidate]);
        finish(run_started(taken.handles));
    }
};

}  // namespace

std::string job_run_key(std::string_view task_id) {
    return fmt::format("job:{}", task_id);
}

SlotLimits read_slot_limits(AppState& state) {
    auto settings = state.db.with([](DatabaseLock& lock) { return storage::load_settings(lock); });
    if (!settings)
        return SlotLimits{1, 1};
    return SlotLimits{std::max<std::uint32_t>(settings->queue.max_per_provider, 1),
                      std::clamp<std::uint32_t>(settings->team_max_jobs, 1, kMaxTeamJobs)};
}

void take_back_share_changes(AppState& state,
                             std::vector<std::pair<std::string, double>>& share_changes) {
    if (share_changes.empty())
        return;
    state.share_credits.with([&](ShareCreditMap& credits) {
        for (const auto& [key, delta] : share_changes)
            credits[key] -= delta;
    });
    share_changes.clear();
}

SlotWait::SlotWait(AppState& state, const JobRunInput& input,
                   std::function<bool(const storage::ModelRef&)> on_team)
    : state_(state),
      input_(input),
      run_key_(job_run_key(input.task.id)),
      on_team_(std::move(on_team)),
      last_check_(state.clock.now()) {}

SlotWait::Eligible SlotWait::eligible_workers() {
    std::optional<storage::ModelRef> current =
        state_.team_runtime.with([&](TeamRuntimeData& runtime) -> std::optional<storage::ModelRef> {
            for (const TeamJobEntry& entry : runtime.jobs) {
                if (entry.job_id == input_.job_id)
                    return storage::ModelRef{entry.provider_id, entry.model_id};
            }
            return std::nullopt;
        });
    Eligible eligible;
    eligible.current = !current || on_team_(*current);
    for (const WorkerCandidate& candidate : input_.candidates)
        eligible.candidates.push_back(on_team_(candidate.worker));
    return eligible;
}

// In one runtime hold: the slot on the current worker, else on the first candidate with room,
// registered at once; otherwise whether the wait is behind this application's own team jobs.
SlotWait::HoldResult SlotWait::try_take_slot(const SlotLimits& limits, const Eligible& eligible) {
    const Instant now = state_.clock.now();
    const std::string since = now_rfc3339(state_.clock);
    HoldResult result;
    state_.team_runtime.with([&](TeamRuntimeData& runtime) {
        const std::string* provider = entry_provider(runtime, input_.job_id);
        if (provider == nullptr || runtime.dropped.contains(input_.job_id)) {
            result.gone = true;
            return;
        }
        const std::size_t running = running_job_count(runtime);
        auto has_room = [&](const std::string& provider_id) {
            return state_.runs.count_server_runs(provider_id, input_.session_id) <
                       limits.per_server &&
                   running < limits.jobs;
        };
        // Registration on the chosen worker, in this same hold.
        auto take = [&](const std::string& provider_id, std::optional<std::size_t> candidate) {
            RunInput run;
            run.provider_id = provider_id;
            run.workspace_id = input_.workspace_id;
            run.task_id = input_.task.id;
            run.may_change_files = false;
            run.team_job = true;
            auto handles = register_run(state_, run_key_, std::move(run));
            if (!handles) {
                result.registry_refused = true;
                return;
            }
            if (candidate) {
                const storage::ModelRef& worker = input_.candidates[*candidate].worker;
                set_job_worker(runtime, input_.job_id, worker.provider_id, worker.model_id);
            }
            set_job_state(runtime, input_.job_id, TeamJobRunning{}, since);
            result.taken = Taken{std::move(*handles), candidate};
        };
        if (eligible.current && has_room(*provider)) {
            take(*provider, std::nullopt);
            return;
        }
        for (std::size_t i = 0; i < input_.candidates.size(); ++i) {
            const WorkerCandidate& candidate = input_.candidates[i];
            if (!eligible.candidates[i])
                continue;
            if (eligible.current &&
                (was_server_marked_recently(runtime, candidate.worker.provider_id, now) ||
                 (candidate.trust && candidate.trust->share < 100)))
                continue;
            if (worker_jobs_under_way(runtime, candidate.worker.provider_id,
                                      candidate.worker.model_id) > 0)
                continue;
            if (has_room(candidate.worker.provider_id)) {
                take(candidate.worker.provider_id, i);
                return;
            }
        }
        // Nothing taken: is the wait behind this application's own team jobs?
        std::set<std::string> waited_for;
        if (eligible.current) {
            waited_for.insert(*provider);
        } else {
            for (std::size_t i = 0; i < input_.candidates.size(); ++i) {
                if (eligible.candidates[i])
                    waited_for.insert(input_.candidates[i].worker.provider_id);
            }
        }
        result.own_blocked = running >= limits.jobs ||
                             std::ranges::any_of(runtime.jobs, [&](const TeamJobEntry& entry) {
                                 return std::holds_alternative<TeamJobRunning>(entry.state) &&
                                        waited_for.contains(entry.provider_id);
                             });
    });
    return result;
}

// Adds the time since the last pass, unless this application's own team jobs blocked it; true
// once the server was busy with other work for too long.
bool SlotWait::busy_for_too_long(bool own_blocked) {
    const Instant checked = state_.clock.now();
    if (!own_blocked_)
        blocked_ += checked - last_check_;
    last_check_ = checked;
    own_blocked_ = own_blocked;
    return blocked_ > kServerBusyAfter;
}

SlotWait::Pass SlotWait::pass() {
    if (input_.cancel.is_cancelled())
        return failure("stopped", TeamFailureCode::Cancelled);
    // The limits are read on every pass.
    const SlotLimits limits = read_slot_limits(state_);
    const Eligible eligible = eligible_workers();
    HoldResult held = try_take_slot(limits, eligible);
    if (held.gone)
        return failure("the job was dropped", TeamFailureCode::Cancelled);
    if (held.registry_refused)
        return failure("could not take a slot on the worker's server", TeamFailureCode::Failed);
    if (held.taken) {
        state_.run_changed.notify_waiters();
        return std::move(*held.taken);
    }
    if (!eligible.current && std::ranges::none_of(eligible.candidates, [](bool ok) { return ok; }))
        return failure(
            "the team changed while the job waited, and no worker it could go to is left; "
            "delegate it again",
            TeamFailureCode::NoEligibleWorker);
    if (busy_for_too_long(held.own_blocked))
        return failure(
            "the worker's server was busy with other work (not this team's jobs) for 10 minutes, "
            "so the job never started; the job itself was fine",
            TeamFailureCode::ServerBusy);
    return Waiting{};
}

void run_team_job(App& app, JobRunInput input) {
    AppState& state = *app.state<AppState>();
    JobRun run{app, state, std::move(input), {}, std::nullopt, false, std::nullopt};
    run.run_key = job_run_key(run.input.task.id);
    std::optional<std::string> thrown;
    catch_thrown([&] { run.run(); },
                 [&](std::optional<std::string_view> what) {
                     thrown = std::string(what.value_or("unknown exception"));
                 });
    if (!thrown)
        return;
    // The run ended abnormally: end the job as failed unless its outcome had begun, so its slot
    // and locks are freed and the leader finds it failed, then report the crash.
    if (!run.finishing) {
        catch_thrown(
            [&] {
                run.finish(failure("the job's run stopped unexpectedly", TeamFailureCode::Failed));
            },
            [](std::optional<std::string_view>) {});
    }
    (void)write_crash_report(
        "panic", kPanicTitle,
        fmt::format("team job {} ended abnormally: {}", run.input.job_id, *thrown));
}

void spawn_team_run(App& app, JobRunInput input) {
    auto moved = std::make_shared<JobRunInput>(std::move(input));
    if (!app.executor().spawn([&app, moved] { run_team_job(app, std::move(*moved)); })) {
        // A pool that no longer starts jobs: the job ends at once, never having started.
        JobRun run{app,         *app.state<AppState>(), std::move(*moved), {}, std::nullopt, false,
                   std::nullopt};
        run.run_key = job_run_key(run.input.task.id);
        take_back_share_changes(run.state, run.input.share_changes);
        run.finish(failure(std::string(kJobFailedMessage), TeamFailureCode::Failed));
    }
}

std::size_t count_server_runs(AppState& state, std::string_view provider_id,
                              std::string_view leave_out) {
    return state.runs.count_server_runs(provider_id, leave_out);
}

// ---- Delegation ----

namespace {

// The worker choice runs on the pool so the reply can stop waiting for it; a choice that comes
// back after the reply gave up takes its share changes back itself.
struct PickCell {
    std::mutex mutex;
    bool abandoned = false;
    std::optional<Expected<WorkerChoice, PickRefusal>> answer;
};

std::uint64_t job_input_bytes(const agent::JobSpec& spec) {
    std::uint64_t bytes = spec.instructions.size();
    for (const agent::JobFile& file : spec.files)
        bytes += file.content.size();
    if (spec.text)
        bytes += spec.text->size();
    return bytes;
}

Expected<WorkerChoice, TeamToolFailure> choose_worker(App& app, AppState& state,
                                                      const LeaderReply& reply,
                                                      const agent::JobSpec& spec) {
    if (reply.cancel.is_cancelled())
        return unexpected(failure("stopped", TeamFailureCode::Cancelled));
    auto cell = std::make_shared<PickCell>();
    auto [sender, receiver] = make_one_shot<bool>();
    PickJob job{spec.job_type, spec.worker, job_input_bytes(spec), reply.cancel};
    const bool spawned = app.executor().spawn(
        [&state, &app, cell, leader = reply.leader, job, sender = std::move(sender)]() mutable {
            auto answer = catch_thrown(
                [&]() -> Expected<WorkerChoice, PickRefusal> {
                    return pick_worker(state, app.executor(), leader, job);
                },
                [](std::optional<std::string_view> what) -> Expected<WorkerChoice, PickRefusal> {
                    return unexpected(PickRefusal{TeamFailureCode::Failed,
                                                  std::string(what.value_or("unknown error"))});
                });
            std::lock_guard hold(cell->mutex);
            if (cell->abandoned) {
                if (answer)
                    take_back_share_changes(state, answer->share_changes);
                return;
            }
            cell->answer = std::move(answer);
            (void)sender.send(true);
        });
    if (!spawned)
        return unexpected(failure(std::string(kJobFailedMessage), TeamFailureCode::Failed));
    auto done = receiver.wait(reply.cancel);
    std::lock_guard hold(cell->mutex);
    if (!done || !cell->answer) {
        cell->abandoned = true;
        if (cell->answer && *cell->answer)
            take_back_share_changes(state, (*cell->answer)->share_changes);
        if (reply.cancel.is_cancelled())
            return unexpected(failure("stopped", TeamFailureCode::Cancelled));
        return unexpected(failure(std::string(kJobFailedMessage), TeamFailureCode::Failed));
    }
    if (!*cell->answer)
        return unexpected(failure(cell->answer->error().message, cell->answer->error().code));
    return std::move(**cell->answer);
}

// Stores the job's child task and row, and names the job in the delegating action's
// provenance; `action` gets that action when it was updated.
storage::Result<storage::Task> store_delegated_job(AppState& state, const LeaderReply& reply,
                                                   std::string_view job_id,
                                                   const agent::JobSpec& spec,
                                                   const storage::ModelRef& worker,
                                                   const std::vector<std::string>& writable,
                                                   std::optional<storage::ToolAction>& action) {
    storage::NewDelegatedJob rows;
    rows.job_id = std::string(job_id);
    rows.session_id = reply.session_id;
    rows.workspace_id = reply.workspace_id;
    rows.task_id = new_uuid_v4();
    rows.title = fmt::format("{} for the leader", to_word(spec.job_type));
    rows.prompt = spec.instructions;
    rows.provider_id = worker.provider_id;
    rows.model_id = worker.model_id;
    rows.job_type = spec.job_type;
    rows.owned_files = writable;
    rows.now = now_rfc3339(state.clock);
    DatabaseLock lock = state.db.lock();
    TRY(storage::insert_delegated_job(lock.connection(), rows));
    storage::Task task = TRY(storage::reload_task(lock.connection(), rows.task_id));
    if (auto updated = storage::update_tool_action_provenance(
            lock.connection(), job_id,
            storage::Provenance{std::string(job_id), spec.job_type, rows.provider_id,
                                rows.model_id}))
        action = std::move(*updated);
    return task;
}

}  // namespace

Expected<std::string, TeamToolFailure> delegate_team_job(App& app, AppState& state,
                                                         const LeaderReply& reply,
                                                         std::string_view job_id,
                                                         const agent::JobSpec& spec) {
    // The worker and its alternatives.
    WorkerChoice choice = TRY(choose_worker(app, state, reply, spec));
    WorkerCandidate worker = choice.candidates.front();
    std::vector<WorkerCandidate> others(choice.candidates.begin() + 1, choice.candidates.end());
    // The worker's name, the files the job writes and their locks, and its token.
    const WorkerDescription described =
        describe_worker(state, worker.worker.provider_id, worker.worker.model_id);
    const std::vector<std::string> writable = agent::list_job_writable_files(spec);
    const std::vector<std::string> lock_paths = agent::list_job_lock_paths(writable);
    const CancellationToken job_cancel = reply.cancel.child();

    // The runtime entry with its file locks.
    TeamJobEntry entry = waiting_job_entry(state, reply, job_id, worker.worker, described.server,
                                           spec.job_type, job_cancel);
    auto registered = state.team_runtime.with([&](TeamRuntimeData& runtime) {
        return register_team_job(runtime, std::move(entry), reply.workspace_id, reply.session_id,
                                 lock_paths);
    });
    if (!registered) {
        take_back_share_changes(state, choice.share_changes);
        if (std::holds_alternative<AlreadyOnBoard>(registered.error()))
            return unexpected(failure(fmt::format("job {} is already on the board", job_id),
                                      TeamFailureCode::Failed));
        return unexpected(files_busy_failure(std::get<agent::FilesBusyError>(registered.error())));
    }

    // The child task, the job's row and the action's provenance.
    std::optional<storage::ToolAction> action;
    auto stored = store_delegated_job(state, reply, job_id, spec, worker.worker, writable, action);
    if (!stored) {
        // Nothing of the job stays behind.
        state.team_runtime.with(
            [&](TeamRuntimeData& runtime) { forget_team_job(runtime, job_id); });
        take_back_share_changes(state, choice.share_changes);
        return unexpected(storage_failure(stored.error()));
    }

    // Events.
    emit_app_event(app, TaskUpdated{*stored});
    if (action)
        emit_app_event(app, ToolActionUpdated{std::move(*action)});
    emit_app_event(app, TeamChanged{});

    // The run.
    agent::WorkerPrompt prompt = agent::build_worker_prompt(spec);
    spawn_team_run(app, job_run_input(reply, job_id,
                                      JobRunParts{.worker = std::move(worker),
                                                  .title = described.title,
                                                  .spec = spec,
                                                  .prompt = std::move(prompt),
                                                  .task = std::move(*stored),
                                                  .candidates = std::move(others),
                                                  .share_changes = std::move(choice.share_changes),
                                                  .cancel = job_cancel,
                                                  .tries = 1}));
    return std::string(job_id);
}

TeamJobEntry waiting_job_entry(AppState& state, const LeaderReply& reply, std::string_view job_id,
                               const storage::ModelRef& worker, std::string server,
                               JobType job_type, CancellationToken cancel) {
    return TeamJobEntry{.state = TeamJobWaiting{std::move(server)},
                        .job_id = std::string(job_id),
                        .session_id = reply.session_id,
                        .workspace_id = reply.workspace_id,
                        .provider_id = worker.provider_id,
                        .model_id = worker.model_id,
                        .since = now_rfc3339(state.clock),
                        .cancel = std::move(cancel),
                        .direct = false,
                        .job_type = job_type};
}

JobRunInput job_run_input(const LeaderReply& reply, std::string_view job_id, JobRunParts parts) {
    return JobRunInput{.job_id = std::string(job_id),
                       .session_id = reply.session_id,
                       .workspace_id = reply.workspace_id,
                       .worker = std::move(parts.worker),
                       .title = std::move(parts.title),
                       .spec = std::move(parts.spec),
                       .task = std::move(parts.task),
                       .candidates = std::move(parts.candidates),
                       .share_changes = std::move(parts.share_changes),
                       .cancel = std::move(parts.cancel),
                       .tries = parts.tries,
                       .leader_access = reply.access,
                       .prompt = std::move(parts.prompt)};
}

// ---- Collection ----

std::vector<CollectedJob> take_finished_jobs(TeamRuntimeData& runtime, std::string_view session_id,
                                             const JobFilter& filter) {
    std::vector<CollectedJob> collected;
    std::vector<TeamJobEntry> kept;
    std::vector<TeamJobEntry> all = std::move(runtime.jobs);
    runtime.jobs.clear();
    for (TeamJobEntry& entry : all) {
        const bool wanted = !runtime.dropped.contains(entry.job_id) &&
                            entry.session_id == session_id && !team_job_under_way(entry.state) &&
                            (!filter || std::ranges::find(*filter, entry.job_id) != filter->end());
        if (!wanted) {
            kept.push_back(std::move(entry));
            continue;
        }
        CollectedJob job;
        job.job_id = std::move(entry.job_id);
        if (auto* done = std::get_if<TeamJobDone>(&entry.state))
            job.outcome = std::move(*done);
        else
            job.outcome = std::move(std::get<TeamJobFailed>(entry.state));
        collected.push_back(std::move(job));
    }
    runtime.jobs = std::move(kept);
    return collected;
}

std::vector<CollectedJob> mark_jobs_collected(AppState& state, std::string_view session_id,
                                              const JobFilter& filter) {
    std::vector<CollectedJob> collected = state.team_runtime.with(
        [&](TeamRuntimeData& runtime) { return take_finished_jobs(runtime, session_id, filter); });
    if (collected.empty())
        return collected;
    std::vector<std::string> ids;
    for (const CollectedJob& job : collected)
        ids.push_back(job.job_id);
    state.db.with([&](DatabaseLock& lock) {
        log_unstored("collected team jobs",
                     storage::mark_team_jobs_collected(lock.connection(), ids));
    });
    return collected;
}

}  // namespace praxle::desktop
