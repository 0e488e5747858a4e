// Starting a reply: the one way a user's text becomes a running reply in an existing chat.
#include <memory>
#include <mutex>

#include "chat/chat_commands.hpp"
#include "chat/chat_internal.hpp"
#include "context/chat_context.hpp"
#include "core/app.hpp"
#include "core/events.hpp"
#include "core/record_json.hpp"
#include "core/run_registry.hpp"
#include "core/state.hpp"
#include "dispatch/command_args.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/base/text.hpp"
#include "reply/agent_run.hpp"
#include "reply/reply_request.hpp"
#include "reply/team_jobs.hpp"

namespace praxle::desktop {
namespace {

CommandError refusal_of(RunRefusal refusal) {
    switch (refusal) {
        case RunRefusal::SessionRunning:
            return CommandError{ErrorCode::Busy, "a reply is still streaming in this chat"};
        case RunRefusal::WorkspaceBusy:
            break;
    }
    return CommandError{ErrorCode::Busy,
                        "another chat or task is changing this workspace; wait for it, or switch "
                        "this chat to Plan",
                        ErrorDetail::WorkspaceBusy};
}

// The reply of a chat that has a workspace may change its files when its access allows changes
// and its approval is not plan.
bool may_change_files(const storage::ChatSession& session) {
    return session.workspace_id &&
           (session.access == Access::Edit || session.access == Access::Agent) &&
           session.approval != Approval::Plan;
}

// The notice of jobs the message stops (before it, where the page places it as it arrives),
// both messages and the title of a new chat, in one transaction: a failure leaves none of them.
storage::Result<StartedReply> store_start(storage::Connection& conn,
                                          const storage::ChatSession& session,
                                          std::string_view content, std::size_t stopped_jobs) {
    return storage::in_transaction(conn, [&]() -> storage::Result<StartedReply> {
        StartedReply started;
        if (stopped_jobs > 0)
            started.notice = TRY(storage::insert_notice_message(
                conn, session.id, stopped_jobs_notice(JobsStopped::ByNewMessage, stopped_jobs)));
        started.user =
            TRY(storage::insert_message(conn, session.id, ChatRole::User, content, false));
        started.assistant =
            TRY(storage::insert_message(conn, session.id, ChatRole::Assistant, "", true));
        if (session.title == kNewChatTitle)
            TRY(storage::update_session_title(conn, session.id, title_from_message(content)));
        return started;
    });
}

CommandResult send_message(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::string session_id = TRY(args.required<std::string>("sessionId"));
    std::string content = TRY(args.required<std::string>("content"));
    auto started = start_generation(app, state, session_id, content);
    if (!started)
        return unexpected(command_failure(started.error()));
    std::string out;
    serialize_started_reply(*started, out);
    return out;
}

}  // namespace

std::string title_from_message(std::string_view content) {
    std::string_view line = content;
    std::size_t start = 0;
    while (start <= content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string_view::npos)
            end = content.size();
        std::string_view candidate = content.substr(start, end - start);
        if (!is_blank(candidate)) {
            line = candidate;
            break;
        }
        start = end + 1;
    }
    return clip_chars(trim_white_space(line), kTitleChars);
}

bool start_settles_team_jobs(std::string_view content) {
    return trim_white_space(content) != kContinueText;
}

void serialize_started_reply(const StartedReply& started, std::string& out) {
    json::ObjectWriter obj(out);
    serialize_chat_message(started.user, obj.key("user"));
    serialize_chat_message(started.assistant, obj.key("assistant"));
    obj.close();
}

Expected<StartedReply, CommandError> start_generation(App& app, AppState& state,
                                                      std::string_view session_id,
                                                      std::string_view content) {
    std::string_view trimmed = trim_white_space(content);
    if (trimmed.empty())
        return unexpected(type_a_message());

    storage::Result<std::optional<storage::ChatSession>> loaded = state.db.with(
        [&](storage::Connection& conn) { return storage::load_session(conn, session_id); });
    if (!loaded)
        return unexpected(chat_storage_failure(loaded.error()));
    if (!*loaded)
        return unexpected(chat_not_found());
    const storage::ChatSession session = std::move(**loaded);
    if (!session.provider_id) {
        return unexpected(CommandError{ErrorCode::InvalidInput,
                                       "this chat's provider was deleted; pick another model"});
    }

    RunInput claim;
    claim.provider_id = *session.provider_id;
    claim.workspace_id = session.workspace_id;
    claim.may_change_files = may_change_files(session);
    auto handles = register_run(state, session.id, std::move(claim));
    if (!handles)
        return unexpected(refusal_of(handles.error()));

    const bool settles = start_settles_team_jobs(content);
    const std::size_t stopped_jobs = settles ? team_jobs_under_way(state, session.id) : 0;
    storage::Result<StartedReply> stored = state.db.with([&](storage::Connection& conn) {
        return store_start(conn, session, content, stopped_jobs);
    });
    if (!stored) {
        (void)unregister_run(state, session.id);
        return unexpected(chat_storage_failure(stored.error()));
    }

    if (stored->notice)
        emit_app_event(app, ChatFinished{*stored->notice});
    emit_app_event(app, ChatMessageStarted{stored->user});
    emit_app_event(app, ChatMessageStarted{stored->assistant});
    if (settles && settle_session_jobs(state, session.id, false))
        emit_app_event(app, TeamChanged{});

    auto request = std::make_unique<ReplyRequest>(
        app, build_chat_context(state, session, *session.provider_id, handles->cancel_token));
    request->assistant_message_id = stored->assistant.id;
    request->pause = handles->pause_flag;
    bool spawned = app.executor().spawn(
        [request = std::move(request)]() mutable { (void)run_reply(*request); });
    // Only an executor that is shutting down refuses; the claim must not outlive the reply.
    if (!spawned)
        (void)unregister_run(state, session.id);
    return std::move(*stored);
}

void add_start_commands(CommandTable& table) {
    add_command(table, "send_message", Runs::ordered, send_message);
}

}  // namespace praxle::desktop
