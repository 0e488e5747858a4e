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
#include "core/storage_log.hpp"
#include "core/team_runtime_ops.hpp"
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
        state.db.with([&](DatabaseLock& lock) -> storage::Result<std::vector<storage::TeamJob>> {
            return storage::load_unreported_team_jobs(lock.connection(), session_id);
        });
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
    log_unstored("reported team jobs", storage::mark_team_jobs_reported(conn, note.job_ids));
}

// Whether the chat's team jobs changed anything; a failed query counts as no change.
bool team_changed_anything(AppState& state, std::string_view session_id) {
    storage::Result<bool> changed = state.db.with([&](DatabaseLock& lock) -> storage::Result<bool> {
        return storage::has_team_job_changes(lock.connection(), session_id);
    });
    return changed && *changed;
}

enum class SaveResult { Saved, Gone, Failed };

// Writes the step's final text and status, then drops its live copy and announces the message
// as written, without reading its text back.
SaveResult save_step_message(ReplyRequest& request, AppState& state, std::string_view message_id,
                             std::string content, std::string reasoning, MessageStatus status,
                             std::optional<std::string> error, ReplyTurnState& turn) {
    const std::optional<providers::TokenCounts> counts = std::exchange(turn.token_counts, {});
    const auto prompt = counts ? counts->prompt_tokens : std::nullopt;
    const auto completion = counts ? counts->completion_tokens : std::nullopt;
    storage::Result<std::optional<storage::ChatMessageRecord>> saved = [&] {
        DatabaseLock lock = state.db.lock();
        return storage::finish_message(lock.connection(), message_id, std::move(content),
                                       std::move(reasoning), status, std::move(error), prompt,
                                       completion);
    }();
    // Listings take the live-reply lock before the database lock: the live copy goes only after
    // the row holds the final text.
    drop_live_reply(state, message_id);
    if (!saved)
        return SaveResult::Failed;
    if (!*saved)
        return SaveResult::Gone;
    emit_app_event(request.app, ChatFinished{std::move(**saved)});
    return SaveResult::Saved;
}

