#include "reply/reply_messages.hpp"

#include <mutex>
#include <utility>

#include "core/events.hpp"
#include "core/state.hpp"
#include "praxle/storage/chat.hpp"
#include "reply/reply_request.hpp"

namespace praxle::desktop {

bool add_notice_message(ReplyRequest& request, AppState& state, std::string_view text) {
    storage::Result<storage::ChatMessageRecord> stored =
        state.db.with([&](DatabaseLock& lock) -> storage::Result<storage::ChatMessageRecord> {
            storage::Connection& conn = lock.connection();
            return storage::insert_notice_message(conn, request.context.session_id, text);
        });
    if (!stored)
        return false;
    emit_app_event(request.app, ChatFinished{std::move(*stored)});
    return true;
}

std::optional<std::string> start_next_reply_message(ReplyRequest& request, AppState& state) {
    storage::Result<storage::ChatMessageRecord> stored = state.db.with([&](DatabaseLock& lock) {
        return storage::insert_message(lock.connection(), request.context.session_id,
                                       ChatRole::Assistant, "", true);
    });
    if (!stored)
        return std::nullopt;
    std::string id = stored->id;
    emit_app_event(request.app, ChatMessageStarted{std::move(*stored)});
    return id;
}

}  // namespace praxle::desktop
