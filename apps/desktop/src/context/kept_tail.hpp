#pragma once
// Which recent messages a compaction keeps word for word, and how the older ones are written out
// for the summariser. Everything works on byte lengths of the stored texts; the routines hold
// pointers into the caller's rows and copy nothing they do not return.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "praxle/storage/chat.hpp"
#include "praxle/storage/tool_action.hpp"

namespace praxle::desktop {

using storage::ChatMessageRecord;
using storage::Compaction;
using storage::ToolReplay;

// Each message's tool rows, in stored order, keyed by message id (views into the rows).
using ToolRowsByMessage = std::unordered_map<std::string_view, std::vector<const ToolReplay*>>;
ToolRowsByMessage group_tool_rows(std::span<const ToolReplay> rows);

// The rows of one message (empty when it has none).
std::span<const ToolReplay* const> rows_of(const ToolRowsByMessage& rows, std::string_view id);

// A message the model can be shown: not an error, not a notice, and with text or tool rows.
bool is_usable_message(const ChatMessageRecord& message, const ToolRowsByMessage& rows);

// The bytes of a message's content plus the arguments and results of its tool rows.
std::uint64_t message_cost(const ChatMessageRecord& message, const ToolRowsByMessage& rows);

struct MessageCost {
    std::size_t index = 0;  // into the messages given
    std::uint64_t cost = 0;
};
// (index, cost) of every usable message among messages[0, end), in order.
std::vector<MessageCost> usable_message_costs(std::span<const ChatMessageRecord> messages,
                                              std::size_t end, const ToolRowsByMessage& rows);

// The index of the message with `id`, or messages.size() when there is none (or no id).
std::size_t index_of_message(std::span<const ChatMessageRecord> messages,
                             std::optional<std::string_view> id);

// The first message to keep when the messages before `current_id` are kept within `budget`
// bytes: the tail starts with a user message whenever one is in reach and never comes out empty.
// None when there is nothing before the current message, or when everything fits from the
// first user message on.
std::optional<std::string> select_kept_tail(std::span<const ChatMessageRecord> messages,
                                            const ToolRowsByMessage& rows,
                                            std::optional<std::string_view> current_id,
                                            std::uint64_t budget);

// As select_kept_tail, but none unless the start lies after the first kept message of the
// compaction in use (so a compaction now would move the compaction point forward).
std::optional<std::string> kept_tail_start(std::span<const ChatMessageRecord> messages,
                                           const ToolRowsByMessage& rows,
                                           std::optional<std::string_view> current_id,
                                           std::uint64_t budget,
                                           const Compaction* compaction_in_use);

// Arguments and results are shown to the summariser up to this many bytes each.
inline constexpr std::size_t kTranscriptToolBytes = 2048;

// "USER: …" or "ASSISTANT: …" with each tool call as "\n[tool args]\nresult".
std::string transcript_entry(const ChatMessageRecord& message, const ToolRowsByMessage& rows);

struct TranscriptEntry {
    std::size_t index = 0;  // into the messages given
    std::string text;
};
// The entries of the usable messages among messages[first, end), in order.
std::vector<TranscriptEntry> transcript_entries(std::span<const ChatMessageRecord> messages,
                                                std::size_t first, std::size_t end,
                                                const ToolRowsByMessage& rows);

}  // namespace praxle::desktop