// Stores a notice that ends the reply with `kind`; a notice that cannot be stored fails it.
ReplyOutcome end_with_notice(ReplyRequest& request, AppState& state, std::string_view text,
                             Kind kind) {
    if (!add_notice_message(request, state, text))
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

// Settles the chat's jobs at the end of its reply; those still under way are named in a notice.
bool settle_at_reply_end(ReplyRequest& request, AppState& state) {
    const std::string& session_id = request.context.session_id;
    const std::size_t under_way = team_jobs_under_way(state, session_id);
    if (!settle_session_jobs(state, session_id, false))
        return false;
    if (under_way > 0)
        (void)add_notice_message(request, state,
                                 stopped_jobs_notice(JobsStopped::AtReplyEnd, under_way));
    return true;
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

// Watches for a model that makes the same calls and gets the same results step after step. A
// step without tool calls, or one that waits for the team, starts the count again.
class RepeatGuard {
  public:
    struct Verdict {
        std::uint32_t repeats = 0;  // identical steps in a row, this one included
        bool ends_reply = false;
        bool remind = false;  // the model is told it repeats itself
    };

    // Counts the step whose stored results are `signature` (empty for a step without calls).
    Verdict observe(std::vector<storage::ToolReplay> signature) {
        const bool waits_for_team =
            std::ranges::any_of(signature, [](const auto& row) { return row.tool == "team_wait"; });
        if (signature.empty() || waits_for_team) {
            previous_.reset();
            count_ = 0;
            return {};
        }
        count_ = previous_ && same_signature(signature, *previous_) ? count_ + 1 : 1;
        const bool runs_commands = std::ranges::any_of(
            signature, [](const auto& row) { return row.tool == "run_command"; });
        previous_ = std::move(signature);
        const std::uint32_t limit = runs_commands ? kRepeatLimitWithCommands : kRepeatLimit;
        return {.repeats = count_,
                .ends_reply = count_ >= limit,
                .remind = count_ < limit && count_ == kRepeatNudgeAt};
    }

  private:
    std::optional<std::vector<storage::ToolReplay>> previous_;
    std::uint32_t count_ = 0;
};

// What one pass of the step loop carries from step to step.
struct StepLoop {
    std::uint32_t step_count = 0;
    std::uint32_t empty_answers = 0;
    std::uint32_t team_reminders = 0;
    RepeatGuard repeats;
    std::optional<std::string> nudge;  // rides with the next model request only
};

// One step: its streaming message, what the turn streamed into it and what the turn asked for.
struct Step {
    std::string message_id;
    std::string content;  // moved into the saved message
    std::string reasoning;
    bool blank = false;  // the content was white space only
    TurnOutcome turn;
    bool had_tool_calls = false;
};

ReplyOutcome ended(Kind kind) {
    return {kind, {}, false};
}

bool pause_asked(const ReplyRequest& request) {
    return request.pause && request.pause->load();
}

// Sends the step's model turn and saves its message with the status the turn ended in. Ends the
// reply when the turn was cancelled or failed, or when its answer could not be saved.
std::optional<ReplyOutcome> take_turn(ReplyRun& run, StepLoop& loop, Step& step) {
    ReplyRequest& request = run.request;
    const TurnInputs inputs{.nudge = std::exchange(loop.nudge, std::nullopt),
                            .message_id = step.message_id,
                            .pending_note = run.note ? &run.note->text : nullptr};
    auto turn = run_model_turn(request, run.state, inputs, run.turn, step.content, step.reasoning);
    if (turn && run.note && !run.note->reported.exchange(true))
        mark_note_reported(run.state, *run.note);

    const bool cancelled = !turn && turn.error().cancelled();
    MessageStatus status = MessageStatus::Complete;
    std::optional<std::string> error;
    if (cancelled) {
        status = MessageStatus::Cancelled;
    } else if (!turn) {
        status = MessageStatus::Error;
        error = turn.error().error.message;
    }
    // A task whose connection failed before anything changed is retried by the task runner.
    const bool retryable = !turn && turn.error().lost_connection() && !run.changed_anything &&
                           !team_changed_anything(run.state, request.context.session_id);

    step.blank = trim_white_space(step.content).empty();
    const SaveResult saved =
        save_step_message(request, run.state, step.message_id, std::move(step.content),
                          std::move(step.reasoning), status, std::move(error), run.turn);
    save_turn_learnings(request, run.state, run.turn);
    if (cancelled)
        return ended(Kind::Cancelled);
    if (!turn) {
        if (retryable && pause_asked(request))
            return ended(Kind::Paused);
        return failed(turn.error().error.message, retryable);
    }
    // The answer must not be lost without a word.
    if (saved == SaveResult::Failed)
        return could_not_save();
    step.turn = std::move(*turn);
    return std::nullopt;
}

// An answer ends the reply, unless a queued message, open team work (reminded of at most
// kTeamReminders times) or a first empty answer asks for another step.
std::optional<ReplyOutcome> after_answer(ReplyRun& run, StepLoop& loop, const Step& step) {
    AppState& state = run.state;
    const std::string& session_id = run.request.context.session_id;
    const bool empty = step.blank;
    if (!empty)
        loop.empty_answers = 0;
    if (run_has_queued_message(state, session_id))
        return std::nullopt;
    auto open = open_team_work(state, session_id);
    if (open.empty()) {
        if (!empty)
            return ended(Kind::Completed);
        if (loop.empty_answers >= 1)
            return end_with_notice(run.request, state, kEmptyReplyNotice, Kind::EmptyReply);
        loop.empty_answers = 1;
        return std::nullopt;
    }
    if (loop.team_reminders >= kTeamReminders) {
        if (settle_at_reply_end(run.request, state))
            emit_app_event(run.request.app, TeamChanged{});
        return ended(Kind::Completed);
    }
    ++loop.team_reminders;
    loop.nudge = team_reminder(state, open);
    return std::nullopt;
}

// Runs the turn's tool calls one at a time, in the model's order; a cancelled call ends the reply.
std::optional<ReplyOutcome> run_step_tool_calls(ReplyRun& run, StepLoop& loop, Step& step) {
    loop.empty_answers = 0;
    step.had_tool_calls = true;
    for (const auto& call : step.turn.tool_calls) {
        ToolCallResult result = run_tool_calls(run.request, run.state, step.message_id, call);
        if (result.cancelled)
            return ended(Kind::Cancelled);
        if (result.changed)
            run.changed_anything = true;
    }
    return std::nullopt;
}

// What the turn's answer decides: an answer cut off by the output limit ends the reply with the
// notice that fits how full the context is; an answer and tool calls have their own passes.
std::optional<ReplyOutcome> after_turn(ReplyRun& run, StepLoop& loop, Step& step) {
    switch (step.turn.kind) {
        case TurnOutcome::Kind::OutputLimit: {
            auto context = cached_context_state(run.state, run.request.context.session_id);
            const bool room_left =
                context && context->limit &&
                std::uint64_t{context->used} * 100 < std::uint64_t{*context->limit} * 75;
            return end_with_notice(run.request, run.state,
                                   room_left ? kOutputLimitNotice : kOutOfContextNotice,
                                   Kind::CutOff);
        }
        case TurnOutcome::Kind::Answered:
            return after_answer(run, loop, step);
        case TurnOutcome::Kind::ToolCalls:
            return run_step_tool_calls(run, loop, step);
    }
    return std::nullopt;
}

// Ends the reply after the model made the same calls with the same results too often; reminds
// the model at kRepeatNudgeAt.
std::optional<ReplyOutcome> guard_repeats(ReplyRun& run, StepLoop& loop, const Step& step) {
    std::vector<storage::ToolReplay> signature;
    if (step.had_tool_calls)
        signature = step_signature(run.state, step.message_id);
    const RepeatGuard::Verdict verdict = loop.repeats.observe(std::move(signature));
    if (verdict.ends_reply) {
        return end_with_notice(
            run.request, run.state,
            fmt::format("Stopped after {} steps: the model made the same call {} times and got "
                        "the same result each time.",
                        loop.step_count, verdict.repeats),
            Kind::RepeatedCall);
    }
    if (verdict.remind) {
        loop.nudge = fmt::format(
            "You have made the same call {} times and got the same result each time. Repeating "
            "it will not change that. Do something different, or stop and tell the user what is "
            "blocking you.",
            verdict.repeats);
    }
    return std::nullopt;
}

// Ends the reply at the step limit of Settings, or at the safeguard of a task without one.
std::optional<ReplyOutcome> stop_at_step_limit(ReplyRun& run, const StepLoop& loop) {
    auto limit = step_limit(run.state, run.request.task_id.has_value());
    if (!limit || loop.step_count < limit->steps)
        return std::nullopt;
    return end_with_notice(
        run.request, run.state,
        limit->from_settings
            ? fmt::format("Stopped after {} steps, the limit set in Settings.", loop.step_count)
            : fmt::format("Stopped after {} steps, Praxle's safeguard for a task nobody is "
                          "watching. Resume it to go on.",
                          loop.step_count),
        Kind::StepLimit);
}

// The end of a step that did not end the reply: a stop or pause asked for meanwhile, the
// repeated-call guard and the step limit.
std::optional<ReplyOutcome> end_of_step(ReplyRun& run, StepLoop& loop, const Step& step) {
    if (run.request.context.cancel.is_cancelled())
        return ended(Kind::Cancelled);
    if (pause_asked(run.request))
        return ended(Kind::Paused);
    ++loop.step_count;
    if (auto end = guard_repeats(run, loop, step))
        return end;
    return stop_at_step_limit(run, loop);
}

// One pass of the step loop, from a fresh state, starting with `message_id`.
ReplyOutcome run_steps(ReplyRun& run, std::string message_id) {
    StepLoop loop;
    while (true) {
        Step step;
        step.message_id = std::move(message_id);
        if (auto end = take_turn(run, loop, step))
            return *end;
        if (auto end = after_turn(run, loop, step))
            return *end;
        if (auto end = end_of_step(run, loop, step))
            return *end;
        auto next = start_next_reply_message(run.request, run.state);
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
    if (outcome.kind != Kind::Paused && settle_at_reply_end(request, state))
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

std::size_t team_jobs_under_way(AppState& state, std::string_view session_id) {
    return state.team_runtime.with([&](const TeamRuntimeData& runtime) {
        std::size_t count = 0;
        for (const TeamJobEntry& entry : session_team_jobs(runtime, session_id))
            if (team_job_under_way(entry.state))
                ++count;
        return count;
    });
}

std::string stopped_jobs_notice(JobsStopped when, std::size_t count) {
    const std::string_view cause =
        when == JobsStopped::ByNewMessage ? "Sending a new message" : "The end of the reply";
    if (count == 1)
        return fmt::format(
            "{} stopped 1 worker job that was still running. Its result won't reach the leader; "
            "ask again if you still need that work.",
            cause);
    return fmt::format(
        "{} stopped {} worker jobs that were still running. Their results won't reach the "
        "leader; ask again if you still need that work.",
        cause, count);
}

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
