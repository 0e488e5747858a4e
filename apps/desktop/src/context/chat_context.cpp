#include "context/chat_context.hpp"

#include <algorithm>

#include "core/state.hpp"
#include "praxle/agent/approval.hpp"
#include "praxle/storage/workspace.hpp"

namespace praxle::desktop {

Expected<storage::ChatSession, CommandError> load_chat(AppState& state,
                                                       std::string_view session_id) {
    std::optional<storage::ChatSession> session;
    {
        DatabaseLock lock = state.db.lock();
        auto loaded = storage::load_session(lock.connection(), session_id);
        if (!loaded)
            return unexpected(chat_storage_failure(loaded.error()));
        session = std::move(*loaded);
    }
    if (!session)
        return unexpected(chat_not_found());
    return std::move(*session);
}

StepRows read_step_rows(AppState& state, std::string_view session_id) {
    StepRows rows;
    DatabaseLock lock = state.db.lock();
    if (auto session = storage::load_session(lock.connection(), session_id); session && *session)
        rows.chat = std::move(**session);
    if (auto settings = storage::load_settings(lock.connection()))
        rows.settings = std::move(*settings);
    return rows;
}

Access effective_access(std::optional<Access> stored_now, Access reply_began_with) {
    if (!stored_now)
        return Access::None;
    return std::min(*stored_now, reply_began_with);
}

TeamChat team_chat(const ChatContext& context) {
    return TeamChat{.model = storage::ModelRef{context.provider_id, context.model_id},
                    .has_workspace = context.workspace_id.has_value(),
                    .cancel = context.cancel};
}

ChatContext build_chat_context(AppState& state, const storage::ChatSession& session,
                               std::string provider_id, CancellationToken cancel) {
    ChatContext context;
    context.session_id = session.id;
    context.provider_id = std::move(provider_id);
    context.model_id = session.model_id;
    context.skills = session.skills;
    context.workspace_id = session.workspace_id;
    context.cancel = std::move(cancel);
    context.mode = session.mode;
    context.access = agent::planning_access(session.access, session.approval);
    if (session.workspace_id) {
        DatabaseLock lock = state.db.lock();
        auto workspace = storage::load_workspace(lock.connection(), *session.workspace_id);
        if (workspace && *workspace)
            context.workspace_name = (*workspace)->name;
    }
    return context;
}

}  // namespace praxle::desktop
