#pragma once
// The enumerations that travel as words (JSON, stored columns, command arguments) and their word
// tables. Each table lists the words in declaration order: a value's word is chosen by its number.
//
//   to_word(Approval::AcceptEdits)        -> "accept_edits"
//   from_word<Approval>("plan")           -> Approval::Plan
//   from_word<Approval>("Plan")           -> std::nullopt (words match exactly)
//
// The JSON reader reads any enumeration that has a table (json::Reader::read) and refuses other
// words with "unknown variant `x`, expected one of `a`, `b`, …".
//
// Adding an enumeration: declare it with a uint8_t underlying type and specialise WordsOf with
// its name and words in the same order.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "praxle/base/fatal.hpp"

namespace praxle {

template <class E>
struct WordsOf;  // specialised below: `name` (the type's name) and `words`

template <class E>
concept HasWords = std::is_enum_v<E> && requires {
    { WordsOf<E>::name } -> std::convertible_to<std::string_view>;
    WordsOf<E>::words;
};

template <HasWords E>
constexpr std::span<const std::string_view> words_of() {
    return WordsOf<E>::words;
}

template <HasWords E>
constexpr std::string_view to_word(E value) {
    const auto index = static_cast<size_t>(value);
    // The enumerations hold no other values; a cast-in number is a bug.
    PRAXLE_ASSERT(index < WordsOf<E>::words.size(), "enumeration value without a word");
    return WordsOf<E>::words[index];
}

// Plain lookup, exact and case-sensitive; none for any other text.
template <HasWords E>
constexpr std::optional<E> from_word(std::string_view word) {
    const auto& words = WordsOf<E>::words;
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] == word)
            return static_cast<E>(i);
    }
    return std::nullopt;
}

// ---- The enumerations -------------------------------------------------------------------------

// Codes of a CommandError, in this order.
enum class ErrorCode : uint8_t {
    NotFound,
    InvalidPath,
    InvalidInput,
    NeedsConfirmation,
    Cancelled,
    Provider,
    Credentials,
    Conflict,
    Protected,
    Git,
    GitHub,
    Busy,
    Storage,
    Internal,
};
template <>
struct WordsOf<ErrorCode> {
    static constexpr std::string_view name = "ErrorCode";
    static constexpr std::array<std::string_view, 14> words{
        "not_found", "invalid_path", "invalid_input", "needs_confirmation",
        "cancelled", "provider",     "credentials",   "conflict",
        "protected", "git",          "git_hub",       "busy",
        "storage",   "internal"};
};

// What a CommandError was, finer than its code, where the front end words the failure itself.
enum class ErrorDetail : uint8_t { InvalidEndpointUrl, ServerUnreachable, WorkspaceBusy };
template <>
struct WordsOf<ErrorDetail> {
    static constexpr std::string_view name = "ErrorDetail";
    static constexpr std::array<std::string_view, 3> words{"invalid_endpoint_url",
                                                           "server_unreachable", "workspace_busy"};
};

// Access level of a chat or task; levels compare by number, each allowing what a lower one does.
enum class Access : uint8_t { None, Ask, Edit, Agent };
template <>
struct WordsOf<Access> {
    static constexpr std::string_view name = "Access";
    static constexpr std::array<std::string_view, 4> words{"none", "ask", "edit", "agent"};
};

enum class Approval : uint8_t { Manual, AcceptEdits, Auto, Plan, Bypass };
template <>
struct WordsOf<Approval> {
    static constexpr std::string_view name = "Approval";
    static constexpr std::array<std::string_view, 5> words{"manual", "accept_edits", "auto", "plan",
                                                           "bypass"};
};

enum class TaskStatus : uint8_t {
    Draft,
    Queued,
    Running,
    WaitingForApproval,
    Paused,
    Completed,
    Failed,
    Cancelled,
    Interrupted,
};
template <>
struct WordsOf<TaskStatus> {
    static constexpr std::string_view name = "TaskStatus";
    static constexpr std::array<std::string_view, 9> words{
        "draft",     "queued", "running",   "waiting_for_approval", "paused",
        "completed", "failed", "cancelled", "interrupted"};
};

// A job a leader model delegates. Where a record's job type may be absent it is held as
// std::optional<JobType> and written as null.
enum class JobType : uint8_t {
    SummarizeFile,
    FindUsages,
    WriteDocstrings,
    DraftCommitMessage,
    ReviewDiff,
    WriteUnitTest,
    MechanicalEdit,
    CodeTask,
};
template <>
struct WordsOf<JobType> {
    static constexpr std::string_view name = "JobType";
    static constexpr std::array<std::string_view, 8> words{
        "summarize_file", "find_usages",     "write_docstrings", "draft_commit_message",
        "review_diff",    "write_unit_test", "mechanical_edit",  "code_task"};
};

