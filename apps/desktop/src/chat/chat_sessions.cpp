// The chat list and the commands that create a chat and change its model, title and settings.
// Each command holds the database mutex for its lookups and its one write, so a check and the
// write it guards cannot be separated by another writer. Changes of access and approval then
// settle the chat's team jobs, with no lock held.
#include <mutex>

#include "chat/chat_commands.hpp"
#include "chat/chat_internal.hpp"
#include "core/app.hpp"
#include "core/events.hpp"
#include "core/record_json.hpp"
#include "core/state.hpp"
#include "dispatch/command_args.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/base/text.hpp"
#include "praxle/storage/provider.hpp"
#include "reply/team_jobs.hpp"

namespace praxle::desktop {
namespace {

using SessionUpdate = storage::Result<std::optional<storage::ChatSession>>;

CommandResult session_result(const Expected<storage::ChatSession, CommandError>& session) {
    if (!session)
        return unexpected(command_failure(session.error()));
    std::string out;
    serialize_chat_session(*session, out);
    return out;
}

// An update's outcome: the chat as it now stands, "chat not found", or the storage failure.
Expected<storage::ChatSession, CommandError> updated_session(SessionUpdate updated) {
    if (!updated)
        return unexpected(chat_storage_failure(updated.error()));
    if (!*updated)
        return unexpected(chat_not_found());
    return std::move(**updated);
}

template <typename Update>
Expected<storage::ChatSession, CommandError> update_under_lock(AppState& state, Update update) {
    DatabaseLock lock = state.db.lock();
    return updated_session(update(lock.connection()));
}

// After a change of access or approval: the chat's team jobs as its settings now allow.
void settle_after_change(App& app, AppState& state, const storage::ChatSession& session) {
    std::optional<bool> changing_only = settling_for(session.access, session.approval);
    if (changing_only && settle_session_jobs(state, session.id, *changing_only))
        emit_app_event(app, TeamChanged{});
}

CommandResult list_sessions(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::optional<std::string> workspace_id = TRY(args.optional<std::string>("workspaceId"));
    storage::Result<std::vector<storage::ChatSession>> sessions = state.db.with(
        [&](storage::Connection& conn) { return storage::load_sessions(conn, workspace_id); });
    if (!sessions)
        return unexpected(command_failure(chat_storage_failure(sessions.error())));
    std::string out;
    json::ArrayWriter list(out);
    for (const storage::ChatSession& session : *sessions)
        serialize_chat_session(session, list.next());
    list.close();
    return out;
}

CommandResult create_session(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::optional<std::string> workspace_id = TRY(args.optional<std::string>("workspaceId"));
    std::string provider_id = TRY(args.required<std::string>("providerId"));
    std::string model_id = TRY(args.required<std::string>("modelId"));
    SessionMode mode = TRY(args.required<SessionMode>("mode"));
    Access access = TRY(args.required<Access>("access"));
    std::vector<std::string> skills = TRY(args.required<std::vector<std::string>>("skills"));

    return session_result(state.db.with([&](storage::Connection& conn)
                                            -> Expected<storage::ChatSession, CommandError> {
        auto provider = storage::load_provider(conn, provider_id);
        if (!provider)
            return unexpected(chat_storage_failure(provider.error()));
        if (!*provider)
            return unexpected(CommandError{ErrorCode::NotFound, "provider not found"});
        if (access != Access::None && !workspace_id)
            return unexpected(CommandError{ErrorCode::InvalidInput, std::string(kNeedsWorkspace)});
        auto created = storage::insert_session(conn, workspace_id, provider_id, model_id,
                                               kNewChatTitle, mode, access, skills);
        if (!created)
            return unexpected(chat_storage_failure(created.error()));
        return std::move(*created);
    }));
}

CommandResult set_session_model(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::string session_id = TRY(args.required<std::string>("sessionId"));
    std::string provider_id = TRY(args.required<std::string>("providerId"));
    std::string model_id = TRY(args.required<std::string>("modelId"));
    return session_result(update_under_lock(state, [&](storage::Connection& conn) {
        return storage::update_session_model(conn, session_id, provider_id, model_id);
    }));
}

CommandResult rename_session(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::string session_id = TRY(args.required<std::string>("sessionId"));
    std::string title = TRY(args.required<std::string>("title"));
    std::string_view trimmed = trim_white_space(title);
    if (trimmed.empty()) {
        return unexpected(
            command_failure(CommandError{ErrorCode::InvalidInput, "the title cannot be empty"}));
    }
    return session_result(update_under_lock(state, [&](storage::Connection& conn) {
        return storage::update_session_title(conn, session_id, trimmed);
    }));
}

CommandResult set_session_mode(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::string session_id = TRY(args.required<std::string>("sessionId"));
    SessionMode mode = TRY(args.required<SessionMode>("mode"));
    return session_result(update_under_lock(state, [&](storage::Connection& conn) {
        return storage::update_session_mode(conn, session_id, mode);
    }));
}

CommandResult set_session_skills(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::string session_id = TRY(args.required<std::string>("sessionId"));
    std::vector<std::string> skills = TRY(args.required<std::vector<std::string>>("skills"));
    return session_result(update_under_lock(state, [&](storage::Connection& conn) {
        return storage::update_session_skills(conn, session_id, skills);
    }));
}

CommandResult set_session_thinking(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::string session_id = TRY(args.required<std::string>("sessionId"));
    Thinking thinking = TRY(args.required<Thinking>("thinking"));
    return session_result(update_under_lock(state, [&](storage::Connection& conn) {
        return storage::update_session_thinking(conn, session_id, thinking);
    }));
}

CommandResult set_session_access(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::string session_id = TRY(args.required<std::string>("sessionId"));
    Access access = TRY(args.required<Access>("access"));
    auto updated = state.db.with([&](storage::Connection& conn)
                                     -> Expected<storage::ChatSession, CommandError> {
        auto session = storage::load_session(conn, session_id);
        if (!session)
            return unexpected(chat_storage_failure(session.error()));
        if (!*session)
            return unexpected(chat_not_found());
        if (access != Access::None && !(*session)->workspace_id)
            return unexpected(CommandError{ErrorCode::InvalidInput, std::string(kNeedsWorkspace)});
        return updated_session(storage::update_session_access(conn, session_id, access));
    });
    if (updated)
        settle_after_change(app, state, *updated);
    return session_result(updated);
}

CommandResult set_session_approval(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::string session_id = TRY(args.required<std::string>("sessionId"));
    Approval approval = TRY(args.required<Approval>("approval"));
    auto updated = update_under_lock(state, [&](storage::Connection& conn) {
        return storage::update_session_approval(conn, session_id, approval);
    });
    if (updated)
        settle_after_change(app, state, *updated);
    return session_result(updated);
}

}  // namespace

void serialize_chat_session(const storage::ChatSession& session, std::string& out) {
    json::ObjectWriter obj(out);
    json::write_str_field(obj, "id", session.id);
    json::write_opt_str_field(obj, "workspace_id", session.workspace_id);
    json::write_opt_str_field(obj, "provider_id", session.provider_id);
    json::write_str_field(obj, "model_id", session.model_id);
    json::write_str_field(obj, "title", session.title);
    json::write_word_field(obj, "mode", session.mode);
    write_access_field(obj, session.access);
    write_approval_field(obj, session.approval);
    json::write_word_field(obj, "thinking", session.thinking);
    json::write_str_list_field(obj, "skills", session.skills);
    json::write_str_field(obj, "created_at", session.created_at);
    json::write_str_field(obj, "updated_at", session.updated_at);
    obj.close();
}

std::optional<bool> settling_for(Access access, Approval approval) {
    switch (access) {
        case Access::None:
            return false;
        case Access::Ask:
            return true;
        case Access::Edit:
        case Access::Agent:
            break;
    }
    if (approval == Approval::Plan)
        return true;
    return std::nullopt;
}

void add_session_commands(CommandTable& table) {
    add_command(table, "list_sessions", Runs::ordered, list_sessions);
    add_command(table, "create_session", Runs::ordered, create_session);
    add_command(table, "set_session_model", Runs::ordered, set_session_model);
    add_command(table, "rename_session", Runs::ordered, rename_session);
    add_command(table, "set_session_mode", Runs::ordered, set_session_mode);
    add_command(table, "set_session_skills", Runs::ordered, set_session_skills);
    add_command(table, "set_session_access", Runs::ordered, set_session_access);
    add_command(table, "set_session_approval", Runs::ordered, set_session_approval);
    add_command(table, "set_session_thinking", Runs::ordered, set_session_thinking);
}

}  // namespace praxle::desktop
