#include "reply/tool_calls.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "context/chat_context.hpp"
#include "core/app.hpp"
#include "core/events.hpp"
#include "core/state.hpp"
#include "core/storage_log.hpp"
#include "praxle/agent/agent_tools.hpp"
#include "praxle/agent/approval.hpp"
#include "praxle/agent/team_jobs.hpp"
#include "praxle/agent/tools.hpp"
#include "praxle/base/executor.hpp"
#include "praxle/base/json_value.hpp"
#include "praxle/base/thrown.hpp"
#include "praxle/platform/child_groups.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/storage/team.hpp"
#include "praxle/storage/tool_action.hpp"
#include "reply/approvals.hpp"
#include "reply/reply_request.hpp"
#include "reply/team_engine.hpp"
#include "reply/team_jobs.hpp"
#include "reply/tool_context.hpp"

namespace praxle::desktop {
namespace {

// How a job on the blocking pool went wrong: it could not start (the program is shutting down),
// its wait was cancelled, or it ended without an answer (it threw).
struct JobFailure {
    bool not_started = false;
    bool cancelled = false;
    std::string description;
};

// Once `cancel` fires the job is no longer waited for, so it must own everything it uses.
template <typename T, typename F>
Expected<T, JobFailure> run_blocking(App& app, const CancellationToken& cancel, F work) {
    auto [sender, receiver] = make_one_shot<Expected<T, std::string>>();
    const bool started =
        app.executor().spawn([sender = std::move(sender), work = std::move(work)]() mutable {
            (void)sender.send(
                catch_thrown([&]() -> Expected<T, std::string> { return work(); },
                             [](std::optional<std::string_view> what) -> Expected<T, std::string> {
                                 return unexpected(std::string(what.value_or("unknown exception")));
                             }));
        });
    if (!started)
        return unexpected(JobFailure{true, false, std::string(kJobFailedMessage)});
    auto answer = receiver.wait(cancel);
    if (!answer) {
        const bool cancelled = answer.error() == RecvError::cancelled;
        return unexpected(JobFailure{false, cancelled, std::string(kJobFailedMessage)});
    }
    if (!*answer)
        return unexpected(JobFailure{false, false, std::move(answer->error())});
    return std::move(**answer);
}

std::string failed_summary(const providers::ToolCall& call) {
    if (call.name == "team_delegate") {
        auto arguments = json::parse_value(call.arguments);
        if (arguments && arguments->is_object()) {
            auto it = arguments->find("job_type");
            if (it != arguments->end() && it->is_string()) {
                const auto& word = it->get_ref<const std::string&>();
                if (from_word<JobType>(word))
                    return "Delegate " + word;
            }
        }
    }
    return "Call " + call.name;
}

storage::ToolActionFinish failed_finish(std::string model_result, std::string error) {
    storage::ToolActionFinish finish;
    finish.status = ActionStatus::Failed;
    finish.model_result = std::move(model_result);
    finish.error = std::move(error);
    return finish;
}

struct ChatRow {
    Approval approval = Approval::Manual;
    std::optional<Access> access;
};

ChatRow read_chat_row(const ReplyRequest& request, AppState& state) {
    DatabaseLock lock = state.db.lock();
    auto session = storage::load_session(lock.connection(), request.context.session_id);
    if (!session || !*session)
        return {};
    return {(*session)->approval, (*session)->access};
}

enum class Answer { Approved, Denied, Stopped };

// Holds the recorded action for the user's answer.
Answer wait_for_answer(ReplyRequest& request, AppState& state, const storage::ToolAction& action) {
    const CancellationToken& token = request.context.cancel;
    OneShotReceiver<bool> receiver = register_approval_waiter(state, action.id);
    emit_tool_action_updated(request.app, action);
    set_task_waiting(request, state, true);
    auto answer = [&] {
        // A run waiting for the user holds no slot on its server.
        ApprovalWaitGuard awaiting = mark_awaiting_approval(state, request.context.session_id);
        return receiver.wait(token);
    }();
    remove_approval_waiter(state, action.id);
    set_task_waiting(request, state, false);
    // A cancellation wins over an answer that came with it.
    if (!answer || token.is_cancelled())
        return Answer::Stopped;
    return *answer ? Answer::Approved : Answer::Denied;
}

bool is_edit_tool(agent::Tool tool) {
    return tool == agent::Tool::EditFile || tool == agent::Tool::WriteFile;
}

using ToolRun = Expected<Expected<agent::ToolOutcome, agent::ToolError>, JobFailure>;

// Runs the planned call on the blocking pool; a cancellation while it runs raises its stop flag.
ToolRun run_planned(ReplyRequest& request, AppState& state, const agent::ToolPlanner& planner,
                    const agent::ToolContext& context, const storage::ToolAction& action,
                    const agent::PlannedAction& planned) {
    StopFlag stop = new_stop_flag();
    // A command's process group is stored with its action until the action finishes, so that
    // start-up ends it should this program die first.
    agent::ToolContext run_context = context;
    run_context.on_command_start = [&state, id = action.id](const platform::ProcessStamp& stamp) {
        DatabaseLock lock = state.db.lock();
        log_unstored("a command's process group",
                     storage::set_tool_action_process(lock.connection(), id, stamp));
    };
    // The callback is removed (and waited for) before the flag could outlive its use.
    CancelRegistration forward = request.context.cancel.on_cancel([stop] { stop->store(true); });
    // Stop reaches the call through its flag; the wait sees the call's end, so nothing the call
    // does comes after its action is recorded.
    return run_blocking<Expected<agent::ToolOutcome, agent::ToolError>>(
        request.app, CancellationToken(), [&planner, &run_context, &planned, stop] {
            return planner.execute_tool_call(run_context, planned, stop);
        });
}

// The action's end: failed with the texts of the failure, cancelled for a stopped command, else
// done with the tool's summary and its text for the model.
storage::ToolActionFinish finish_of(ToolRun& ran, std::string decision) {
    storage::ToolActionFinish finish;
    finish.decision = std::move(decision);
    if (!ran) {
        finish.status = ActionStatus::Failed;
        finish.model_result = "Error (failed): " + ran.error().description;
        finish.error = ran.error().description;
    } else if (!*ran) {
        finish.status = ActionStatus::Failed;
        finish.model_result = agent::model_error_text(ran->error());
        finish.error = agent::tool_error_text(ran->error());
    } else {
        agent::ToolOutcome& outcome = **ran;
        finish.status = outcome.stopped ? ActionStatus::Cancelled : ActionStatus::Done;
        finish.result = std::move(outcome.summary);
        finish.model_result = std::move(outcome.text);
    }
    return finish;
}

// What a finished call changes beyond its action: the delegated job it applied, the chat's mode
// after the brainstorming skill, and the files and Git state the page shows.
void after_execution(ReplyRequest& request, AppState& state, const agent::PlannedAction& planned,
                     bool succeeded) {
    const std::optional<std::string>& workspace_id = request.context.workspace_id;
    if (succeeded) {
        if (planned.provenance) {
            std::shared_ptr<const TeamEngine> team = team_engine(request.app);
            if (team && team->accept_applied &&
                team->accept_applied(state, planned.provenance->job_id))
                emit_app_event(request.app, TeamChanged{});
        }
        const auto* skill = std::get_if<agent::SkillLoadPayload>(&planned.payload);
        if (skill && skill->name == "brainstorming" && !request.keep_mode) {
            DatabaseLock lock = state.db.lock();
            log_unstored("a chat's mode",
                         storage::update_session_mode(lock.connection(), request.context.session_id,
                                                      SessionMode::Brainstorm));
        }
        const std::vector<std::string> changed_paths = changed_file_paths(planned.preview);
        if (workspace_id && !changed_paths.empty())
            emit_app_event(request.app, FilesChanged{*workspace_id, changed_paths});
    }
    const bool is_command = planned.tool == agent::Tool::RunCommand;
    if (workspace_id && (is_command || (succeeded && (is_edit_tool(planned.tool) ||
                                                      planned.tool == agent::Tool::GitCommit))))
        emit_app_event(request.app, GitChanged{*workspace_id});
}

// Runs a call of the kinds the agent tools execute and finishes its action.
ToolCallResult execute_and_finish(ReplyRequest& request, AppState& state,
                                  const agent::ToolPlanner& planner,
                                  const agent::ToolContext& context,
                                  const storage::ToolAction& action,
                                  const agent::PlannedAction& planned, std::string decision) {
    ToolRun ran = run_planned(request, state, planner, context, action, planned);
    const bool succeeded = ran && *ran;
    finish_and_report_action(request.app, state, action.id, finish_of(ran, std::move(decision)));
    after_execution(request, state, planned, succeeded);

    const bool is_command = planned.tool == agent::Tool::RunCommand;
    if (is_command && request.context.cancel.is_cancelled())
        return {.cancelled = true};
    return {.changed =
                is_edit_tool(planned.tool) || is_command || planned.tool == agent::Tool::GitCommit};
}

// One tool call on its way through its passes.
struct CallInProgress {
    CallInProgress(ReplyRequest& reply, AppState& app_state, std::string_view message,
                   const providers::ToolCall& tool_call, agent::ToolContext tool_context)
        : request(reply),
          state(app_state),
          message_id(message),
          call(tool_call),
          context(std::move(tool_context)),
          planner(tool_planner(reply)) {}

