#include "reply/live_reply.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "core/app.hpp"
#include "core/events.hpp"

namespace praxle::desktop {
namespace {

RemoteEventQueue* remote_queue(StreamCallbackState& stream) {
    if (!stream.remote_found) {
        stream.remote = stream.app.state<RemoteEventQueue>();
        stream.remote_found = true;
    }
    return stream.remote.get();
}

// Holds the piece at the end of its side's buffer, after sending what the other side held.
void hold_piece(StreamCallbackState& stream, std::string_view piece, bool is_reasoning) {
    if (stream.held_from && stream.held_reasoning != is_reasoning)
        send_held_pieces(stream);
    std::string& text = is_reasoning ? stream.reasoning : stream.content;
    if (!stream.held_from) {
        stream.held_from = text.size();
        stream.held_reasoning = is_reasoning;
    }
    text.append(piece);
}

void set_stage(StreamCallbackState& stream, const storage::ChatStage& stage) {
    send_held_pieces(stream);
    stream.state.live_replies.set_stage(stream.message_id, stream.session_id, stage);
    emit_app_event(stream.app, remote_queue(stream),
                   ChatStageChanged{stream.session_id, stream.message_id, stage});
}

}  // namespace

void send_held_pieces(StreamCallbackState& stream) {
    if (!stream.held_from)
        return;
    const bool is_reasoning = stream.held_reasoning;
    const std::string& text = is_reasoning ? stream.reasoning : stream.content;
    const std::string_view piece = std::string_view(text).substr(*stream.held_from);
    stream.held_from.reset();
    if (piece.empty())
        return;
    PieceOffsets at =
        stream.state.live_replies.append(stream.message_id, stream.session_id, piece, is_reasoning);
    ChatDelta delta{stream.session_id, stream.message_id, {}, {}, at.content_at, at.reasoning_at};
    (is_reasoning ? delta.reasoning : delta.content) = piece;
    emit_app_event(stream.app, remote_queue(stream), std::move(delta));
}

void on_stream_event(StreamCallbackState& stream, const providers::StreamEvent& event) {
    namespace ev = providers::events;
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ev::Content>) {
                hold_piece(stream, e.text, false);
            } else if constexpr (std::is_same_v<E, ev::Reasoning>) {
                hold_piece(stream, e.text, true);
            } else if constexpr (std::is_same_v<E, ev::Responded>) {
                set_stage(stream, storage::ChatStage{});
            } else if constexpr (std::is_same_v<E, ev::PromptProgress>) {
                if (e.total == 0)
                    return;
                const std::uint64_t percent = std::uint64_t{e.processed} * 100 / e.total;
                if (stream.last_percent == percent)
                    return;
                stream.last_percent = percent;
                set_stage(stream, storage::ChatStage{storage::ChatStage::Kind::Reading, e.processed,
                                                     e.total, e.cached});
            }
        },
        event);
}

Expected<providers::ChatReply, providers::ProviderError> stream_into_message(
    StreamCallbackState& stream, const providers::ProviderClient& client,
    const providers::ProviderEndpoint& endpoint, const providers::ChatRequest& request,
    const CancellationToken& cancel) {
    auto reply = providers::stream_chat(
        client, endpoint, request, cancel,
        [&stream](providers::StreamEvent event) { on_stream_event(stream, event); },
        [&stream] { send_held_pieces(stream); });
    send_held_pieces(stream);
    return reply;
}

void drop_live_reply(AppState& state, std::string_view message_id) {
    state.live_replies.remove(message_id);
}

}  // namespace praxle::desktop
