#include "window_events.hpp"

#include <limits>

#include "core/event_sink.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/base/text.hpp"

namespace praxle::shell {
namespace {

// An offset at the limit may stand for any length beyond it.
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint32_t>::max();

// Beyond this much kept text (messages that never finished among them) it is all forgotten;
// the finished messages it was for then carry their text.
constexpr std::size_t kMaxStreamedBytes = std::size_t{64} << 20;

}  // namespace

bool starts_text(const desktop::AppEvent& event) {
    const auto* delta = std::get_if<desktop::ChatDelta>(&event);
    return delta != nullptr && ((delta->content_at == 0 && !delta->content.empty()) ||
                                (delta->reasoning_at == 0 && !delta->reasoning.empty()));
}

bool flushes_at_once(const desktop::AppEvent& event) {
    return starts_text(event) || std::holds_alternative<desktop::ChatFinished>(event);
}

WindowEventQueue::OpenDeltas::iterator WindowEventQueue::find_open(const std::string& message_id) {
    if (has_last_ && last_->first == message_id)
        return last_;
    return open_.find(message_id);
}

void WindowEventQueue::forget_open() {
    open_.clear();
    has_last_ = false;
}

bool WindowEventQueue::add(desktop::AppEvent event) {
    std::lock_guard lock(mutex_);
    const bool was_empty = pending_.empty();
    auto* delta = std::get_if<desktop::ChatDelta>(&event);
    if (delta == nullptr) {
        forget_open();
        pending_.push_back(std::move(event));
        return was_empty;
    }
    const std::uint64_t content_units = utf16_len(delta->content);
    const std::uint64_t reasoning_units = utf16_len(delta->reasoning);
    auto open = find_open(delta->message_id);
    if (open != open_.end() && open->second.content_end == delta->content_at &&
        open->second.reasoning_end == delta->reasoning_at) {
        auto& joined =
            std::get<desktop::ChatDelta>(std::get<desktop::AppEvent>(pending_[open->second.index]));
        if (joined.session_id == delta->session_id) {
            joined.content += delta->content;
            joined.reasoning += delta->reasoning;
            open->second.content_end += content_units;
            open->second.reasoning_end += reasoning_units;
            if (open->second.content_end >= kSaturated ||
                open->second.reasoning_end >= kSaturated) {
                open_.erase(open);
                has_last_ = false;
            } else {
                last_ = open;
                has_last_ = true;
            }
            return was_empty;
        }
    }
    const OpenDelta next{pending_.size(), delta->content_at + content_units,
                         delta->reasoning_at + reasoning_units};
    // The first words of a text travel alone, so the page shows them without the rest.
    if (next.content_end < kSaturated && next.reasoning_end < kSaturated && !starts_text(event)) {
        last_ = open_.insert_or_assign(delta->message_id, next).first;
        has_last_ = true;
    } else if (open != open_.end()) {
        open_.erase(open);
        has_last_ = false;
    }
    pending_.push_back(std::move(event));
    return was_empty;
}

bool WindowEventQueue::add(std::string name, std::string payload_json) {
    std::lock_guard lock(mutex_);
    const bool was_empty = pending_.empty();
    forget_open();
    pending_.push_back(Named{std::move(name), std::move(payload_json)});
    return was_empty;
}

void WindowEventQueue::forget_streamed() {
    streamed_.clear();
    streamed_bytes_ = 0;
}

WindowEventQueue::Streamed WindowEventQueue::take_streamed(StreamedTexts::iterator it) {
    Streamed kept = std::move(it->second);
    streamed_bytes_ -= kept.content.size() + kept.reasoning.size();
    streamed_.erase(it);
    return kept;
}

void WindowEventQueue::note_streamed(const desktop::ChatDelta& delta) {
    auto it = streamed_.find(delta.message_id);
    const bool extends = it != streamed_.end() && it->second.content_units == delta.content_at &&
                         it->second.reasoning_units == delta.reasoning_at;
    if (!extends) {
        if (it != streamed_.end())
            (void)take_streamed(it);
        if (delta.content_at != 0 || delta.reasoning_at != 0)
            return;
        it = streamed_.try_emplace(delta.message_id).first;
    }
    Streamed& kept = it->second;
    kept.content += delta.content;
    kept.reasoning += delta.reasoning;
    kept.content_units += utf16_len(delta.content);
    kept.reasoning_units += utf16_len(delta.reasoning);
    streamed_bytes_ += delta.content.size() + delta.reasoning.size();
    if (streamed_bytes_ > kMaxStreamedBytes)
        forget_streamed();
}

std::string WindowEventQueue::finished_envelope(desktop::AppEvent& event) {
    storage::ChatMessageRecord& message = std::get<desktop::ChatFinished>(event).message;
    auto it = streamed_.find(message.id);
    if (it == streamed_.end())
        return desktop::serialize_event_envelope(event);
    const Streamed kept = take_streamed(it);
    if (kept.content != message.content || kept.reasoning != message.reasoning)
        return desktop::serialize_event_envelope(event);
    message.content.clear();
    message.reasoning.clear();
    std::string out;
    json::ObjectWriter envelope(out);
    json::write_u32_field(envelope, "version", desktop::kEventEnvelopeVersion);
    desktop::serialize_app_event(event, envelope.key("event"));
    json::ObjectWriter lengths(envelope.key("streamed"));
    json::write_u64_field(lengths, "content", kept.content_units);
    json::write_u64_field(lengths, "reasoning", kept.reasoning_units);
    lengths.close();
    envelope.close();
    return out;
}

std::vector<OutgoingEvent> WindowEventQueue::take(bool page_listens) {
    std::vector<std::variant<desktop::AppEvent, Named>> items;
    {
        std::lock_guard lock(mutex_);
        items.swap(pending_);
        forget_open();
    }
    if (!page_listens)
        forget_streamed();
    // Written outside the lock, so adding never waits for JSON writing.
    std::vector<OutgoingEvent> out;
    out.reserve(items.size());
    for (auto& item : items) {
        if (auto* event = std::get_if<desktop::AppEvent>(&item)) {
            if (!page_listens)
                continue;
            std::string payload;
            if (std::holds_alternative<desktop::ChatFinished>(*event)) {
                payload = finished_envelope(*event);
            } else {
                if (auto* delta = std::get_if<desktop::ChatDelta>(event))
                    note_streamed(*delta);
                payload = desktop::serialize_event_envelope(*event);
            }
            out.push_back({std::string(desktop::kAppEventChannel), std::move(payload)});
        } else {
            auto& named = std::get<Named>(item);
            out.push_back({std::move(named.name), std::move(named.payload)});
        }
    }
    return out;
}

}  // namespace praxle::shell
