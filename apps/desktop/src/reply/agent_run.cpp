#include "reply/agent_run.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "context/compaction.hpp"
#include "core/app.hpp"
#include "core/events.hpp"
#include "core/run_registry.hpp"
#include "core/session_caches.hpp"
#include "core/state.hpp"
#include "praxle/base/text.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/storage/settings.hpp"
#include "praxle/storage/task.hpp"
#include "praxle/storage/team.hpp"
#include "praxle/storage/tool_action.hpp"
#include "reply/live_reply.hpp"
#include "reply/model_turn.hpp"
#include "reply/reply_messages.hpp"
#include "reply/reply_request.hpp"
#include "reply/team_jobs.hpp"
#include "reply/tool_calls.hpp"

namespace praxle::desktop {
namespace {

using Kind = ReplyOutcome::Kind;

constexpr std::string_view kOutputLimitNotice =
    "The reply was cut off by the server's output limit, with room left in the context. Any tool "
    "call in it was not run. Raise max_tokens, n_predict or num_predict on the server, or ask for "
    "a smaller step: a large file written in one call will be cut off the same way again.";
constexpr std::string_view kOutOfContextNotice =
    "The reply was cut off before it finished, most likely because the model ran out of context. "
    "Any tool call in it was not run. Send a message to carry on.";
constexpr std::string_view kEmptyReplyNotice =
    "The model returned nothing. Send a message to try again, or switch to another model.";
constexpr std::string_view kQueuedNotReadCancelled =
    "The message you sent during this reply was not read, because the reply was stopped. The "
    "model will see it with your next message.";
constexpr std::string_view kQueuedNotReadPaused =
    "The message you sent during this reply has not been read yet: the task paused. The model "
    "will see it when the task resumes.";
constexpr std::string_view kQueuedNotReadFailed =
    "The message you sent during this reply was not answered, because the reply failed. The model "
    "will see it with your next message.";

// Steps without a limit in Settings: a task stops here, a chat runs on.
constexpr std::uint32_t kTaskStepSafeguard = 200;
constexpr std::uint32_t kMinStepLimit = 5;
constexpr std::uint32_t kMaxStepLimit = 200;
// Identical steps in a row that end the reply, and the count at which the model is reminded.
constexpr std::uint32_t kRepeatLimit = 6;
constexpr std::uint32_t kRepeatLimitWithCommands = 15;
constexpr std::uint32_t kRepeatNudgeAt = 3;
constexpr std::uint32_t kTeamReminders = 2;
// A task whose connection failed before anything changed is retried; its queued message is only
// mentioned from this attempt on.
constexpr std::uint32_t kNoticeFromAttempt = 3;

constexpr std::string_view kConnectionFailures[] = {
    "could not reach the server",
    "the server did not respond in time",
    "the connection to the server was lost",
};

ReplyOutcome failed(std::string message, bool connection_failed_before_change = false) {
    return {Kind::Failed, std::move(message), connection_failed_before_change};
}

ReplyOutcome could_not_save() {
    return failed(std::string(kCouldNotSaveReply));
}

// The chat's direct team jobs whose changes nobody reviewed, named for every turn of this reply.
struct UnreviewedNote {
    std::vector<std::string> job_ids;
    std::string text;
    std::atomic<bool> reported{false};
};

std::unique_ptr<UnreviewedNote> load_unreviewed_note(AppState& state, std::string_view session_id) {
    storage::Result<std::vector<storage::TeamJob>> jobs =
        [&]() -> storage::Result<std::vector<storage::TeamJob>> {
        DatabaseLock lock = state.db.lock();
        return storage::load_unreported_team_jobs(lock.connection(), session_id);
    }();
    if (!jobs || jobs->empty())
        return nullptr;
    auto note = std::make_unique<UnreviewedNote>();
    std::string lines;
    for (const auto& job : *jobs) {
        if (!lines.empty())
            lines += '\n';
        lines += fmt::format("- job {} ({}): {}", job.id, job.model_id,
                             fmt::join(job.changed_files, ", "));
        note->job_ids.push_back(job.id);
    }
    note->text =
        "Workers changed these files directly in an earlier reply, and the changes were never "
        "reviewed. They are already in the project:\n" +
        lines +
        "\nRead the files and check them before you build on them; fix what is wrong yourself.";
    return note;
}

void mark_note_reported(AppState& state, const UnreviewedNote& note) {
    DatabaseLock lock = state.db.lock();
    storage::Connection& conn = lock.connection();
    (void)storage::mark_team_jobs_reported(conn, note.job_ids);
}

bool connection_failed_before_change(AppState& state, std::string_view session_id,
                                     std::string_view message) {
    if (!std::ranges::any_of(kConnectionFailures,
                             [&](std::string_view text) { return message.starts_with(text); }))
        return false;
    storage::Result<bool> changed = [&]() -> storage::Result<bool> {
        DatabaseLock lock = state.db.lock();
        return storage::has_team_job_changes(lock.connection(), session_id);
    }();
    // A failed query counts as no change.
    return !changed || !*changed;
}

enum class SaveResult { Saved, Gone, Failed };

// Writes the step's final text and status, then drops its live copy and announces it.
SaveResult save_step_message(ReplyRequest& request, AppState& state, std::string_view message_id,
                             const std::string& content, const std::string& reasoning,
                             MessageStatus status, const std::optional<std::string>& error,
                             ReplyTurnState& turn) {
    const std::optional<providers::TokenCounts> counts = std::exchange(turn.token_counts, {});
    const auto prompt = counts ? counts->prompt_tokens : std::nullopt;
    const auto completion = counts ? counts->completion_tokens : std::nullopt;
    SaveResult result = SaveResult::Saved;
    std::optional<storage::ChatMessageRecord> saved;
    {
        DatabaseLock lock = state.db.lock();
        storage::Connection& conn = lock.connection();
        auto updated = storage::finish_message(conn, message_id, content, reasoning, status, error,
                                               prompt, completion);
        if (!updated) {
            result = SaveResult::Failed;
        } else if (auto reread = storage::load_message(conn, message_id); reread && *reread) {
            saved = std::move(**reread);
        } else {
            result = SaveResult::Gone;
        }
    }
    // Listings take the live-reply lock before the database lock: the live copy goes only after
    // the row holds the final text.
    drop_live_reply(state, message_id);
    if (saved)
        emit_app_event(request.app, ChatFinished{std::move(*saved)});
    return result;
}

// Stores a notice that ends the reply with `kind`; a notice that cannot be stored fails it.
ReplyOutcome end_with_notice(ReplyRequest& request, AppState& state, std::string_view text,
                             Kind kind) {
    if (add_notice_message(request, state, text))
        return could_not_save();
    return {kind, {}, false};
}

// The step's stored results, in row order; equal when tool, arguments and result match row by row.
std::vector<storage::ToolReplay> step_signature(AppState& state, std::string_view message_id) {
    DatabaseLock lock = state.db.lock();
    auto rows = storage::load_message_tool_replay(lock.connection(), message_id);
    return rows ? std::move(*rows) : std::vector<storage::ToolReplay>{};
}

bool same_signature(const std::vector<storage::ToolReplay>& a,
                    const std::vector<storage::ToolReplay>& b) {
    return std::ranges::equal(a, b, [](const auto& x, const auto& y) {
        return x.tool == y.tool && x.arguments == y.arguments && x.model_result == y.model_result;
    });
}

bool is_changing_job_type(JobType type) {
    return type == JobType::WriteDocstrings || type == JobType::WriteUnitTest ||
           type == JobType::MechanicalEdit || type == JobType::CodeTask;
}

std::vector<std::string> open_team_work(AppState& state, std::string_view session_id) {
    std::vector<std::string> ids = session_team_jobs(state, session_id);
    {
        DatabaseLock lock = state.db.lock();
        if (auto open = storage::load_open_team_jobs(lock.connection(), session_id)) {
            for (const auto& job : *open) {
                if (is_changing_job_type(job.job_type))
                    ids.push_back(job.id);
            }
        }
    }
    std::ranges::sort(ids);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

std::string team_reminder(AppState& state, const std::vector<std::string>& ids) {
    bool any_direct = false;
    for (const auto& id : ids) {
        DatabaseLock lock = state.db.lock();
        auto job = storage::load_team_job(lock.connection(), id);
        if (job && *job && (*job)->direct)
            any_direct = true;
    }
    return fmt::format(
        "You still have jobs {} open. Collect them with team_wait and accept ({}) or team_review "
        "reject them before you finish.",
        fmt::join(ids, ", "),
        any_direct ? "edit_file/write_file with from_job, or team_review accept a direct job"
                   : "edit_file/write_file with from_job");
}

struct StepLimit {
    std::uint32_t steps = 0;
    bool from_settings = false;  // else the safeguard of a task nobody watches
};

// Read at every step, so a change in Settings applies to a running reply.
std::optional<StepLimit> step_limit(AppState& state, bool is_task) {
    std::uint32_t max_steps = 0;
    {
        DatabaseLock lock = state.db.lock();
        if (auto settings = storage::load_settings(lock.connection()))
            max_steps = settings->agent_max_steps;
    }
    if (max_steps > 0)
        return StepLimit{std::min(std::max(max_steps, kMinStepLimit), kMaxStepLimit), true};
    if (is_task)
        return StepLimit{kTaskStepSafeguard, false};
    return std::nullopt;
}

// What lives for the whole reply, across the passes of the step loop.
struct ReplyRun {
    ReplyRequest& request;
    AppState& state;
    std::unique_ptr<UnreviewedNote> note;
    bool changed_anything = false;
    ReplyTurnState turn;
};

// One pass of the step loop, from a fresh state, starting with `message_id`.
ReplyOutcome run_steps(ReplyRun& run, std::string message_id) {
    ReplyRequest& request = run.request;
    AppState& state = run.state;
    const std::string& session_id = request.context.session_id;
    const CancellationToken& token = request.context.cancel;

    std::uint32_t step_count = 0;
    std::uint32_t empty_answers = 0;
    std::uint32_t team_reminders = 0;
    std::optional<std::vector<storage::ToolReplay>> previous_signature;
    std::uint32_t repeat_count = 0;
    std::optional<std::string> nudge;
    std::string content;
    std::string reasoning;

    while (true) {
        content.clear();
        reasoning.clear();
        TurnInputs inputs;
        inputs.nudge = std::exchange(nudge, std::nullopt);
        inputs.message_id = message_id;
        inputs.pending_note = run.note ? &run.note->text : nullptr;
        auto turn = run_model_turn(request, state, inputs, run.turn, content, reasoning);

        const bool cancelled = turn ? turn->kind == TurnOutcome::Kind::Cancelled
                                    : turn.error().code == ErrorCode::Cancelled;
        if (turn && !cancelled && run.note && !run.note->reported.exchange(true))
            mark_note_reported(state, *run.note);

        MessageStatus status = MessageStatus::Complete;
        std::optional<std::string> error;
        if (cancelled) {
            status = MessageStatus::Cancelled;
        } else if (!turn) {
            status = MessageStatus::Error;
            error = turn.error().message;
        }
        bool cfbc = false;
        if (!turn && turn.error().code == ErrorCode::Provider && !run.changed_anything)
            cfbc = connection_failed_before_change(state, session_id, turn.error().message);

        const SaveResult saved = save_step_message(request, state, message_id, content, reasoning,
                                                   status, error, run.turn);

        if (cancelled)
            return {Kind::Cancelled, {}, false};
        if (!turn) {
            if (cfbc && request.pause && request.pause->load())
                return {Kind::Paused, {}, false};
            return failed(turn.error().message, cfbc);
        }
        // The answer must not be lost without a word.
        if (saved == SaveResult::Failed)
            return could_not_save();

        bool had_tool_calls = false;
        switch (turn->kind) {
            case TurnOutcome::Kind::Cancelled:
                return {Kind::Cancelled, {}, false};
            case TurnOutcome::Kind::OutputLimit: {
                auto context = cached_context_state(state, session_id);
                const bool room_left =
                    context && context->limit &&
                    std::uint64_t{context->used} * 100 < std::uint64_t{*context->limit} * 75;
                return end_with_notice(request, state,
                                       room_left ? kOutputLimitNotice : kOutOfContextNotice,
                                       Kind::CutOff);
            }
            case TurnOutcome::Kind::Answered: {
                const bool empty = trim_white_space(content).empty();
                if (!empty)
                    empty_answers = 0;
                if (run_has_queued_message(state, session_id))
                    break;
                auto open = open_team_work(state, session_id);
                if (open.empty()) {
                    if (!empty)
                        return {Kind::Completed, {}, false};
                    if (empty_answers >= 1)
                        return end_with_notice(request, state, kEmptyReplyNotice, Kind::EmptyReply);
                    empty_answers = 1;
                    break;
                }
                if (team_reminders >= kTeamReminders) {
                    if (settle_session_jobs(state, session_id, false))
                        emit_app_event(request.app, TeamChanged{});
                    return {Kind::Completed, {}, false};
                }
                ++team_reminders;
                nudge = team_reminder(state, open);
                break;
            }
            case TurnOutcome::Kind::ToolCalls:
                empty_answers = 0;
                had_tool_calls = true;
                for (const auto& call : turn->tool_calls) {
                    ToolCallResult result = run_tool_calls(request, state, message_id, call);
                    if (result.cancelled)
                        return {Kind::Cancelled, {}, false};
                    if (result.changed)
                        run.changed_anything = true;
                }
                break;
        }

        // End of the step.
        if (token.is_cancelled())
            return {Kind::Cancelled, {}, false};
        if (request.pause && request.pause->load())
            return {Kind::Paused, {}, false};
        ++step_count;

        std::vector<storage::ToolReplay> signature;
        if (had_tool_calls)
            signature = step_signature(state, message_id);
        const bool waits_for_team =
            std::ranges::any_of(signature, [](const auto& row) { return row.tool == "team_wait"; });
        if (signature.empty() || waits_for_team) {
            previous_signature.reset();
            repeat_count = 0;
        } else {
            repeat_count = previous_signature && same_signature(signature, *previous_signature)
                               ? repeat_count + 1
                               : 1;
            const bool runs_commands = std::ranges::any_of(
                signature, [](const auto& row) { return row.tool == "run_command"; });
            previous_signature = std::move(signature);
            const std::uint32_t threshold = runs_commands ? kRepeatLimitWithCommands : kRepeatLimit;
            if (repeat_count >= threshold) {
                return end_with_notice(
                    request, state,
                    fmt::format("Stopped after {} steps: the model made the same call {} times and "
                                "got the same result each time.",
                                step_count, repeat_count),
                    Kind::RepeatedCall);
            }
            if (repeat_count == kRepeatNudgeAt) {
                nudge = fmt::format(
                    "You have made the same call {} times and got the same result each time. "
                    "Repeating it will not change that. Do something different, or stop and tell "
                    "the user what is blocking you.",
                    repeat_count);
            }
        }

        if (auto limit = step_limit(state, request.task_id.has_value());
            limit && step_count >= limit->steps) {
            return end_with_notice(
                request, state,
                limit->from_settings
                    ? fmt::format("Stopped after {} steps, the limit set in Settings.", step_count)
                    : fmt::format("Stopped after {} steps, Praxle's safeguard for a task nobody is "
                                  "watching. Resume it to go on.",
                                  step_count),
                Kind::StepLimit);
        }

        auto next = start_next_reply_message(request, state);
        if (!next)
            return could_not_save();
        message_id = std::move(*next);
    }
}

bool stopped_outcome(Kind kind) {
    return kind == Kind::Cancelled || kind == Kind::Paused || kind == Kind::Failed;
}

// The end of a reply that stopped: closing, settling, the queued-message notice, unregistering.
ReplyOutcome close_stopped_reply(ReplyRun& run, ReplyOutcome outcome) {
    ReplyRequest& request = run.request;
    AppState& state = run.state;
    const std::string& session_id = request.context.session_id;
    mark_run_closing(state, session_id);
    if (outcome.kind != Kind::Paused && settle_session_jobs(state, session_id, false))
        emit_app_event(request.app, TeamChanged{});
    if (run_has_queued_message(state, session_id)) {
        std::optional<std::string_view> notice;
        switch (outcome.kind) {
            case Kind::Cancelled:
                notice = kQueuedNotReadCancelled;
                break;
            case Kind::Paused:
                notice = kQueuedNotReadPaused;
                break;
            default:
                notice = kQueuedNotReadFailed;
                if (outcome.connection_failed_before_change && request.task_id) {
                    // The task runner retries such a task; only a later attempt mentions the
                    // message.
                    DatabaseLock lock = state.db.lock();
                    auto task = storage::load_task(lock.connection(), *request.task_id);
                    if (!task || !*task || (*task)->attempt < kNoticeFromAttempt)
                        notice.reset();
                }
                break;
        }
        if (notice)
            (void)add_notice_message(request, state, *notice);
    }
    if (unregister_run(state, session_id))
        start_auto_compaction(request.app, state, session_id, outcome.kind == Kind::Cancelled);
    return outcome;
}

}  // namespace

ReplyOutcome run_reply(ReplyRequest& request) {
    std::shared_ptr<AppState> shared = request.app.state<AppState>();
    PRAXLE_ASSERT(shared != nullptr, "a reply started before the shared state was registered");
    ReplyRun run{
        request, *shared, load_unreviewed_note(*shared, request.context.session_id), false, {}};
    const std::string& session_id = request.context.session_id;

    std::string message_id = request.assistant_message_id;
    while (true) {
        ReplyOutcome outcome = run_steps(run, message_id);
        if (stopped_outcome(outcome.kind))
            return close_stopped_reply(run, std::move(outcome));
        // The queued-message check and the removal of the run happen in one registry-lock hold,
        // so a message queued now either continues this reply or is refused.
        CloseOutcome close = close_run_unless_queued(run.state, session_id);
        if (!close.go_on) {
            if (close.compaction_pending)
                start_auto_compaction(request.app, run.state, session_id,
                                      outcome.kind == Kind::Cancelled);
            return outcome;
        }
        auto next = start_next_reply_message(request, run.state);
        if (!next) {
            ReplyOutcome lost = could_not_save();
            if (unregister_run(run.state, session_id))
                start_auto_compaction(request.app, run.state, session_id, false);
            return lost;
        }
        request.assistant_message_id = *next;
        message_id = std::move(*next);
    }
}

}  // namespace praxle::desktop
