#include "team/leader_tools.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "context/chat_context.hpp"
#include "core/events.hpp"
#include "core/run_registry.hpp"
#include "core/state.hpp"
#include "core/team_runtime_ops.hpp"
#include "praxle/agent/approval.hpp"
#include "praxle/agent/team_jobs.hpp"
#include "praxle/base/text.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/storage/team.hpp"
#include "reply/approvals.hpp"
#include "reply/reply_request.hpp"
#include "reply/tool_calls.hpp"

namespace praxle::desktop {

namespace {

constexpr std::chrono::seconds kWaitPass{2};
constexpr std::uint32_t kLightJobsPerReply = 2;
constexpr std::size_t kFeedbackShown = 60;

constexpr std::string_view kLightRefusal =
    "the user asked for sparing delegation: at most 2 jobs in a reply. Do this part yourself";

bool contains(const std::vector<std::string>& ids, std::string_view id) {
    return std::ranges::find(ids, id) != ids.end();
}

// ---- Finishing an action ----

struct ToolFinisher {
    ReplyRequest& request;
    AppState& state;
    const storage::ToolAction& action;

    // `delivered`: the jobs whose results the model result hands the leader.
    TeamToolResult done(std::string result, std::string model_result,
                        std::vector<std::string> delivered = {}) {
        storage::ToolActionFinish finish;
        finish.status = ActionStatus::Done;
        finish.decision = std::string(agent::kDecisionAuto);
        finish.result = std::move(result);
        finish.model_result = std::move(model_result);
        finish.job_ids = std::move(delivered);
        finish_and_report_action(request.app, state, action.id, finish);
        return {};
    }
    // "Error ({code}): {text}" for the model, the text alone as the error.
    TeamToolResult failed(const TeamToolFailure& failure) {
        storage::ToolActionFinish finish;
        finish.status = ActionStatus::Failed;
        finish.decision = std::string(agent::kDecisionAuto);
        finish.model_result = team_failure_model_text(failure);
        finish.error = failure.text;
        finish.job_ids = std::vector<std::string>{};
        finish_and_report_action(request.app, state, action.id, finish);
        return {};
    }
    TeamToolResult failed(TeamFailureCode code, std::string text) {
        return failed(TeamToolFailure{.text = std::move(text), .code = code, .overran = false});
    }
    TeamToolResult cancelled() {
        storage::ToolActionFinish finish;
        finish.status = ActionStatus::Cancelled;
        finish.decision = std::string(agent::kDecisionAuto);
        finish.model_result = std::string(kStoppedBeforeRun);
        finish.job_ids = std::vector<std::string>{};
        finish_and_report_action(request.app, state, action.id, finish);
        return {.cancelled = true};
    }
    // A collected or failed outcome of a waited-for job.
    TeamToolResult outcome(std::string_view job_id,
                           const std::variant<TeamJobDone, TeamJobFailed>& outcome) {
        if (const auto* done_job = std::get_if<TeamJobDone>(&outcome))
            return done(done_job->result, done_job->model_result, {std::string(job_id)});
        const TeamToolFailure& failure = std::get<TeamJobFailed>(outcome).failure;
        if (failure.code == TeamFailureCode::Cancelled && request.context.cancel.is_cancelled())
            return cancelled();
        return failed(failure);
    }
};

LeaderReply leader_reply(const ReplyRequest& request, Access access) {
    LeaderReply reply;
    reply.leader = storage::ModelRef{request.context.provider_id, request.context.model_id};
    reply.session_id = request.context.session_id;
    reply.workspace_id = request.context.workspace_id.value_or("");
    reply.cancel = request.context.cancel;
    reply.access = access;
    return reply;
}

std::shared_ptr<const TeamEngine> engine_or_none(const ReplyRequest& request) {
    return team_engine(request.app);
}

// ---- team_delegate ----

TeamToolResult run_delegate(ToolFinisher& finisher, const agent::JobSpec& job) {
    ReplyRequest& request = finisher.request;
    AppState& state = finisher.state;
    if (request.delegated_jobs.load() >= kLightJobsPerReply &&
        load_team_delegation(state) == TeamDelegation::Light)
        return finisher.failed(TeamFailureCode::Refused, std::string(kLightRefusal));
    std::shared_ptr<const TeamEngine> engine = engine_or_none(request);
    if (!engine || !engine->delegate || !engine->collect)
        return finisher.failed(TeamFailureCode::Failed, "delegation is not available");
    auto started = engine->delegate(
        request.app, state, leader_reply(request, request.context.access), finisher.action.id, job);
    if (!started) {
        if (started.error().code == TeamFailureCode::Cancelled &&
            request.context.cancel.is_cancelled())
            return finisher.cancelled();
        return finisher.failed(started.error());
    }
    request.delegated_jobs.fetch_add(1);
    const std::string& job_id = *started;
    if (!job.wait)
        return finisher.done("Started in the background",
                             fmt::format("Job {} started in the background. Carry on with other "
                                         "work, and collect its result with team_wait.",
                                         job_id));
    WorkersWaitGuard waiting = mark_waiting_on_workers(state, request.context.session_id);
    const JobFilter only = std::vector<std::string>{job_id};
    while (true) {
        Notifier::Ticket ticket = state.run_changed.ticket();
        std::vector<CollectedJob> collected =
            engine->collect(state, request.context.session_id, only);
        if (!collected.empty())
            return finisher.outcome(job_id, collected.front().outcome);
        const bool running = state.team_runtime.with(
            [&](TeamRuntimeData& runtime) { return team_job_running(runtime, job_id); });
        if (!running)
            return finisher.outcome(
                job_id, TeamJobFailed{{"the job was dropped", TeamFailureCode::Cancelled, false}});
        (void)state.run_changed.wait(ticket, request.context.cancel, deadline_after(kWaitPass));
    }
}

// ---- team_wait ----

struct OpenJob {
    std::string job_id;
    TeamJobState state;
};

std::vector<OpenJob> open_jobs(AppState& state, std::string_view session_id,
                               const std::vector<std::string>& ids) {
    return state.team_runtime.with([&](TeamRuntimeData& runtime) {
        std::vector<OpenJob> open;
        for (TeamJobEntry& entry : session_team_jobs(runtime, session_id)) {
            if (ids.empty() || contains(ids, entry.job_id))
                open.push_back({std::move(entry.job_id), std::move(entry.state)});
        }
        return open;
    });
}

std::string count_line(std::size_t finished, std::size_t running, std::size_t waiting) {
    std::vector<std::string> parts;
    if (finished > 0)
        parts.push_back(fmt::format("{} finished", finished));
    if (running > 0)
        parts.push_back(fmt::format("{} still running", running));
    if (waiting > 0)
        parts.push_back(fmt::format("{} waiting for a slot", waiting));
    if (parts.empty())
        return "No open jobs";
    return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace

TeamWaitReport build_team_wait_report(AppState& state, std::string_view session_id,
                                      const std::vector<std::string>& ids,
                                      const std::vector<CollectedJob>& collected) {
    std::vector<std::string> blocks;
    for (const CollectedJob& job : collected) {
        if (const auto* done = std::get_if<TeamJobDone>(&job.outcome))
            blocks.push_back(done->model_result);
        else {
            const TeamToolFailure& failure = std::get<TeamJobFailed>(job.outcome).failure;
            blocks.push_back(
                fmt::format("job {}: {}", job.job_id, team_failure_model_text(failure)));
        }
    }
    const std::vector<OpenJob> open = open_jobs(state, session_id, ids);
    std::vector<std::string> lines;
    std::size_t running = 0;
    std::size_t waiting = 0;
    for (const OpenJob& job : open) {
        std::string where;
        if (const auto* slot = std::get_if<TeamJobWaiting>(&job.state)) {
            ++waiting;
            where = "waiting for a slot on " + slot->server;
        } else {
            ++running;
            auto row = state.db.with([&](DatabaseLock& lock) {
                return storage::load_team_job(lock.connection(), job.job_id);
            });
            where = "still running on " + ((row && *row) ? (*row)->model_id : "a worker");
        }
        lines.push_back(fmt::format("job {}: {} (not failed) — call team_wait again to collect it",
                                    job.job_id, where));
    }
    for (const std::string& id : ids) {
        const bool is_open =
            std::ranges::any_of(open, [&](const OpenJob& job) { return job.job_id == id; });
        const bool was_collected = std::ranges::any_of(
            collected, [&](const CollectedJob& job) { return job.job_id == id; });
        if (is_open || was_collected)
            continue;
        auto row = state.db.with(
            [&](DatabaseLock& lock) { return storage::load_team_job(lock.connection(), id); });
        const bool discarded = row && *row && (*row)->session_id == session_id &&
                               (*row)->decision == storage::job_decision::kDiscarded;
        lines.push_back(
            discarded
                ? fmt::format("job {}: dropped by a Mode or access change (or a restart); do "
                              "that piece yourself",
                              id)
                : fmt::format("job {}: not open; it was already collected, or never started", id));
    }
    if (!lines.empty())
        blocks.push_back(fmt::format("{}", fmt::join(lines, "\n")));
    TeamWaitReport report;
    report.model_text = blocks.empty() ? std::string("No jobs are open.")
                                       : fmt::format("{}", fmt::join(blocks, "\n\n"));
    report.count_line = count_line(collected.size(), running, waiting);
    return report;
}

namespace {

TeamToolResult run_wait(ToolFinisher& finisher, const agent::WaitPayload& wait) {
    ReplyRequest& request = finisher.request;
    AppState& state = finisher.state;
    const std::string& session_id = request.context.session_id;
    const Deadline deadline = deadline_after(std::chrono::seconds(wait.time_limit_secs));
    std::shared_ptr<const TeamEngine> engine = engine_or_none(request);
    std::vector<CollectedJob> collected;
    {
        WorkersWaitGuard waiting = mark_waiting_on_workers(state, session_id);
        while (true) {
            Notifier::Ticket ticket = state.run_changed.ticket();
            const std::vector<OpenJob> open = open_jobs(state, session_id, wait.job_ids);
            const std::size_t finished = static_cast<std::size_t>(std::ranges::count_if(
                open, [](const OpenJob& job) { return !team_job_under_way(job.state); }));
            const bool keep_waiting =
                !open.empty() && finished < open.size() && (finished == 0 || !wait.job_ids.empty());
            if (!keep_waiting)
                break;
            const WakeReason woke =
                state.run_changed.wait(ticket, request.context.cancel, deadline);
            if (woke == WakeReason::cancelled)
                return finisher.cancelled();
            if (woke == WakeReason::timed_out)
                break;
        }
        if (engine && engine->collect) {
            JobFilter filter;
            if (!wait.job_ids.empty())
                filter = wait.job_ids;
            collected = engine->collect(state, session_id, filter);
        }
    }
    TeamWaitReport report = build_team_wait_report(state, session_id, wait.job_ids, collected);
    std::vector<std::string> delivered;
    for (const CollectedJob& job : collected)
        if (std::holds_alternative<TeamJobDone>(job.outcome))
            delivered.push_back(job.job_id);
    return finisher.done(std::move(report.count_line), std::move(report.model_text),
                         std::move(delivered));
}

// ---- team_review ----

// The access the chat's tool calls are planned with now: its stored access, read afresh and
// capped by the reply's own, under the stored approval mode.
Access current_access(ReplyRequest& request, AppState& state) {
    auto session = state.db.with([&](DatabaseLock& lock) {
        return storage::load_session(lock.connection(), request.context.session_id);
    });
    if (!session || !*session)
        return Access::None;
    return agent::planning_access(effective_access((*session)->access, request.context.access),
                                  (*session)->approval);
}

TeamToolResult run_review(ToolFinisher& finisher, const agent::ReviewPayload& review) {
    ReplyRequest& request = finisher.request;
    AppState& state = finisher.state;
    const std::string& id = review.job_id;
    auto loaded = state.db.with(
        [&](DatabaseLock& lock) { return storage::load_team_job(lock.connection(), id); });
    if (!loaded)
        return finisher.failed(TeamFailureCode::Failed, loaded.error().display());
    if (!*loaded || (*loaded)->session_id != request.context.session_id)
        return finisher.failed(TeamFailureCode::NotFound,
                               fmt::format("job {} is not one of this chat's jobs", id));
    const storage::TeamJob& job = **loaded;
    const std::string job_type(to_word(job.job_type));
    if (review.decision == agent::ReviewDecision::Accept && !job.direct && job.used)
        return finisher.done(
            fmt::format("Accepted {}'s {}", job.model_id, job_type),
            fmt::format("job {} is already accepted: applying it recorded that", id));

    std::shared_ptr<const TeamEngine> engine = engine_or_none(request);
    if (!engine || !engine->review || !engine->rework || !engine->explain_review_refusal)
        return finisher.failed(TeamFailureCode::Failed, "review decisions are not available");
    const ReviewDecision decision = review.decision;
    const bool running = state.team_runtime.with(
        [&](TeamRuntimeData& runtime) { return team_job_running(runtime, id); });
    std::optional<std::string> reason = engine->explain_review_refusal(job, decision);
    if (!reason && decision == ReviewDecision::Accept && !job.collected)
        reason = running ? "has a result you have not read; collect it with team_wait first"
                         : "was dropped before its result was read; start a new job if you still "
                           "need it";
    if (reason)
        return finisher.failed(TeamFailureCode::Refused, fmt::format("job {} {}", id, *reason));

    if (decision == ReviewDecision::Rework && !job.direct) {
        const std::string feedback = review.feedback.value_or("");
        auto tries =
            engine->rework(request.app, state,
                           leader_reply(request, current_access(request, state)), job, feedback);
        if (!tries)
            return finisher.failed(tries.error());
        std::string shown(take_chars(feedback, kFeedbackShown));
        if (shown.size() < feedback.size())
            shown += "…";
        return finisher.done(
            fmt::format("Sent back to {}: {}", job.model_id, shown),
            fmt::format("job {} sent back (try {} of 2); collect it with team_wait", id, *tries));
    }
    auto applied = engine->review(state, id, decision);
    if (!applied)
        return finisher.failed(applied.error());
    if (!job.direct && (decision == ReviewDecision::Accept || decision == ReviewDecision::Reject)) {
        state.team_runtime.with([&](TeamRuntimeData& runtime) { forget_team_job(runtime, id); });
        state.run_changed.notify_waiters();
    }
    emit_app_event(request.app, TeamChanged{});
    switch (decision) {
        case ReviewDecision::Accept:
            return finisher.done(fmt::format("Accepted {}'s {}", job.model_id, job_type),
                                 fmt::format("job {} accepted", id));
        case ReviewDecision::Reject:
            return finisher.done(fmt::format("Rejected {}'s {}", job.model_id, job_type),
                                 job.direct
                                     ? fmt::format("job {} rejected; repair its files yourself", id)
                                     : fmt::format("job {} rejected", id));
        case ReviewDecision::Rework:
            return finisher.done(fmt::format("Sent back to {}", job.model_id),
                                 fmt::format("job {} sent back", id));
        case ReviewDecision::TestsFailed:
            break;
    }
    return finisher.done(fmt::format("Tests failed after {}'s change", job.model_id),
                         "noted; fix the failure yourself");
}

}  // namespace

TeamToolResult run_leader_team_tool(ReplyRequest& request, AppState& state,
                                    const storage::ToolAction& action,
                                    const agent::PlannedAction& planned) {
    ToolFinisher finisher{request, state, action};
    if (const auto* delegate = std::get_if<agent::DelegatePayload>(&planned.payload))
        return run_delegate(finisher, delegate->job);
    if (const auto* wait = std::get_if<agent::WaitPayload>(&planned.payload))
        return run_wait(finisher, *wait);
    if (const auto* review = std::get_if<agent::ReviewPayload>(&planned.payload))
        return run_review(finisher, *review);
    return finisher.failed(TeamFailureCode::Failed, "not a team tool call");
}

}  // namespace praxle::desktop
