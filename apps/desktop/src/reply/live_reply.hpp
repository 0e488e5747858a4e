#pragma once
// The live copy of each assistant message that is being streamed, and the stream callback of a
// model request that fills it. Every content or reasoning piece is appended to the turn's own
// buffers at once; the pieces of one side that follow each other are held and go together into
// the live copy and to the window as one chat_delta whose offsets count UTF-16 units, when the
// other side's piece or another event comes, or when `send_held_pieces` is called (after each
// read of the answer, and once the request has ended). The server's answer and its prompt
// progress become chat_stage events and the live copy's stage. Message listings show a streaming
// message through its live copy (core/live_replies.hpp). Events are sent after the table is
// unlocked.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/events.hpp"
#include "core/state.hpp"
#include "praxle/providers/chat.hpp"
#include "praxle/providers/stream.hpp"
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
    // The held pieces: the end of `content` (or of `reasoning`) from this byte on.
    std::optional<std::size_t> held_from = std::nullopt;
    bool held_reasoning = false;
};

// Called once per event of the streamed answer, in order, on the model turn's thread. Never fails.
void on_stream_event(StreamCallbackState& stream, const providers::StreamEvent& event);

// Sends the pieces held so far (nothing when none are).
void send_held_pieces(StreamCallbackState& stream);

// Streams one request into the message: every event through `on_stream_event`, the pieces of
// each read of the answer sent together, and what is still held once the request has ended.
Expected<providers::ChatReply, providers::ProviderError> stream_into_message(
    StreamCallbackState& stream, const providers::ProviderClient& client,
    const providers::ProviderEndpoint& endpoint, const providers::ChatRequest& request,
    const CancellationToken& cancel);

// Removes the message's live copy (once its final row is written).
void drop_live_reply(AppState& state, std::string_view message_id);

}  // namespace praxle::desktop
