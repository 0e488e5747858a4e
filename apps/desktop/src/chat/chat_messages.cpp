// Listing a chat's messages, whole or a page at a time. A streaming message is shown with the text
// and stage of its live copy: the live-reply map is locked before the database and held until the
// rows are merged, so a listing sees each live piece either whole or not at all.
#include <limits>
#include <mutex>

#include "chat/chat_commands.hpp"
#include "chat/chat_internal.hpp"
#include "core/app.hpp"
#include "core/record_json.hpp"
#include "core/state.hpp"
#include "dispatch/command_args.hpp"
#include "praxle/base/json_write.hpp"

namespace praxle::desktop {
namespace {

constexpr std::int64_t kNoUpperBound = std::numeric_limits<std::int64_t>::max();

struct PageRange {
    std::int64_t low = 0;
    std::int64_t high = kNoUpperBound;
};

// The page's rowids, or none for an empty page.
storage::Result<std::optional<PageRange>> page_range(storage::Connection& conn,
                                                     std::string_view session_id,
                                                     std::optional<std::string_view> before,
                                                     std::optional<std::string_view> from) {
    PageRange range;
    if (before) {
        auto anchor = TRY(storage::load_message_rowid(conn, session_id, *before));
        if (!anchor)
            return std::nullopt;
        range.high = *anchor - 1;
    } else if (from) {
        auto anchor = TRY(storage::load_message_rowid(conn, session_id, *from));
        if (anchor) {
            range.low = *anchor;
            return range;
        }
    }
    auto low = TRY(storage::load_page_start_rowid(conn, session_id, range.high, kMessagePageSize));
    if (!low)
        return std::nullopt;
    range.low = *low;
    return range;
}

storage::Result<MessagePage> read_page(storage::Connection& conn, std::string_view session_id,
                                       std::optional<std::string_view> before,
                                       std::optional<std::string_view> from) {
    MessagePage page;
    auto range = TRY(page_range(conn, session_id, before, from));
    if (!range)
        return page;
    page.messages = TRY(storage::load_messages_between(conn, session_id, range->low, range->high));
    page.has_older = TRY(storage::has_earlier_messages(conn, session_id, range->low));
    page.actions = TRY(storage::load_page_actions(conn, session_id, range->low, range->high));
    return page;
}

// Runs `read` under the database lock while the live-reply lock is held, then shows the
// streaming messages of what it read through their live copies.
template <typename T, typename Read, typename Messages>
Expected<T, CommandError> read_with_live_replies(AppState& state, Read read, Messages messages) {
    storage::Result<T> loaded = state.live_replies.read_overlaid(
        [&]() -> storage::Result<T> {
            return state.db.with([&](storage::Connection& conn) { return read(conn); });
        },
        messages);
    if (!loaded)
        return unexpected(chat_storage_failure(loaded.error()));
    return std::move(*loaded);
}

// The messages as a JSON array, appended to `out`: a page's long texts are written once, where
// they go.
void write_messages(std::span<const storage::ChatMessageRecord> messages, std::string& out) {
    json::ArrayWriter list(out);
    for (const storage::ChatMessageRecord& message : messages)
        serialize_chat_message(message, list.next());
    list.close();
}

CommandResult list_message_page_command(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::string session_id = TRY(args.required<std::string>("sessionId"));
    std::optional<std::string> before = TRY(args.optional<std::string>("before"));
    std::optional<std::string> from = TRY(args.optional<std::string>("from"));
    auto page = list_message_page(state, session_id, before, from);
    if (!page)
        return unexpected(command_failure(page.error()));
    std::string out;
    serialize_message_page(*page, out);
    return out;
}

CommandResult list_messages_command(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::string session_id = TRY(args.required<std::string>("sessionId"));
    auto messages = list_messages(state, session_id);
    if (!messages)
        return unexpected(command_failure(messages.error()));
    std::string out;
    write_messages(*messages, out);
    return out;
}

}  // namespace

void serialize_message_page(const MessagePage& page, std::string& out) {
    json::ObjectWriter obj(out);
    write_messages(page.messages, obj.key("messages"));
    json::ArrayWriter actions = json::write_array_field(obj, "actions");
    for (const storage::ToolAction& action : page.actions)
        serialize_tool_action(action, actions.next());
    actions.close();
    json::write_bool_field(obj, "has_older", page.has_older);
    obj.close();
}

Expected<MessagePage, CommandError> list_message_page(AppState& state, std::string_view session_id,
                                                      std::optional<std::string_view> before,
                                                      std::optional<std::string_view> from) {
    if (before && from)
        return unexpected(CommandError{ErrorCode::InvalidInput, "a page has one starting point"});
    return read_with_live_replies<MessagePage>(
        state, [&](storage::Connection& conn) { return read_page(conn, session_id, before, from); },
        [](MessagePage& page) { return std::span(page.messages); });
}

Expected<std::vector<storage::ChatMessageRecord>, CommandError> list_messages(
    AppState& state, std::string_view session_id) {
    return read_with_live_replies<std::vector<storage::ChatMessageRecord>>(
        state,
        [&](storage::Connection& conn) { return storage::load_session_messages(conn, session_id); },
        [](std::vector<storage::ChatMessageRecord>& messages) { return std::span(messages); });
}

void add_message_commands(CommandTable& table) {
    add_command(table, "list_message_page", Runs::async, list_message_page_command);
    add_command(table, "list_messages", Runs::async, list_messages_command);
}

}  // namespace praxle::desktop
