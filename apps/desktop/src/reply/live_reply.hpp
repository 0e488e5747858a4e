#pragma once
// The live copy of each assistant message that is being streamed, and the stream callback of a
// model request that fills it. Every content or reasoning piece is appended to the turn's own
// buffers and to the live copy, and sent to the window as one chat_delta whose offsets count
// UTF-16 units; the server's answer and its prompt progress become chat_stage events and the live
// copy's stage. Message listings show a streaming message through its live copy
// (core/live_replies.hpp). Events are sent after the table is unlocked.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/events.hpp"
#include "core/state.hpp"
#include "praxle/providers/chat.hpp"
#include "praxle/storage/chat.hpp"

namespace praxle::desktop {

class App;

// What the callback of one model request works with. The buffers belong to the model turn; a new
// request starts without a last percentage.
struct StreamCallbackState {
    App& app;
    AppState& state;
    std::string session_id;
    std::string message_id;
    std::string& content;
    std::string& reasoning;
    std::optional<std::uint64_t> last_percent;
    // The remote event queue, found at the first event of the request.
    std::shared_ptr<RemoteEventQueue> remote = nullptr;
    bool remote_found = false;
};

// Called once per event of the streamed answer, in order, on the model turn's thread. Never fails.
void on_stream_event(StreamCallbackState& stream, const providers::StreamEvent& event);

// Removes the message's live copy (once its final row is written).
void drop_live_reply(AppState& state, std::string_view message_id);

}  // namespace praxle::desktop
