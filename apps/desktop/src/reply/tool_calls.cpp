#include "reply/tool_calls.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/events.hpp"
#include "core/state.hpp"
#include "praxle/agent/agent_tools.hpp"
#include "praxle/agent/approval.hpp"
#include "praxle/agent/tools.hpp"
#include "praxle/base/executor.hpp"
#include "praxle/platform/child_groups.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/storage/team.hpp"
#include "praxle/storage/tool_action.hpp"
#include "reply/approvals.hpp"
#include "reply/reply_request.hpp"
#include "reply/team_jobs.hpp"
#include "reply/tool_context.hpp"

namespace praxle::desktop {
namespace {

// How a job on the blocking pool went wrong: it could not start (the program is shutting down),
// or it ended without an answer (it threw).
struct JobFailure {
    bool not_started = false;
    std::string description;
};

template <typename T, typename F>
Expected<T, JobFailure> run_blocking(App& app, F work) {
    auto [sender, receiver] = make_one_shot<Expected<T, std::string>>();
    const bool started =
        app.executor().spawn([sender = std::move(sender), work = std::move(work)]() mutable {
            try {
                (void)sender.send(work());
            } catch (const std::exception& e) {
                (void)sender.send(unexpected(std::string(e.what())));
            } catch (...) {
                (void)sender.send(unexpected(std::string("unknown exception")));
            }
        });
    if (!started)
        return unexpected(JobFailure{true, std::string(kJobFailedMessage)});
    auto answer = receiver.wait(CancellationToken{});
    if (!answer)
        return unexpected(JobFailure{false, std::string(kJobFailedMessage)});
    if (!*answer)
        return unexpected(JobFailure{false, std::move(answer->error())});
    return std::move(**answer);
}

std::string failed_summary(const providers::ToolCall& call) {
    if (call.name == "team_delegate") {
        auto arguments = nlohmann::json::parse(call.arguments, nullptr, false);
        if (arguments.is_object()) {
            auto it = arguments.find("job_type");
            if (it != arguments.end() && it->is_string()) {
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

// Runs a call of the kinds the agent tools execute and finishes its action.
ToolCallResult execute_and_finish(ReplyRequest& request, AppState& state,
                                  const agent::ToolPlanner& planner,
                                  const agent::ToolContext& context,
                                  const storage::ToolAction& action,
                                  const agent::PlannedAction& planned, std::string decision) {
    const CancellationToken& token = request.context.cancel;
    StopFlag stop = new_stop_flag();
    const std::vector<std::string> changed_paths = changed_file_paths(planned.preview);
    const auto* skill = std::get_if<agent::SkillLoadPayload>(&planned.payload);
    const bool loads_brainstorming = skill && skill->name == "brainstorming";

    // A command's process group is stored with its action until the action finishes, so that
    // start-up ends it should this program die first.
    agent::ToolContext run_context = context;
    run_context.on_command_start = [&state, id = action.id](const platform::ProcessStamp& stamp) {
        DatabaseLock lock = state.db.lock();
        (void)storage::set_tool_action_process(lock.connection(), id, stamp);
    };
    Expected<Expected<agent::ToolOutcome, agent::ToolError>, JobFailure> ran = [&] {
        // The callback is removed (and waited for) before the flag could outlive its use.
        CancelRegistration forward = token.on_cancel([stop] { stop->store(true); });
        return run_blocking<Expected<agent::ToolOutcome, agent::ToolError>>(
            request.app, [&planner, &run_context, &planned, stop] {
                return planner.execute_tool_call(run_context, planned, stop);
            });
    }();

    storage::ToolActionFinish finish;
    finish.decision = std::move(decision);
    bool succeeded = false;
    if (!ran) {
        finish.status = ActionStatus::Failed;
        finish.model_result = "Error (failed): " + ran.error().description;
        finish.error = ran.error().description;
    } else if (!*ran) {
        finish.status = ActionStatus::Failed;
        finish.model_result = agent::model_error_text(ran->error());
        finish.error = agent::tool_error_text(ran->error());
    } else {
        succeeded = true;
        agent::ToolOutcome& outcome = **ran;
        finish.status =
            outcome.text.starts_with("stopped\n") ? ActionStatus::Cancelled : ActionStatus::Done;
        finish.result = std::move(outcome.summary);
        finish.model_result = std::move(outcome.text);
    }
    finish_and_report_action(request.app, state, action.id, finish);

    const std::optional<std::string>& workspace_id = request.context.workspace_id;
    if (succeeded) {
        if (planned.provenance && accept_applied_job(state, planned.provenance->job_id))
            emit_app_event(request.app, TeamChanged{});
        if (loads_brainstorming && !request.keep_mode) {
            DatabaseLock lock = state.db.lock();
            (void)storage::update_session_mode(lock.connection(), request.context.session_id,
                                               SessionMode::Brainstorm);
        }
        if (workspace_id && !changed_paths.empty())
            emit_app_event(request.app, FilesChanged{*workspace_id, changed_paths});
    }
    const bool is_command = planned.tool == agent::Tool::RunCommand;
    if (workspace_id && (is_command || (succeeded && (is_edit_tool(planned.tool) ||
                                                      planned.tool == agent::Tool::GitCommit))))
        emit_app_event(request.app, GitChanged{*workspace_id});

    if (is_command && token.is_cancelled())
        return {.cancelled = true};
    return {.changed =
                is_edit_tool(planned.tool) || is_command || planned.tool == agent::Tool::GitCommit};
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
        return agent::LoadedSkill{std::string(name), std::move(found->body)};
    };
    return agent::make_agent_tools(std::move(services));
}

std::shared_ptr<const agent::ToolPlanner> tool_planner(const ReplyRequest& request) {
    std::shared_ptr<agent::ToolPlanner> planner = request.app.state<agent::ToolPlanner>();
    if (!planner)
        fatal("the tool planner was not registered at start-up");
    return planner;
}

Approval session_approval_mode(const ReplyRequest& request, AppState& state) {
    return read_chat_row(request, state).approval;
}

Access effective_access(const ReplyRequest& request, AppState& state) {
    auto row = read_chat_row(request, state);
    if (!row.access)
        return Access::None;
    return std::min(*row.access, request.context.access);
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
    storage::Result<storage::ToolAction> inserted = [&] {
        DatabaseLock lock = state.db.lock();
        return storage::insert_tool_action(lock.connection(), record);
    }();
    if (!inserted)
        return;
    finish_and_report_action(request.app, state, inserted->id,
                             failed_finish(std::string(text), std::string(text)));
}

ToolCallResult run_tool_calls(ReplyRequest& request, AppState& state, std::string_view message_id,
                              const providers::ToolCall& call) {
    const CancellationToken& token = request.context.cancel;
    if (token.is_cancelled())
        return {.cancelled = true};

    auto built = build_tool_context(request, state);
    if (!built) {
        record_failed_tool_call(request, state, message_id, call, built.error().message);
        return {};
    }
    const agent::ToolContext& context = *built;

    // The mode is read once per call, before planning: a change while the call waits for the
    // user applies from the next call on.
    const ChatRow row = read_chat_row(request, state);
    const Approval mode = row.approval;
    const Access access = agent::planning_access(
        row.access ? std::min(*row.access, request.context.access) : Access::None, mode);

    const std::shared_ptr<const agent::ToolPlanner> planner = tool_planner(request);
    auto planning = run_blocking<Expected<agent::PlannedAction, agent::ToolError>>(
        request.app,
        [&planner, &context, name = call.name, arguments = call.arguments, access, mode] {
            return planner->plan_tool_call(context, name, arguments, access, mode);
        });
    if (!planning) {
        // Only a program that is shutting down refuses the job; a crash is the call's failure.
        if (planning.error().not_started)
            return {.cancelled = true};
        record_failed_tool_call(request, state, message_id, call,
                                "Error (failed): " + planning.error().description);
        return {};
    }
    if (!*planning) {
        record_failed_tool_call(request, state, message_id, call,
                                agent::model_error_text(planning->error()));
        return {};
    }
    agent::PlannedAction planned = std::move(**planning);

    if (is_edit_tool(planned.tool) && !planned.provenance && context.leads_team &&
        request.delegated_jobs.load() == 0 &&
        load_team_delegation(state) == TeamDelegation::Heavy &&
        !request.heavy_refusal_given.exchange(true)) {
        record_failed_tool_call(request, state, message_id, call,
                                "Error (refused): " + std::string(kHeavyDelegationRefusal));
        return {};
    }

    bool ask = agent::decide_approval(mode, planned);
    if (!ask) {
        // A command that would run unasked runs inside the sandbox, or asks when it cannot.
        if (auto reason = planner->prepare_unasked_run(context, planned)) {
            ask = true;
            if (planned.preview) {
                if (auto* command = std::get_if<storage::CommandPreview>(&*planned.preview))
                    command->outside = std::move(*reason);
            }
        }
    }
    storage::NewToolAction record;
    record.session_id = request.context.session_id;
    record.message_id = std::string(message_id);
    record.call_id = call.id;
    record.tool = std::string(agent::tool_name(planned.tool));
    record.category = agent::tool_info(planned.tool).category;
    record.summary = planned.title;
    record.arguments = call.arguments;
    record.preview = planned.preview;
    record.status = ask ? ActionStatus::AwaitingApproval : ActionStatus::Running;
    record.provider_id = request.context.provider_id;
    record.model_id = request.context.model_id;
    record.provenance = planned.provenance;
    storage::Result<storage::ToolAction> inserted = [&] {
        DatabaseLock lock = state.db.lock();
        return storage::insert_tool_action(lock.connection(), record);
    }();
    if (!inserted)
        return {};
    const storage::ToolAction& action = *inserted;

    std::string decision;
    if (!ask) {
        emit_tool_action_updated(request.app, action);
        decision = std::string(agent::decision_word(mode, record.category));
    } else {
        switch (wait_for_answer(request, state, action)) {
            case Answer::Approved: {
                storage::Result<storage::ToolAction> approved =
                    [&]() -> storage::Result<storage::ToolAction> {
                    DatabaseLock lock = state.db.lock();
                    TRY(storage::set_tool_action_decision(lock.connection(), action.id,
                                                          ActionStatus::Running,
                                                          agent::kDecisionApproved));
                    auto reloaded = TRY(storage::load_tool_action(lock.connection(), action.id));
                    if (!reloaded)
                        return unexpected(storage::StorageError::invalid("tool action " +
                                                                         action.id + " vanished"));
                    return std::move(*reloaded);
                }();
                if (approved)
                    emit_tool_action_updated(request.app, std::move(*approved));
                decision = std::string(agent::kDecisionApproved);
                break;
            }
            case Answer::Denied: {
                if (planned.provenance) {
                    {
                        DatabaseLock lock = state.db.lock();
                        (void)storage::mark_team_job_user_rejected(lock.connection(),
                                                                   planned.provenance->job_id);
                    }
                    emit_app_event(request.app, TeamChanged{});
                }
                storage::ToolActionFinish finish;
                finish.status = ActionStatus::Denied;
                finish.decision = std::string(agent::kDecisionDenied);
                finish.model_result = std::string(kDeniedResult);
                finish_and_report_action(request.app, state, action.id, finish);
                return {};
            }
            case Answer::Stopped: {
                storage::ToolActionFinish finish;
                finish.status = ActionStatus::Cancelled;
                finish.model_result = std::string(kStoppedBeforeRun);
                finish_and_report_action(request.app, state, action.id, finish);
                return {.cancelled = true};
            }
        }
    }

    if (agent::is_team_tool(planned.tool))
        return {.cancelled = run_team_tool(request, state, action, planned).cancelled};
    return execute_and_finish(request, state, *planner, context, action, planned,
                              std::move(decision));
}

}  // namespace praxle::desktop
