#include "core/live_replies.hpp"

#include <utility>

namespace praxle::desktop {

LiveReply& LiveReplies::entry(std::string_view message_id, std::string_view session_id) {
    if (auto found = replies_.find(message_id); found != replies_.end())
        return found->second;
    auto it = replies_.try_emplace(std::string(message_id)).first;
    it->second.session_id = session_id;
    made_.notify_all();
    return it->second;
}

PieceOffsets LiveReplies::append(std::string_view message_id, std::string_view session_id,
                                 std::string_view piece, bool is_reasoning) {
    std::lock_guard lock(mutex_);
    LiveReply& reply = entry(message_id, session_id);
    PieceOffsets offsets{reply.content_units.count(), reply.reasoning_units.count()};
    reply.grown = true;
    if (is_reasoning) {
        reply.reasoning.append(piece);
        reply.reasoning_units.add(piece);
    } else {
        reply.content.append(piece);
        reply.content_units.add(piece);
    }
    return offsets;
}

void LiveReplies::set_stage(std::string_view message_id, std::string_view session_id,
                            const storage::ChatStage& stage) {
    std::lock_guard lock(mutex_);
    entry(message_id, session_id).stage = stage;
}

void LiveReplies::put(std::string_view message_id, LiveReply reply) {
    std::lock_guard lock(mutex_);
    reply.grown = true;
    replies_.insert_or_assign(std::string(message_id), std::move(reply));
    made_.notify_all();
}

std::optional<LiveReply> LiveReplies::get(std::string_view message_id) const {
    std::lock_guard lock(mutex_);
    auto found = replies_.find(message_id);
    if (found == replies_.end())
        return std::nullopt;
    return found->second;
}

void LiveReplies::remove(std::string_view message_id) {
    std::lock_guard lock(mutex_);
    if (auto found = replies_.find(message_id); found != replies_.end())
        replies_.erase(found);
}

void LiveReplies::remove_session(std::string_view session_id) {
    std::lock_guard lock(mutex_);
    std::erase_if(replies_, [&](const auto& item) { return item.second.session_id == session_id; });
}

std::size_t LiveReplies::size() const {
    std::lock_guard lock(mutex_);
    return replies_.size();
}

std::vector<LiveCheckpoint> LiveReplies::take_grown() {
    std::vector<LiveCheckpoint> taken;
    std::lock_guard lock(mutex_);
    for (auto& [id, reply] : replies_) {
        if (!std::exchange(reply.grown, false))
            continue;
        taken.push_back(LiveCheckpoint{id, reply.content, reply.reasoning});
    }
    return taken;
}

void LiveReplies::mark_grown(std::string_view message_id) {
    std::lock_guard lock(mutex_);
    auto found = replies_.find(message_id);
    if (found != replies_.end())
        found->second.grown = true;
}

void LiveReplies::wait_for_replies(std::stop_token stop) const {
    std::unique_lock lock(mutex_);
    made_.wait(lock, stop, [&] { return !replies_.empty(); });
}

bool LiveReplies::locked_elsewhere() const {
    if (!mutex_.try_lock())
        return true;
    mutex_.unlock();
    return false;
}

void LiveReplies::overlay(std::span<storage::ChatMessageRecord> messages) const {
    for (auto& message : messages) {
        if (message.status != MessageStatus::Streaming)
            continue;
        auto it = replies_.find(message.id);
        if (it == replies_.end())
            continue;
        message.content = it->second.content;
        message.reasoning = it->second.reasoning;
        message.stage = it->second.stage;
    }
}

}  // namespace praxle::desktop
