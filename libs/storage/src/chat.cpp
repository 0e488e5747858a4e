#include "praxle/storage/chat.hpp"

#include "praxle/base/fatal.hpp"
#include "praxle/base/ids.hpp"
#include "praxle/base/string_list.hpp"
#include "praxle/base/time.hpp"
#include "praxle/storage/task.hpp"
#include "rows.hpp"

namespace praxle::storage {
namespace {

const std::string kSelectSession =
    "SELECT " + std::string(kSessionColumns) + " FROM chat_sessions ";
const std::string kSelectMessage =
    "SELECT " + std::string(kMessageColumns) + " FROM chat_messages ";
const std::string kSelectCompaction =
    "SELECT " + std::string(kCompactionColumns) + " FROM chat_compactions ";

// The chat settings stored one column each.
enum class SessionColumn : std::uint8_t { Title, Mode, Access, Approval, Skills, Thinking };

// One complete statement per column: a column name is never pasted into SQL.
std::string_view session_setter(SessionColumn column) {
    switch (column) {
        case SessionColumn::Title:
            return "UPDATE chat_sessions SET title = ?2, updated_at = ?3 WHERE id = ?1";
        case SessionColumn::Mode:
            return "UPDATE chat_sessions SET mode = ?2, updated_at = ?3 WHERE id = ?1";
        case SessionColumn::Access:
            return "UPDATE chat_sessions SET access = ?2, updated_at = ?3 WHERE id = ?1";
        case SessionColumn::Approval:
            return "UPDATE chat_sessions SET approval = ?2, updated_at = ?3 WHERE id = ?1";
        case SessionColumn::Skills:
            return "UPDATE chat_sessions SET skills = ?2, updated_at = ?3 WHERE id = ?1";
        case SessionColumn::Thinking:
            return "UPDATE chat_sessions SET thinking = ?2, updated_at = ?3 WHERE id = ?1";
    }
    fatal("a chat setting without its statement");
}

Result<std::optional<ChatSession>> update_session(Connection& conn, std::string_view id,
                                                  SessionColumn column, std::string_view value) {
    const std::string now = now_rfc3339();
    TRY(conn.execute(session_setter(column), {id, value, now}));
    return load_session(conn, id);
}

// A message's role as stored: the table admits system, user and assistant only; tool lives only
// in memory.
Result<ChatRole> stored_role(const Row& row, int column) {
    const std::string role = TRY(row_get_text(row, column));
    auto parsed_role = from_word<ChatRole>(role);
    if (!parsed_role || *parsed_role == ChatRole::Tool)
        return unexpected(detail::unknown_word("unknown chat role", role));
    return *parsed_role;
}

}  // namespace

Result<ChatSession> session_from_row(const Row& row) {
    ChatSession s;
    s.id = TRY(row_get_text(row, 0));
    s.workspace_id = TRY(row_get_opt_text(row, 1));
    s.provider_id = TRY(row_get_opt_text(row, 2));
    s.model_id = TRY(row_get_text(row, 3));
    s.title = TRY(row_get_text(row, 4));
    s.created_at = TRY(row_get_text(row, 5));
    s.updated_at = TRY(row_get_text(row, 6));
    s.mode = TRY(detail::lenient_word<SessionMode>(row, 7));
    s.skills = decode_string_list(TRY(row_get_text(row, 8))).value_or(std::vector<std::string>{});
    s.access = TRY(detail::lenient_word<Access>(row, 9));
    s.approval = TRY(detail::lenient_word<Approval>(row, 10));
    s.thinking = TRY(detail::lenient_word<Thinking>(row, 11));
    return s;
}

Result<ChatMessageRecord> message_from_row(const Row& row) {
    ChatMessageRecord m;
    m.role = TRY(stored_role(row, 2));
    m.status = TRY(detail::strict_word<MessageStatus>(row, 5, "unknown message status"));
    m.id = TRY(row_get_text(row, 0));
    m.session_id = TRY(row_get_text(row, 1));
    m.content = TRY(row_get_text(row, 3));
    m.reasoning = TRY(row_get_text(row, 4));
    m.error = TRY(row_get_opt_text(row, 6));
    m.created_at = TRY(row_get_text(row, 7));
    m.prompt_tokens = TRY(row_get_opt_u32(row, 8));
    m.completion_tokens = TRY(row_get_opt_u32(row, 9));
    m.notice = TRY(row_get_flag(row, 10));
    return m;
}

Result<Compaction> compaction_from_row(const Row& row) {
    Compaction c;
    c.status = TRY(detail::strict_word<CompactionStatus>(row, 4, "unknown compaction status"));
    c.id = TRY(row_get_text(row, 0));
    c.session_id = TRY(row_get_text(row, 1));
    c.first_kept_message_id = TRY(row_get_text(row, 2));
    c.summary = TRY(row_get_text(row, 3));
    c.created_at = TRY(row_get_text(row, 5));
    return c;
}

Result<std::optional<Compaction>> next_compaction_row(Statement& stmt) {
    if (!TRY(stmt.step()))
        return std::nullopt;
    return TRY(compaction_from_row(stmt.row()));
}

Result<ChatSession> insert_session(Connection& conn, std::optional<std::string_view> workspace_id,
                                   std::string_view provider_id, std::string_view model_id,
                                   std::string_view title, SessionMode mode, Access access,
                                   std::span<const std::string> skills) {
    const std::string id = new_uuid_v4();
    const std::string now = now_rfc3339();
    const std::string skills_json = encode_string_list(skills);
    TRY(conn.execute(
        "INSERT INTO chat_sessions (id, workspace_id, provider_id, model_id, title, mode, access, "
        "skills, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)",
        {id, workspace_id, provider_id, model_id, title, to_word(mode), to_word(access),
         skills_json, now}));
    return detail::found_or_vanished(load_session(conn, id), "session", id);
}

Result<std::optional<ChatSession>> load_session(Connection& conn, std::string_view id) {
    return query_one(conn, kSelectSession + "WHERE id = ?1", {id}, session_from_row);
}

Result<std::vector<ChatSession>> load_sessions(Connection& conn,
                                               std::optional<std::string_view> workspace_id) {
    return query_all(conn, kSelectSession + "WHERE workspace_id IS ?1 ORDER BY updated_at DESC",
                     {workspace_id}, session_from_row);
}

Result<std::optional<ChatSession>> update_session_title(Connection& conn, std::string_view id,
                                                        std::string_view title) {
    return update_session(conn, id, SessionColumn::Title, title);
}
Result<std::optional<ChatSession>> update_session_mode(Connection& conn, std::string_view id,
                                                       SessionMode mode) {
    return update_session(conn, id, SessionColumn::Mode, to_word(mode));
}
Result<std::optional<ChatSession>> update_session_access(Connection& conn, std::string_view id,
                                                         Access access) {
    return update_session(conn, id, SessionColumn::Access, to_word(access));
}
Result<std::optional<ChatSession>> update_session_approval(Connection& conn, std::string_view id,
                                                           Approval approval) {
    return update_session(conn, id, SessionColumn::Approval, to_word(approval));
}
Result<std::optional<ChatSession>> update_session_skills(Connection& conn, std::string_view id,
                                                         std::span<const std::string> skills) {
    return update_session(conn, id, SessionColumn::Skills, encode_string_list(skills));
}
Result<std::optional<ChatSession>> update_session_thinking(Connection& conn, std::string_view id,
                                                           Thinking thinking) {
    return update_session(conn, id, SessionColumn::Thinking, to_word(thinking));
}

Result<std::optional<ChatSession>> update_session_model(Connection& conn, std::string_view id,
                                                        std::string_view provider_id,
                                                        std::string_view model_id) {
    const std::string now = now_rfc3339();
    TRY(conn.execute(
        "UPDATE chat_sessions SET provider_id = ?2, model_id = ?3, updated_at = ?4 WHERE id = ?1",
        {id, provider_id, model_id, now}));
    return load_session(conn, id);
}

Result<void> delete_session_record(Connection& conn, std::string_view id) {
    return in_transaction(conn, [&]() -> Result<void> {
        TRY(delete_delegated_tasks(conn, id));
        TRY(conn.execute("DELETE FROM chat_sessions WHERE id = ?1", {id}));
        return {};
    });
}

Result<std::optional<double>> load_session_token_rate(Connection& conn, std::string_view id) {
    auto rate = TRY(query_one(conn, "SELECT token_rate FROM chat_sessions WHERE id = ?1", {id},
                              [](const Row& row) -> Result<std::optional<double>> {
                                  // Another type than REAL or INTEGER reads as no rate, like NULL.
                                  auto read = row_get_opt_f64(row, 0);
                                  if (!read)
                                      return std::optional<double>();
                                  return *read;
                              }));
    return rate ? *rate : std::nullopt;
}

Result<void> save_session_token_rate(Connection& conn, std::string_view id,
                                     std::optional<double> rate) {
    TRY(conn.execute("UPDATE chat_sessions SET token_rate = ?2 WHERE id = ?1", {id, rate}));
    return {};
}

Result<ChatMessageRecord> insert_message(Connection& conn, std::string_view session_id,
                                         ChatRole role, std::string_view content, bool streaming) {
    const std::string id = new_uuid_v4();
    const std::string now = now_rfc3339();
    const std::string_view role_word = role == ChatRole::Assistant ? "assistant" : "user";
    const std::string_view status = streaming ? "streaming" : "complete";
    TRY(conn.execute(
        "INSERT INTO chat_messages (id, session_id, role, content, status, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {id, session_id, role_word, content, status, now}));
    TRY(conn.execute("UPDATE chat_sessions SET updated_at = ?2 WHERE id = ?1", {session_id, now}));
    return detail::found_or_vanished(load_message(conn, id), "message", id);
}

Result<ChatMessageRecord> insert_notice_message(Connection& conn, std::string_view session_id,
                                                std::string_view content) {
    // Inside a caller's transaction the notice is part of it; otherwise it has its own.
    std::optional<Transaction> transaction;
    if (!conn.in_transaction())
        transaction.emplace(TRY(Transaction::begin(conn)));
    auto message = TRY(insert_message(conn, session_id, ChatRole::Assistant, content, false));
    TRY(conn.execute("UPDATE chat_messages SET notice = 1 WHERE id = ?1", {message.id}));
    if (transaction)
        TRY(transaction->commit());
    message.notice = true;
    return message;
}

Result<std::optional<ChatMessageRecord>> finish_message(
    Connection& conn, std::string_view id, std::string content, std::string reasoning,
    MessageStatus status, std::optional<std::string> error,
    std::optional<std::uint32_t> prompt_tokens, std::optional<std::uint32_t> completion_tokens) {
    // The columns the update leaves alone, read first: the text is neither read nor read back.
    struct Kept {
        std::string session_id;
        ChatRole role = ChatRole::Assistant;
        std::string created_at;
        bool notice = false;
    };
    auto kept = TRY(query_one(
        conn, "SELECT session_id, role, created_at, notice FROM chat_messages WHERE id = ?1", {id},
        [](const Row& row) -> Result<Kept> {
            Kept k;
            k.role = TRY(stored_role(row, 1));
            k.session_id = TRY(row_get_text(row, 0));
            k.created_at = TRY(row_get_text(row, 2));
            k.notice = TRY(row_get_flag(row, 3));
            return k;
        }));
    if (!kept)
        return std::nullopt;
    const std::int64_t changed = TRY(conn.execute(
        "UPDATE chat_messages SET content = ?2, reasoning = ?3, status = ?4, error = ?5, "
        "prompt_tokens = ?6, completion_tokens = ?7 WHERE id = ?1",
        {id, content, reasoning, to_word(status), error, prompt_tokens, completion_tokens}));
    if (changed == 0)
        return std::nullopt;
    ChatMessageRecord m;
    m.id = std::string(id);
    m.session_id = std::move(kept->session_id);
    m.role = kept->role;
    m.content = std::move(content);
    m.reasoning = std::move(reasoning);
    m.status = status;
    m.error = std::move(error);
    m.created_at = std::move(kept->created_at);
    m.prompt_tokens = prompt_tokens;
    m.completion_tokens = completion_tokens;
    m.notice = kept->notice;
    return m;
}

Result<bool> checkpoint_message(Connection& conn, std::string_view id, std::string_view content,
                                std::string_view reasoning) {
    const std::int64_t changed = TRY(conn.execute(
        "UPDATE chat_messages SET content = ?2, reasoning = ?3 WHERE id = ?1 AND status = "
        "'streaming'",
        {id, content, reasoning}));
    return changed > 0;
}

Result<std::optional<ChatMessageRecord>> load_message(Connection& conn, std::string_view id) {
    return query_one(conn, kSelectMessage + "WHERE id = ?1", {id}, message_from_row);
}

Result<std::vector<ChatMessageRecord>> load_session_messages(Connection& conn,
                                                             std::string_view session_id) {
    return query_all(conn, kSelectMessage + "WHERE session_id = ?1 ORDER BY rowid", {session_id},
                     message_from_row);
}

Result<std::vector<ChatMessageRecord>> load_turn_messages(
    Connection& conn, std::string_view session_id, std::optional<std::string_view> first_kept_id) {
    constexpr std::string_view kQuery =
        "SELECT id, session_id, role, "
        "CASE WHEN old AND role != 'user' THEN '' ELSE content END, "
        "CASE WHEN old THEN '' ELSE reasoning END, "
        "status, error, created_at, prompt_tokens, completion_tokens, notice "
        "FROM (SELECT *, rowid AS position, rowid < COALESCE("
        "(SELECT rowid FROM chat_messages WHERE id = ?2), 0) AS old "
        "FROM chat_messages WHERE session_id = ?1) "
        "ORDER BY position";
    return query_all(conn, kQuery, {session_id, Param(first_kept_id)}, message_from_row);
}

Result<bool> has_finished_answer(Connection& conn, std::string_view session_id) {
    auto answered =
        TRY(query_one(conn,
                      "SELECT EXISTS (SELECT 1 FROM chat_messages WHERE session_id = ?1 AND role = "
                      "'assistant' AND status != 'streaming' AND notice = 0)",
                      {session_id}, [](const Row& row) { return row_get_flag(row, 0); }));
    return answered.value_or(true);
}

Result<std::optional<std::int64_t>> load_message_rowid(Connection& conn,
                                                       std::string_view session_id,
                                                       std::string_view message_id) {
    return query_one(conn, "SELECT rowid FROM chat_messages WHERE id = ?1 AND session_id = ?2",
                     {message_id, session_id}, [](const Row& row) { return row_get_i64(row, 0); });
}

Result<bool> has_earlier_messages(Connection& conn, std::string_view session_id,
                                  std::int64_t rowid) {
    auto exists = TRY(query_one(
        conn, "SELECT EXISTS (SELECT 1 FROM chat_messages WHERE session_id = ?1 AND rowid < ?2)",
        {session_id, rowid}, [](const Row& row) { return row_get_flag(row, 0); }));
    return exists.value_or(false);
}

Result<std::optional<std::int64_t>> load_page_start_rowid(Connection& conn,
                                                          std::string_view session_id,
                                                          std::int64_t high, std::int64_t limit) {
    auto stmt = TRY(conn.prepare(
        "SELECT MIN(rowid) FROM (SELECT rowid FROM chat_messages WHERE session_id = ?1 AND "
        "rowid <= ?2 ORDER BY rowid DESC LIMIT ?3)"));
    TRY(stmt.bind({session_id, high, limit}));
    if (!TRY(stmt.step()))
        return std::nullopt;
    return TRY(row_get_opt_i64(stmt.row(), 0));
}

Result<std::vector<ChatMessageRecord>> load_messages_between(Connection& conn,
                                                             std::string_view session_id,
                                                             std::int64_t low, std::int64_t high) {
    return query_all(
        conn, kSelectMessage + "WHERE session_id = ?1 AND rowid BETWEEN ?2 AND ?3 ORDER BY rowid",
        {session_id, low, high}, message_from_row);
}

Result<Compaction> insert_compaction(Connection& conn, std::string_view session_id,
                                     std::string_view first_kept_message_id,
                                     std::string_view summary, bool cut) {
    Compaction c{new_uuid_v4(),
                 std::string(session_id),
                 std::string(first_kept_message_id),
                 std::string(summary),
                 cut ? CompactionStatus::Cut : CompactionStatus::Completed,
                 now_rfc3339()};
    TRY(conn.execute(
        "INSERT INTO chat_compactions (id, session_id, first_kept_message_id, summary, status, "
        "created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {c.id, c.session_id, c.first_kept_message_id, c.summary, to_word(c.status), c.created_at}));
    return c;
}

Result<std::optional<Compaction>> load_last_compaction(Connection& conn,
                                                       std::string_view session_id) {
    return query_one(
        conn,
        kSelectCompaction +
            "WHERE session_id = ?1 AND status = 'completed' ORDER BY rowid DESC LIMIT 1",
        {session_id}, compaction_from_row);
}

Result<std::vector<Compaction>> load_compactions(Connection& conn, std::string_view session_id) {
    return query_all(
        conn,
        "SELECT id, session_id, first_kept_message_id, summary, status, created_at FROM "
        "chat_compactions WHERE session_id = ?1 ORDER BY rowid",
        {session_id}, compaction_from_row);
}

}  // namespace praxle::storage
