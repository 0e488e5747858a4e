#pragma once
// What a chat's model work is given: the chat's settings for one reply (or one compaction, or one
// context estimate), its cancellation token, and the caches that keep what the first model turn
// of a reply gathered for the turns after it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/cancellation.hpp"
#include "praxle/base/command_error.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/base/once_cell.hpp"
#include "praxle/base/words.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/storage/error.hpp"
#include "praxle/storage/settings.hpp"
#include "workers/leader_roster.hpp"

namespace praxle::desktop {

struct AppState;

// Write-once cells filled by the reply's first use and kept for its later turns. Setting a cell to
// none counts as setting it.
struct ReplyCaches {
    SetOnce<std::optional<std::string>> listing;  // the workspace root listing
    SetOnce<std::optional<std::string>> notes;    // the project notes piece
    SetOnce<std::optional<float>> token_rate;     // the chat's token rate as the reply began
    SetOnce<std::optional<std::uint32_t>> context_window;  // filled after a fetch that did not fail
    SetOnce<std::vector<WorkerEntry>> roster;  // the leader's workers as the reply began
};

struct ChatContext {
    std::string session_id;
    std::string workspace_name;  // "" without a workspace or when it cannot be read
    std::string provider_id;
    std::string model_id;
    std::vector<std::string> skills;
    std::optional<std::string> workspace_id;
    CancellationToken cancel;
    SessionMode mode = SessionMode::Chat;
    // The chat's access as the reply began, lowered for planning (under approval plan anything
    // but none is ask); the cap effective_access applies for the rest of the reply.
    Access access = Access::None;
    // Never null; owned by this context alone.
    std::unique_ptr<ReplyCaches> caches = std::make_unique<ReplyCaches>();
};

inline constexpr std::string_view kChatNotFound = "chat not found";

inline CommandError chat_not_found() {
    return CommandError{ErrorCode::NotFound, std::string(kChatNotFound)};
}

inline CommandError chat_storage_failure(const storage::StorageError& error) {
    return CommandError{ErrorCode::Storage, error.display()};
}

// The chat record under the database lock: not_found "chat not found", or storage.
Expected<storage::ChatSession, CommandError> load_chat(AppState& state,
                                                       std::string_view session_id);

// The chat's row and the settings as one model step reads them, once, for all its parts: the
// access and approval, the Thinking setting, the skills catalog, the command confinement and the
// team's delegation.
struct StepRows {
    std::optional<storage::ChatSession> chat;      // none when it cannot be read or is gone
    std::optional<storage::AppSettings> settings;  // none when they cannot be read
};
StepRows read_step_rows(AppState& state, std::string_view session_id);

// The access a reply works with now: a lower access applies at once, a higher one from the next
// reply. `stored_now` is the chat's access as its row holds it now (none when the row cannot be
// read); `reply_began_with` is ChatContext::access. Chat context, the system prompt and tool
// calls all ask this one rule.
Access effective_access(std::optional<Access> stored_now, Access reply_began_with);

// The chat as its team is looked at: its model, whether it has a workspace, its cancellation.
TeamChat team_chat(const ChatContext& context);

// Builds the context of a chat that has a provider (`provider_id`); reads the workspace's name
// under the database lock.
ChatContext build_chat_context(AppState& state, const storage::ChatSession& session,
                               std::string provider_id, CancellationToken cancel);

}  // namespace praxle::desktop
