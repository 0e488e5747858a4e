#pragma once
// The live copy of every assistant message being streamed, by message id. The stream callback
// appends each piece; message listings show streaming messages through their copies; the end
// of a chat's run drops every copy of the chat.
//
// A listing reads the database while it holds this table's lock (live replies before the
// database), so it sees each copy either before or after a whole piece.
//
// Each copy also remembers whether it grew since its text was last taken for a checkpoint
// (reply/checkpoints.hpp), so a crash loses at most the text of the last few seconds.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/lock_order.hpp"
#include "praxle/base/checked_mutex.hpp"
#include "praxle/base/text.hpp"
#include "praxle/base/text_hash.hpp"
#include "praxle/storage/chat.hpp"

namespace praxle::desktop {

// The assistant message being streamed right now.
struct LiveReply {
    std::string session_id;
    std::string content;
    std::string reasoning;
    std::optional<storage::ChatStage> stage;
    Utf16Counter content_units;  // UTF-16 length of `content`, kept piece by piece
    Utf16Counter reasoning_units;
    // Grown since the checkpoint writer last took its text.
    bool grown = false;
};

// The text of a live copy, taken for its message row.
struct LiveCheckpoint {
    std::string message_id;
    std::string content;
    std::string reasoning;
};

// Where a piece landed: the UTF-16 lengths of content and reasoning before it.
struct PieceOffsets {
    std::uint32_t content_at = 0;
    std::uint32_t reasoning_at = 0;
};

class LiveReplies {
  public:
    LiveReplies() = default;
    LiveReplies(const LiveReplies&) = delete;
    LiveReplies& operator=(const LiveReplies&) = delete;

    // Appends a piece to the message's copy, made for `session_id` on its first piece.
    PieceOffsets append(std::string_view message_id, std::string_view session_id,
                        std::string_view piece, bool is_reasoning);
    void set_stage(std::string_view message_id, std::string_view session_id,
                   const storage::ChatStage& stage);
    void put(std::string_view message_id, LiveReply reply);
    std::optional<LiveReply> get(std::string_view message_id) const;
    void remove(std::string_view message_id);
    // Drops every copy of the chat.
    void remove_session(std::string_view session_id);
    std::size_t size() const;

    // Runs `read()` (which takes the database lock) while this table is locked, and then, still
    // locked, shows each streaming message of `messages_of(*result)` through its live copy.
    template <typename Read, typename Messages>
    auto read_overlaid(Read&& read, Messages&& messages_of) {
        std::lock_guard lock(mutex_);
        auto loaded = read();
        if (loaded)
            overlay(messages_of(*loaded));
        return loaded;
    }

    // Copies of the text of every reply that grew since it was last taken; their marks are
    // cleared. The table is locked only while the texts are copied.
    std::vector<LiveCheckpoint> take_grown();
    // Marks a reply as grown again (its checkpoint could not be written); gone replies are skipped.
    void mark_grown(std::string_view message_id);
    // Blocks until some reply exists or `stop` is requested.
    void wait_for_replies(std::stop_token stop) const;

    // Whether another thread holds the lock at this instant.
    bool locked_elsewhere() const;

  private:
    void overlay(std::span<storage::ChatMessageRecord> messages) const;
    LiveReply& entry(std::string_view message_id, std::string_view session_id);

    mutable CheckedMutex mutex_{locks::kLiveReplies};
    // Signalled when a copy is made, for a waiting checkpoint writer.
    mutable std::condition_variable_any made_;
    // Looked up by the id's text as it comes, without a copy of it per piece.
    std::unordered_map<std::string, LiveReply, TextHash, std::equal_to<>> replies_;
};

}  // namespace praxle::desktop
