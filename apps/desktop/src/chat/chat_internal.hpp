#pragma once
// What the files of the chat commands share: the failures in the words the front end shows (the
// chat lookup's own, chat_not_found and chat_storage_failure, come with context/chat_context.hpp),
// and the functions that register each file's commands.

#include <string>
#include <string_view>

#include "context/chat_context.hpp"
#include "dispatch/commands.hpp"
#include "praxle/base/command_error.hpp"
#include "praxle/storage/error.hpp"

namespace praxle::desktop {

inline constexpr std::string_view kNeedsWorkspace = "tool access needs a workspace";

inline CommandError type_a_message() {
    return CommandError{ErrorCode::InvalidInput, "type a message first"};
}

// The chat list, create_session and the commands that change a chat (chat_sessions.cpp).
void add_session_commands(CommandTable& table);
// send_message (chat_start.cpp).
void add_start_commands(CommandTable& table);
// queue_message and cancel_generation (chat_replies.cpp).
void add_reply_commands(CommandTable& table);
// list_message_page and list_messages (chat_messages.cpp).
void add_message_commands(CommandTable& table);

}  // namespace praxle::desktop
