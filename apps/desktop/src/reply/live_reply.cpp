#include "reply/live_reply.hpp"

#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/events.hpp"

namespace praxle::desktop {
namespace {

LiveReply& live_entry(AppState& state, const StreamCallbackState& stream) {
    auto [it, inserted] = state.live_replies.map.try_emplace(stream.message_id);
    if (inserted)
        it->second.session_id = stream.session_id;
    return it->second;
}

void append_piece(StreamCallbackState& stream, std::string_view piece, bool is_reasoning) {
    (is_reasoning ? stream.reasoning : stream.content).append(piece);
    ChatDelta delta{stream.session_id, stream.message_id, {}, {}, 0, 0};
    {
        std::lock_guard lock(stream.state.live_replies.mutex);
        LiveReply& entry = live_entry(stream.state, stream);
        delta.content_at = entry.content_units.count();
        delta.reasoning_at = entry.reasoning_units.count();
        if (is_reasoning) {
            entry.reasoning.append(piece);
            entry.reasoning_units.add(piece);
        } else {
            entry.content.append(piece);
            entry.content_units.add(piece);
        }
    }
    (is_reasoning ? delta.reasoning : delta.content) = piece;
    emit_app_event(stream.app, std::move(delta));
}

void set_stage(StreamCallbackState& stream, const storage::ChatStage& stage) {
    {
        std::lock_guard lock(stream.state.live_replies.mutex);
        live_entry(stream.state, stream).stage = stage;
    }
    emit_app_event(stream.app, ChatStageChanged{stream.session_id, stream.message_id, stage});
}

}  // namespace

void on_stream_event(StreamCallbackState& stream, const providers::StreamEvent& event) {
    namespace ev = providers::events;
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ev::Content>) {
                append_piece(stream, e.text, false);
            } else if constexpr (std::is_same_v<E, ev::Reasoning>) {
                append_piece(stream, e.text, true);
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

void drop_live_reply(AppState& state, std::string_view message_id) {
    std::lock_guard lock(state.live_replies.mutex);
    if (auto it = state.live_replies.map.find(std::string(message_id));
        it != state.live_replies.map.end())
        state.live_replies.map.erase(it);
}

void overlay_live_replies(const std::unordered_map<std::string, LiveReply>& live,
                          std::span<storage::ChatMessageRecord> messages) {
    for (auto& message : messages) {
        if (message.status != MessageStatus::Streaming)
            continue;
        auto it = live.find(message.id);
        if (it == live.end())
            continue;
        message.content = it->second.content;
        message.reasoning = it->second.reasoning;
        message.stage = it->second.stage;
    }
}

}  // namespace praxle::desktop
