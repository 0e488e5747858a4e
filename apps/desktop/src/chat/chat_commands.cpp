// Deleting a chat, and the table entries of every chat command.
#include "chat/chat_commands.hpp"

#include <mutex>

#include "chat/chat_internal.hpp"
#include "core/app.hpp"
#include "core/events.hpp"
#include "core/run_registry.hpp"
#include "core/state.hpp"
#include "dispatch/command_args.hpp"
#include "dispatch/command_table.hpp"
#include "reply/team_jobs.hpp"

namespace praxle::desktop {
namespace {

CommandResult delete_session_command(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::string session_id = TRY(args.required<std::string>("sessionId"));
    auto deleted = delete_session(app, state, session_id);
    if (!deleted)
        return unexpected(command_failure(deleted.error()));
    return std::string("null");
}

}  // namespace

Expected<void, CommandError> delete_session(App& app, AppState& state,
                                            std::string_view session_id) {
    // Stopping is only asked for: the reply or compaction ends on its own thread.
    (void)cancel_session_run(state, session_id);
    if (settle_session_jobs(state, session_id, false))
        emit_app_event(app, TeamChanged{});

    storage::Result<void> deleted = state.db.with([&](storage::Connection& conn) {
        return storage::delete_session_record(conn, session_id);
    });
    if (!deleted)
        return unexpected(chat_storage_failure(deleted.error()));

    const std::string key(session_id);
    state.session_roots.remove(key);
    state.context_states.remove(key);
    state.pending_compactions.remove(key);
    state.token_rates.remove(key);
    return {};
}

void add_chat_commands(CommandTable& table) {
    add_session_commands(table);
    add_start_commands(table);
    add_reply_commands(table);
    add_message_commands(table);
    add_command(table, "delete_session", Runs::async, delete_session_command);
}

}  // namespace praxle::desktop