// The compatibility checks in run order.
enum class CheckId : uint8_t {
    ModelListed,
    ToolCalls,
    ToolResults,
    StreamedToolCalls,
    TokenCounts,
    JsonReplies,
    Reasoning,
    ContextWindow,
    LongPrompt,
    PrefixCache,
    LongRun,
    Speed,
};
template <>
struct WordsOf<CheckId> {
    static constexpr std::string_view name = "CheckId";
    static constexpr std::array<std::string_view, 12> words{
        "model_listed", "tool_calls",   "tool_results", "streamed_tool_calls",
        "token_counts", "json_replies", "reasoning",    "context_window",
        "long_prompt",  "prefix_cache", "long_run",     "speed"};
};

enum class CheckState : uint8_t { Ok, Missing, Unknown, NotRun };
template <>
struct WordsOf<CheckState> {
    static constexpr std::string_view name = "CheckState";
    static constexpr std::array<std::string_view, 4> words{"ok", "missing", "unknown", "not_run"};
};

// Where the GitHub token comes from.
enum class GithubAuth : uint8_t { None, GhCli, Token };
template <>
struct WordsOf<GithubAuth> {
    static constexpr std::string_view name = "GithubAuth";
    static constexpr std::array<std::string_view, 3> words{"none", "gh_cli", "token"};
};

enum class TeamDelegation : uint8_t { Light, Balanced, Heavy };
template <>
struct WordsOf<TeamDelegation> {
    static constexpr std::string_view name = "TeamDelegation";
    static constexpr std::array<std::string_view, 3> words{"light", "balanced", "heavy"};
};

enum class Theme : uint8_t { System, Light, Dark };
template <>
struct WordsOf<Theme> {
    static constexpr std::string_view name = "Theme";
    static constexpr std::array<std::string_view, 3> words{"system", "light", "dark"};
};

enum class WorkspaceTrust : uint8_t { Untrusted, Trusted };
template <>
struct WordsOf<WorkspaceTrust> {
    static constexpr std::string_view name = "WorkspaceTrust";
    static constexpr std::array<std::string_view, 2> words{"untrusted", "trusted"};
};

enum class SessionMode : uint8_t { Chat, Brainstorm };
template <>
struct WordsOf<SessionMode> {
    static constexpr std::string_view name = "SessionMode";
    static constexpr std::array<std::string_view, 2> words{"chat", "brainstorm"};
};

enum class Thinking : uint8_t { Default, Off, Low, Medium, High };
template <>
struct WordsOf<Thinking> {
    static constexpr std::string_view name = "Thinking";
    static constexpr std::array<std::string_view, 5> words{"default", "off", "low", "medium",
                                                           "high"};
};

enum class ChatRole : uint8_t { System, User, Assistant, Tool };
template <>
struct WordsOf<ChatRole> {
    static constexpr std::string_view name = "ChatRole";
    static constexpr std::array<std::string_view, 4> words{"system", "user", "assistant", "tool"};
};

enum class MessageStatus : uint8_t { Complete, Streaming, Cancelled, Error, Interrupted };
template <>
struct WordsOf<MessageStatus> {
    static constexpr std::string_view name = "MessageStatus";
    static constexpr std::array<std::string_view, 5> words{"complete", "streaming", "cancelled",
                                                           "error", "interrupted"};
};

enum class CompactionStatus : uint8_t { Completed, Cut };
template <>
struct WordsOf<CompactionStatus> {
    static constexpr std::string_view name = "CompactionStatus";
    static constexpr std::array<std::string_view, 2> words{"completed", "cut"};
};

enum class ToolCategory : uint8_t { Read, Write, Execute, Vcs };
template <>
struct WordsOf<ToolCategory> {
    static constexpr std::string_view name = "ToolCategory";
    static constexpr std::array<std::string_view, 4> words{"read", "write", "execute", "vcs"};
};

enum class ActionStatus : uint8_t {
    Running,
    AwaitingApproval,
    Done,
    Failed,
    Denied,
    Cancelled,
    Interrupted,
};
template <>
struct WordsOf<ActionStatus> {
    static constexpr std::string_view name = "ActionStatus";
    static constexpr std::array<std::string_view, 7> words{
        "running", "awaiting_approval", "done", "failed", "denied", "cancelled", "interrupted"};
};

enum class ProviderKind : uint8_t { OpenAiCompatible, Ollama };
template <>
struct WordsOf<ProviderKind> {
    static constexpr std::string_view name = "ProviderKind";
    static constexpr std::array<std::string_view, 2> words{"open_ai_compatible", "ollama"};
};

// Where a model server's address lies: this computer, the local network, the tailnet, anywhere.
enum class EndpointScope : uint8_t { Loopback, Private, Tailscale, Public };
template <>
struct WordsOf<EndpointScope> {
    static constexpr std::string_view name = "EndpointScope";
    static constexpr std::array<std::string_view, 4> words{"loopback", "private", "tailscale",
                                                           "public"};
};

// How far a worker model is trusted with one job type.
enum class TrustLevel : uint8_t { Untrusted, Probation, Trusted, Autonomous };
template <>
struct WordsOf<TrustLevel> {
    static constexpr std::string_view name = "TrustLevel";
    static constexpr std::array<std::string_view, 4> words{"untrusted", "probation", "trusted",
                                                           "autonomous"};
};

}  // namespace praxle