    ReplyRequest& request;
    AppState& state;
    std::string_view message_id;
    const providers::ToolCall& call;
    agent::ToolContext context;
    std::shared_ptr<const agent::ToolPlanner> planner;
    Approval mode = Approval::Manual;  // read once, before planning
    agent::PlannedAction planned;
    bool ask = false;                           // the user answers before the call runs
    std::optional<storage::ToolAction> action;  // once recorded
    std::string decision;                       // the stored decision of a call that runs
};

// Plans the call on the blocking pool with the chat's mode and access as they are now. A call
// that cannot be planned is recorded as failed; a program shutting down cancels it.
std::optional<ToolCallResult> plan_call(CallInProgress& run) {
    // The mode is read once per call, before planning: a change while the call waits for the
    // user applies from the next call on.
    const ChatRow row = read_chat_row(run.request, run.state);
    run.mode = row.approval;
    const Access access =
        agent::planning_access(effective_access(row.access, run.request.context.access), run.mode);
    // Stop ends the wait for the plan; the job owns what it reads.
    auto planning = run_blocking<Expected<agent::PlannedAction, agent::ToolError>>(
        run.request.app, run.request.context.cancel,
        [planner = run.planner, context = run.context, name = run.call.name,
         arguments = run.call.arguments, access, mode = run.mode] {
            return planner->plan_tool_call(context, name, arguments, access, mode);
        });
    if (!planning) {
        // Only a program that is shutting down refuses the job, and Stop cancels it; a crash is
        // the call's failure.
        if (planning.error().not_started || planning.error().cancelled)
            return ToolCallResult{.cancelled = true};
        record_failed_tool_call(run.request, run.state, run.message_id, run.call,
                                "Error (failed): " + planning.error().description);
        return ToolCallResult{};
    }
    if (!*planning) {
        record_failed_tool_call(run.request, run.state, run.message_id, run.call,
                                agent::model_error_text(planning->error()));
        return ToolCallResult{};
    }
    run.planned = std::move(**planning);
    return std::nullopt;
}

// Refuses, once per reply, an edit the leader should have delegated; then settles whether the
// user is asked: as the mode decides, and always for a command that cannot run in the sandbox
// (its preview says why).
std::optional<ToolCallResult> gate_call(CallInProgress& run) {
    agent::PlannedAction& planned = run.planned;
    if (is_edit_tool(planned.tool) && !planned.provenance && run.context.leads_team &&
        run.request.delegated_jobs.load() == 0 &&
        load_team_delegation(run.state) == TeamDelegation::Heavy &&
        !run.request.heavy_refusal_given.exchange(true)) {
        record_failed_tool_call(run.request, run.state, run.message_id, run.call,
                                "Error (refused): " + std::string(kHeavyDelegationRefusal));
        return ToolCallResult{};
    }
    run.ask = agent::decide_approval(run.mode, planned);
    if (!run.ask) {
        // A command that would run unasked runs inside the sandbox, or asks when it cannot.
        if (auto reason = run.planner->prepare_unasked_run(run.context, planned)) {
            run.ask = true;
            if (planned.preview) {
                if (auto* command = std::get_if<storage::CommandPreview>(&*planned.preview))
                    command->outside = std::move(*reason);
            }
        }
    }
    return std::nullopt;
}

// Stores the call as a tool action with its preview, awaiting approval or running; a call that
// cannot be stored leaves no trace.
std::optional<ToolCallResult> record_call(CallInProgress& run) {
    const agent::PlannedAction& planned = run.planned;
    storage::NewToolAction record;
    record.session_id = run.request.context.session_id;
    record.message_id = std::string(run.message_id);
    record.call_id = run.call.id;
    record.tool = std::string(agent::tool_name(planned.tool));
    record.category = agent::tool_info(planned.tool).category;
    record.summary = planned.title;
    record.arguments = run.call.arguments;
    record.preview = planned.preview;
    record.status = run.ask ? ActionStatus::AwaitingApproval : ActionStatus::Running;
    record.provider_id = run.request.context.provider_id;
    record.model_id = run.request.context.model_id;
    record.provenance = planned.provenance;
    storage::Result<storage::ToolAction> inserted = [&] {
        DatabaseLock lock = run.state.db.lock();
        return storage::insert_tool_action(lock.connection(), record);
    }();
    if (!inserted)
        return ToolCallResult{};
    run.action = std::move(*inserted);
    return std::nullopt;
}

// Stores the user's approval and announces the action as running.
void mark_approved(CallInProgress& run) {
    const std::string& id = run.action->id;
    storage::Result<storage::ToolAction> approved = [&]() -> storage::Result<storage::ToolAction> {
        DatabaseLock lock = run.state.db.lock();
        TRY(storage::set_tool_action_decision(lock.connection(), id, ActionStatus::Running,
                                              agent::kDecisionApproved));
        auto reloaded = TRY(storage::load_tool_action(lock.connection(), id));
        if (!reloaded)
            return unexpected(storage::StorageError::invalid("tool action " + id + " vanished"));
        return std::move(*reloaded);
    }();
    if (approved)
        emit_tool_action_updated(run.request.app, std::move(*approved));
}

// Finishes a declined call; a declined edit of a delegated job rejects the job first.
void finish_denied(CallInProgress& run) {
    if (run.planned.provenance) {
        {
            DatabaseLock lock = run.state.db.lock();
            log_unstored("a rejected team job",
                         storage::mark_team_job_user_rejected(lock.connection(),
                                                              run.planned.provenance->job_id));
        }
        emit_app_event(run.request.app, TeamChanged{});
    }
    storage::ToolActionFinish finish;
    finish.status = ActionStatus::Denied;
    finish.decision = std::string(agent::kDecisionDenied);
    finish.model_result = std::string(kDeniedResult);
    finish_and_report_action(run.request.app, run.state, run.action->id, finish);
}

// A call that runs unasked carries its mode's decision; an asked one waits for the user, and a
// denial or a stop finishes it here.
std::optional<ToolCallResult> decide_call(CallInProgress& run) {
    if (!run.ask) {
        run.decision = std::string(
            agent::decision_word(run.mode, agent::tool_info(run.planned.tool).category));
        // Stored before the call runs, so a run cut short still shows it ran without asking.
        {
            DatabaseLock lock = run.state.db.lock();
            auto stored = storage::set_tool_action_decision(lock.connection(), run.action->id,
                                                            ActionStatus::Running, run.decision);
            if (stored) {
                if (auto reloaded = storage::load_tool_action(lock.connection(), run.action->id);
                    reloaded && *reloaded)
                    run.action = std::move(**reloaded);
            }
        }
        emit_tool_action_updated(run.request.app, *run.action);
        return std::nullopt;
    }
    switch (wait_for_answer(run.request, run.state, *run.action)) {
        case Answer::Approved:
            mark_approved(run);
            run.decision = std::string(agent::kDecisionApproved);
            return std::nullopt;
        case Answer::Denied:
            finish_denied(run);
            return ToolCallResult{};
        case Answer::Stopped: {
            storage::ToolActionFinish finish;
            finish.status = ActionStatus::Cancelled;
            finish.model_result = std::string(kStoppedBeforeRun);
            finish_and_report_action(run.request.app, run.state, run.action->id, finish);
            return ToolCallResult{.cancelled = true};
        }
    }
    return std::nullopt;
}

// Runs the decided call: the team tools in the team area, the others by the agent tools.
ToolCallResult execute_call(CallInProgress& run) {
    if (agent::is_team_tool(run.planned.tool))
        return {.cancelled =
                    run_team_tool(run.request, run.state, *run.action, run.planned).cancelled};
    return execute_and_finish(run.request, run.state, *run.planner, run.context, *run.action,
                              run.planned, std::move(run.decision));
}

}  // namespace

std::shared_ptr<agent::ToolPlanner> agent_tools_planner(std::shared_ptr<const SkillLookup> skills) {
    agent::ToolServices services;
    services.load_skill = [skills = std::move(skills)](
                              const std::filesystem::path& skills_dir,
                              std::string_view name) -> std::optional<agent::LoadedSkill> {
        if (!skills)
            return std::nullopt;
        auto found = skills->load_skill(skills_dir, name);
        if (!found)
            return std::nullopt;
        return agent::LoadedSkill{std::move(found->id), std::move(found->body)};
    };
    services.validate_delegation = agent::validate_delegation;
    return agent::make_agent_tools(std::move(services));
}

std::shared_ptr<const agent::ToolPlanner> tool_planner(const ReplyRequest& request) {
    std::shared_ptr<agent::ToolPlanner> planner = request.app.state<agent::ToolPlanner>();
    if (!planner)
        fatal("the tool planner was not registered at start-up");
    return planner;
}

Access current_chat_access(const ReplyRequest& request, AppState& state) {
    return effective_access(read_chat_row(request, state).access, request.context.access);
}

void record_failed_tool_call(ReplyRequest& request, AppState& state, std::string_view message_id,
                             const providers::ToolCall& call, std::string_view text) {
    storage::NewToolAction record;
    record.session_id = request.context.session_id;
    record.message_id = std::string(message_id);
    record.call_id = call.id;
    record.tool = call.name;
    record.category = agent::category_of_name(call.name);
    record.summary = failed_summary(call);
    record.arguments = call.arguments;
    record.status = ActionStatus::Running;
    record.provider_id = request.context.provider_id;
    record.model_id = request.context.model_id;
    storage::Result<storage::ToolAction> inserted = state.db.with(
        [&](DatabaseLock& lock) { return storage::insert_tool_action(lock.connection(), record); });
    if (!inserted)
        return;
    finish_and_report_action(request.app, state, inserted->id,
                             failed_finish(std::string(text), std::string(text)));
}

ToolCallResult run_tool_calls(ReplyRequest& request, AppState& state, std::string_view message_id,
                              const providers::ToolCall& call) {
    if (request.context.cancel.is_cancelled())
        return {.cancelled = true};
    auto built = build_tool_context(request, state);
    if (!built) {
        record_failed_tool_call(request, state, message_id, call, built.error().message);
        return {};
    }
    CallInProgress run(request, state, message_id, call, std::move(*built));
    if (auto end = plan_call(run))
        return *end;
    if (auto end = gate_call(run))
        return *end;
    if (auto end = record_call(run))
        return *end;
    if (auto end = decide_call(run))
        return *end;
    return execute_call(run);
}

}  // namespace praxle::desktop
