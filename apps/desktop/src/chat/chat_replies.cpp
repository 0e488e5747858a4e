// Queueing a message into the reply that runs, and cancelling what runs in a chat.
#include "chat/chat_commands.hpp"
#include "chat/chat_internal.hpp"
#include "core/app.hpp"
#include "core/events.hpp"
#include "core/record_json.hpp"
#include "core/run_registry.hpp"
#include "core/state.hpp"
#include "dispatch/command_args.hpp"
#include "praxle/base/text.hpp"

namespace praxle::desktop {
namespace {

CommandResult queue_message_command(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::string session_id = TRY(args.required<std::string>("sessionId"));
    std::string content = TRY(args.required<std::string>("content"));
    auto queued = queue_message(app, state, session_id, content);
    if (!queued)
        return unexpected(command_failure(queued.error()));
    std::string out;
    serialize_chat_message(*queued, out);
    return out;
}

CommandResult cancel_generation(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::string session_id = TRY(args.required<std::string>("sessionId"));
    return std::string(cancel_session_run(state, session_id) ? "true" : "false");
}

}  // namespace

Expected<storage::ChatMessageRecord, CommandError> queue_message(App& app, AppState& state,
                                                                 std::string_view session_id,
                                                                 std::string_view content) {
    if (is_blank(content))
        return unexpected(type_a_message());
    std::optional<storage::Result<storage::ChatMessageRecord>> inserted;
    QueueOutcome outcome = queue_into_run(state, session_id, [&](storage::Database& db) {
        inserted =
            storage::insert_message(db.connection, session_id, ChatRole::User, content, false);
        return inserted->has_value();
    });
    switch (outcome) {
        case QueueOutcome::Refused:
            return unexpected(CommandError{ErrorCode::NotFound, "nothing is running in this chat"});
        case QueueOutcome::StoreFailed:
            return unexpected(chat_storage_failure(inserted->error()));
        case QueueOutcome::Stored:
            break;
    }
    emit_app_event(app, ChatMessageStarted{**inserted});
    return std::move(**inserted);
}

void add_reply_commands(CommandTable& table) {
    add_command(table, "queue_message", Runs::ordered, queue_message_command);
    add_command(table, "cancel_generation", Runs::ordered, cancel_generation);
}

}  // namespace praxle::desktop
