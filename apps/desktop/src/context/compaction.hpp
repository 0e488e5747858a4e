#pragma once
// Compaction of a chat's history: the decision a model turn takes after each history build, the
// compaction and the cut inside a reply, the per-chat baseline that keeps a chat from being
// compacted again too soon, and the idle-chat compaction behind the compaction commands.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"
#include "praxle/base/command_error.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/storage/tool_action.hpp"

namespace praxle::desktop {

class App;
struct AppState;
struct ChatContext;
struct HistoryInputs;
struct TurnHistory;

// ---- The decision ----

// The used tokens and the window (none when unknown) a chat was last compacted (or rebuilt) at.
struct CompactionBaseline {
    std::uint32_t used = 0;
    std::optional<std::uint32_t> window;
};

// The baseline of the chat's model facts, none before the first one was recorded.
std::optional<CompactionBaseline> compaction_baseline(AppState& state, std::string_view session_id);
void record_compaction_baseline(AppState& state, std::string_view session_id, std::uint32_t used,
                                std::optional<std::uint32_t> window);

enum class CompactionChoice { Nothing, Cut, Compact };

struct CompactionFigures {
    bool pending = false;   // the user asked for a compaction while the reply ran
    bool cut_mode = false;  // the summariser could not summarise earlier in this reply
    std::optional<std::uint32_t> window;  // the model's window
    std::uint32_t used = 0;
    bool left_out = false;
    bool can_compact = false;
    std::optional<CompactionBaseline> baseline;
};

// A pending request cuts in cut mode and compacts otherwise, whatever the figures. Without one:
// nothing in cut mode or without a window; else compact from 80 % of the window (or when
// something was left out and the chat can be compacted), unless usage grew by less than a tenth
// of the window since a baseline taken at the same window.
CompactionChoice choose_compaction(const CompactionFigures& figures);

// ---- Inside a reply ----

// Shared by all model turns of one reply; both start false.
struct ReplyCompactionFlags {
    bool cut_mode = false;      // the summariser gave no summary: the reply cuts from now on
    bool cut_recorded = false;  // a cut was stored in this reply (at most one is)
};

// Settles compaction after a turn's history build, as the model turn does before its request.
// `history` is the build; after a compaction it is replaced by a new build. Then the state is
// stored and sent, and a cut is recorded when the history left something out (unless the newest
// user message was cut: the turn's own notice covers that). `after_overflow` marks a rebuild
// after the server refused a prompt as too long: it only records the baseline.
struct TurnCompaction {
    App* app = nullptr;
    AppState* state = nullptr;
    const ChatContext* context = nullptr;
    const HistoryInputs* inputs = nullptr;  // what `history` was built from
    std::optional<std::uint32_t> window;    // the model's window W
    bool after_overflow = false;
    ReplyCompactionFlags* flags = nullptr;
};
Expected<void, CommandError> settle_turn_compaction(const TurnCompaction& turn,
                                                    TurnHistory& history);

// One compaction inside a reply: the state with compacting true, the summary, the state with
// compacting false; in cut mode afterwards when the model gave no summary. Fails only with the
// summariser's error.
Expected<void, CommandError> compact_during_reply(const TurnCompaction& turn,
                                                  const TurnHistory& history);

// Records where the history now starts, at most once per reply: a cut compaction kept from the
// tail that fits `budget` (or from the current message). A failed store is written to standard
// error and may be tried again by a later turn.
void cut_history(App& app, AppState& state, std::string_view session_id,
                 std::span<const storage::ChatMessageRecord> messages,
                 std::span<const storage::ToolReplay> tool_rows, std::string_view current_id,
                 std::uint64_t budget, ReplyCompactionFlags& flags);

// ---- An idle chat ----

inline constexpr std::string_view kCouldNotSummarise =
    "the model could not summarise this chat; nothing was changed";

// Compacts a chat no reply runs in: registers the compaction (busy when a reply or another
// compaction holds the chat), summarises the whole chat and sends the states before and after,
// unstored. A new reply that takes the chat over meanwhile ends it quietly with success.
Expected<void, CommandError> compact_chat(App& app, AppState& state, std::string_view session_id);

// The user's request: while a reply runs it only marks the chat (the reply compacts at its next
// model request); otherwise compact_chat.
Expected<void, CommandError> compact_session(App& app, AppState& state,
                                             std::string_view session_id);

// The end of a reply that found a compaction pending: the stored state goes out with pending
// false, and unless the reply was cancelled compact_chat runs in the background.
void start_auto_compaction(App& app, AppState& state, std::string_view session_id,
                           bool reply_cancelled);

// The chat's compaction records, summaries and cuts, oldest first.
Expected<std::vector<storage::Compaction>, CommandError> list_compactions(
    AppState& state, std::string_view session_id);

// ---- Context states ----

// Replaces the chat's stored state; the caller sends context_changed with it right after.
void set_context_state(AppState& state, const ContextState& context);

// Stores the state and sends context_changed with it.
void publish_context_state(App& app, AppState& state, const ContextState& context);

}  // namespace praxle::desktop
