#pragma once
// Chats, their messages and their compaction records.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/words.hpp"
#include "praxle/storage/sqlite.hpp"

namespace praxle::storage {

using praxle::Access;
using praxle::Approval;
using praxle::ChatRole;
using praxle::CompactionStatus;
using praxle::MessageStatus;
using praxle::SessionMode;
using praxle::Thinking;

struct ChatSession {
    std::string id;
    std::optional<std::string> workspace_id;  // none for a chat outside any workspace
    std::optional<std::string> provider_id;   // none once the provider was deleted
    std::string model_id;
    std::string title;
    std::string created_at;
    std::string updated_at;
    SessionMode mode = SessionMode::Chat;
    std::vector<std::string> skills;
    Access access = Access::None;
    Approval approval = Approval::Manual;
    Thinking thinking = Thinking::Default;
    bool operator==(const ChatSession&) const = default;
};

// The progress of a reply still being generated; held only in memory, never stored.
struct ChatStage {
    enum class Kind : std::uint8_t { Sent, Reading };
    Kind kind = Kind::Sent;
    std::uint32_t processed = 0;  // Reading only: prompt tokens read so far
    std::uint32_t total = 0;      // of how many
    std::uint32_t cached = 0;     // taken from the server's cache
    bool operator==(const ChatStage&) const = default;
};

struct ChatMessageRecord {
    std::string id;
    std::string session_id;
    ChatRole role = ChatRole::User;
    std::string content;
    std::string reasoning;
    MessageStatus status = MessageStatus::Complete;
    std::optional<std::string> error;
    std::string created_at;
    std::optional<std::uint32_t> prompt_tokens;
    std::optional<std::uint32_t> completion_tokens;
    bool notice = false;
    std::optional<ChatStage> stage;  // none for every message read from the table
    bool operator==(const ChatMessageRecord&) const = default;
};

struct Compaction {
    std::string id;
    std::string session_id;
    std::string first_kept_message_id;  // the first message kept after the summary
    std::string summary;
    CompactionStatus status = CompactionStatus::Completed;
    std::string created_at;
    bool operator==(const Compaction&) const = default;
};

inline constexpr std::string_view kSessionColumns =
    "id, workspace_id, provider_id, model_id, title, created_at, updated_at, mode, skills, access, "
    "approval, thinking";
inline constexpr std::string_view kMessageColumns =
    "id, session_id, role, content, reasoning, status, error, created_at, prompt_tokens, "
    "completion_tokens, notice";
inline constexpr std::string_view kCompactionColumns =
    "id, session_id, first_kept_message_id, summary, status, created_at";

// A chat row never fails on its words: mode, access, approval and thinking fall back to their
// first word, and skills that do not read as a list give an empty list.
Result<ChatSession> session_from_row(const Row& row);
// Role before status; an unknown word is Invalid; token counts must fit u32.
Result<ChatMessageRecord> message_from_row(const Row& row);
Result<Compaction> compaction_from_row(const Row& row);
// The next record of a running query over the column list, or none at the end.
Result<std::optional<Compaction>> next_compaction_row(Statement& stmt);

Result<ChatSession> insert_session(Connection& conn, std::optional<std::string_view> workspace_id,
                                   std::string_view provider_id, std::string_view model_id,
                                   std::string_view title, SessionMode mode, Access access,
                                   std::span<const std::string> skills);
Result<std::optional<ChatSession>> load_session(Connection& conn, std::string_view id);
// The chats of a workspace (or, with none, the chats without one), latest updated_at first.
Result<std::vector<ChatSession>> load_sessions(Connection& conn,
                                               std::optional<std::string_view> workspace_id);
// Each change moves the chat to the top of its list and rereads it; none for an unknown id.
Result<std::optional<ChatSession>> update_session_title(Connection& conn, std::string_view id,
                                                        std::string_view title);
Result<std::optional<ChatSession>> update_session_mode(Connection& conn, std::string_view id,
                                                       SessionMode mode);
Result<std::optional<ChatSession>> update_session_access(Connection& conn, std::string_view id,
                                                         Access access);
Result<std::optional<ChatSession>> update_session_approval(Connection& conn, std::string_view id,
                                                           Approval approval);
Result<std::optional<ChatSession>> update_session_skills(Connection& conn, std::string_view id,
                                                         std::span<const std::string> skills);
Result<std::optional<ChatSession>> update_session_thinking(Connection& conn, std::string_view id,
                                                           Thinking thinking);
Result<std::optional<ChatSession>> update_session_model(Connection& conn, std::string_view id,
                                                        std::string_view provider_id,
                                                        std::string_view model_id);
// In one transaction: the delegated tasks of the chat, then the chat. Its messages, actions,
// compactions and team jobs go with it by their foreign keys; tasks that only ran in the chat
// stay, without it.
Result<void> delete_session_record(Connection& conn, std::string_view id);

// The chat's stored token rate; none without the chat, for NULL and for a value that is neither
// REAL nor INTEGER.
Result<std::optional<double>> load_session_token_rate(Connection& conn, std::string_view id);
// Stores the rate (none stores NULL); the chat's updated_at is left alone.
Result<void> save_session_token_rate(Connection& conn, std::string_view id,
                                     std::optional<double> rate);

// A user message (any role but assistant is stored as user) or an assistant message; streaming
// marks the start of a streamed reply. The chat's updated_at becomes the message's created_at.
Result<ChatMessageRecord> insert_message(Connection& conn, std::string_view session_id,
                                         ChatRole role, std::string_view content, bool streaming);
// An assistant message marked as a notice, inserted and marked in one transaction (the caller's,
// when one is open).
Result<ChatMessageRecord> insert_notice_message(Connection& conn, std::string_view session_id,
                                                std::string_view content);
// The text a message holds so far while it is still streaming: a row whose final text was
// written (any other status) is left alone. True when the row was written.
Result<bool> checkpoint_message(Connection& conn, std::string_view id, std::string_view content,
                                std::string_view reasoning);
// The final text, status and token counts of a streamed message, and the message as its row now
// holds it: what was written and the row's other columns (the text is not read back). None when
// no row has the id. The change is committed when it returns, unless a transaction is open.
Result<std::optional<ChatMessageRecord>> finish_message(
    Connection& conn, std::string_view id, std::string content, std::string reasoning,
    MessageStatus status, std::optional<std::string> error,
    std::optional<std::uint32_t> prompt_tokens, std::optional<std::uint32_t> completion_tokens);
Result<std::optional<ChatMessageRecord>> load_message(Connection& conn, std::string_view id);
Result<std::vector<ChatMessageRecord>> load_session_messages(Connection& conn,
                                                             std::string_view session_id);
// The model turn's messages: every message of the chat in stored order, those before
// `first_kept_id` with empty reasoning and, unless written by the user, empty content.
Result<std::vector<ChatMessageRecord>> load_turn_messages(
    Connection& conn, std::string_view session_id, std::optional<std::string_view> first_kept_id);
// Whether the chat has an assistant message that is neither streaming nor a notice.
Result<bool> has_finished_answer(Connection& conn, std::string_view session_id);
// The message's rowid, the anchor of paging; none when it is not a message of that chat.
Result<std::optional<std::int64_t>> load_message_rowid(Connection& conn,
                                                       std::string_view session_id,
                                                       std::string_view message_id);
// Whether the chat has a message older than the rowid.
Result<bool> has_earlier_messages(Connection& conn, std::string_view session_id,
                                  std::int64_t rowid);
// The smallest rowid among the newest `limit` messages at or below `high`; none when there is no
// such message. Scans back from `high` and never counts the whole chat.
Result<std::optional<std::int64_t>> load_page_start_rowid(Connection& conn,
                                                          std::string_view session_id,
                                                          std::int64_t high, std::int64_t limit);
// The chat's messages with rowids low..high, in stored order.
Result<std::vector<ChatMessageRecord>> load_messages_between(Connection& conn,
                                                             std::string_view session_id,
                                                             std::int64_t low, std::int64_t high);

Result<Compaction> insert_compaction(Connection& conn, std::string_view session_id,
                                     std::string_view first_kept_message_id,
                                     std::string_view summary, bool cut);
// The newest completed compaction; cut records never count.
Result<std::optional<Compaction>> load_last_compaction(Connection& conn,
                                                       std::string_view session_id);
// Every compaction of the chat, cut ones included, oldest first.
Result<std::vector<Compaction>> load_compactions(Connection& conn, std::string_view session_id);

}  // namespace praxle::storage
