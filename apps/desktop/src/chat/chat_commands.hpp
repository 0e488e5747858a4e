#pragma once
// The chat commands: listing and creating chats and changing their settings, sending a message
// (which starts a reply), queueing a message into the reply that runs, cancelling, paging through
// messages and deleting a chat.
//
// Locks, where two are held at once: the run registry before the database (queueing); the
// live-reply map before the database (listing). Settling a chat's team jobs takes the database
// itself, so it is only called with no lock held. Events go out after every lock is released.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/command_error.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/storage/tool_action.hpp"

namespace praxle::desktop {

class App;
struct AppState;

inline constexpr std::string_view kNewChatTitle = "New chat";
inline constexpr std::size_t kTitleChars = 60;
inline constexpr std::int64_t kMessagePageSize = 200;
// The text the front end sends when the user asks the model to go on; it leaves team jobs alone.
inline constexpr std::string_view kContinueText = "Continue where you left off.";

// ---- JSON forms ----

void serialize_chat_session(const storage::ChatSession& session, std::string& out);

// The two messages a reply starts with, exactly as stored.
struct StartedReply {
    storage::ChatMessageRecord user;
    storage::ChatMessageRecord assistant;
    // Stored before them when the message stops team jobs still under way.
    std::optional<storage::ChatMessageRecord> notice;
};
void serialize_started_reply(const StartedReply& started, std::string& out);

struct MessagePage {
    std::vector<storage::ChatMessageRecord> messages;  // oldest first
    std::vector<storage::ToolAction> actions;  // of the page's messages, and every unfinished one
    bool has_older = false;
};
void serialize_message_page(const MessagePage& page, std::string& out);

// ---- Starting, queueing, cancelling ----

// The title a chat still called "New chat" takes from its first message: the first line that is
// not blank (else the whole text), trimmed, cut to 60 characters with "…" after a longer line.
std::string title_from_message(std::string_view content);

// Whether starting a reply first settles the chat's team jobs: always, except for the text that
// asks the model to go on (white space around it allowed), which leaves running jobs running.
bool start_settles_team_jobs(std::string_view content);

// Stores the user's message and an empty streaming assistant message (and the title of a new
// chat) in one transaction, announces both and starts the reply in the background. Returns
// before the model is asked anything.
Expected<StartedReply, CommandError> start_generation(App& app, AppState& state,
                                                      std::string_view session_id,
                                                      std::string_view content);

// Stores a user message for the reply that runs in the chat to read before it ends.
Expected<storage::ChatMessageRecord, CommandError> queue_message(App& app, AppState& state,
                                                                 std::string_view session_id,
                                                                 std::string_view content);

// ---- Listing ----

// One page of at most 200 messages ending before `before`, or everything from `from` on, or the
// newest; streaming messages show their live text and stage.
Expected<MessagePage, CommandError> list_message_page(AppState& state, std::string_view session_id,
                                                      std::optional<std::string_view> before,
                                                      std::optional<std::string_view> from);
Expected<std::vector<storage::ChatMessageRecord>, CommandError> list_messages(
    AppState& state, std::string_view session_id);

// ---- Settings ----

// How a change of access or approval settles the chat's team jobs: none when it leaves them
// alone, else the `changing_only` argument (only the jobs that change files are stopped).
std::optional<bool> settling_for(Access access, Approval approval);

// ---- Deleting ----

// Stops what runs in the chat, settles its team jobs, deletes the tasks made from it and the chat
// (with its messages, actions, compactions and jobs) in one transaction, then forgets the chat's
// cached state. Deleting an unknown chat succeeds.
Expected<void, CommandError> delete_session(App& app, AppState& state, std::string_view session_id);

}  // namespace praxle::desktop
