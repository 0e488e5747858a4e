#include "window_events.hpp"

#include <limits>

#include "core/event_sink.hpp"
#include "praxle/base/text.hpp"

namespace praxle::shell {
namespace {

// An offset at the limit may stand for any length beyond it.
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint32_t>::max();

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

std::vector<OutgoingEvent> WindowEventQueue::take() {
    std::vector<std::variant<desktop::AppEvent, Named>> items;
    {
        std::lock_guard lock(mutex_);
        items.swap(pending_);
        forget_open();
    }
    // Written outside the lock, so adding never waits for JSON writing.
    std::vector<OutgoingEvent> out;
    out.reserve(items.size());
    for (auto& item : items) {
        if (auto* event = std::get_if<desktop::AppEvent>(&item)) {
            out.push_back({std::string(desktop::kAppEventChannel),
                           desktop::serialize_event_envelope(*event)});
        } else {
            auto& named = std::get<Named>(item);
            out.push_back({std::move(named.name), std::move(named.payload)});
        }
    }
    return out;
}

}  // namespace praxle::shell
