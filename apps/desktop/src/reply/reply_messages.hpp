#pragma once
// The messages a reply writes besides its streamed text: the streaming assistant message each
// further step starts with, and notices (completed assistant messages with the notice mark) that
// tell the user what happened to the reply.

#include <optional>
#include <string>
#include <string_view>

namespace praxle::desktop {

struct AppState;
struct ReplyRequest;

// Stores the notice in one transaction and sends chat_finished with it. False when it could not
// be stored (nothing is left behind then).
[[nodiscard]] bool add_notice_message(ReplyRequest& request, AppState& state,
                                      std::string_view text);

// Inserts an empty streaming assistant message, sends chat_message_started and returns its id;
// none when it could not be stored.
std::optional<std::string> start_next_reply_message(ReplyRequest& request, AppState& state);

}  // namespace praxle::desktop
