#include "context/kept_tail.hpp"

#include "praxle/base/text.hpp"

namespace praxle::desktop {

ToolRowsByMessage group_tool_rows(std::span<const ToolReplay> rows) {
    ToolRowsByMessage by_message;
    for (const ToolReplay& row : rows)
        by_message[row.message_id].push_back(&row);
    return by_message;
}

std::span<const ToolReplay* const> rows_of(const ToolRowsByMessage& rows, std::string_view id) {
    auto found = rows.find(id);
    if (found == rows.end())
        return {};
    return found->second;
}

bool is_usable_message(const ChatMessageRecord& message, const ToolRowsByMessage& rows) {
    if (message.status == MessageStatus::Error || message.notice)
        return false;
    return !message.content.empty() || !rows_of(rows, message.id).empty();
}

std::uint64_t message_cost(const ChatMessageRecord& message, const ToolRowsByMessage& rows) {
    std::uint64_t cost = message.content.size();
    for (const ToolReplay* row : rows_of(rows, message.id))
        cost += row->arguments.size() + row->model_result.size();
    return cost;
}

std::vector<MessageCost> usable_message_costs(std::span<const ChatMessageRecord> messages,
                                              std::size_t end, const ToolRowsByMessage& rows) {
    std::vector<MessageCost> costs;
    for (std::size_t i = 0; i < end && i < messages.size(); ++i) {
        if (is_usable_message(messages[i], rows))
            costs.push_back({i, message_cost(messages[i], rows)});
    }
    return costs;
}

std::size_t index_of_message(std::span<const ChatMessageRecord> messages,
                             std::optional<std::string_view> id) {
    if (!id)
        return messages.size();
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].id == *id)
            return i;
    }
    return messages.size();
}

std::optional<std::string> select_kept_tail(std::span<const ChatMessageRecord> messages,
                                            const ToolRowsByMessage& rows,
                                            std::optional<std::string_view> current_id,
                                            std::uint64_t budget) {
    std::size_t end = index_of_message(messages, current_id);
    std::vector<MessageCost> costs = usable_message_costs(messages, end, rows);
    std::size_t n = costs.size();
    if (n == 0)
        return std::nullopt;
    auto is_user = [&](std::size_t at) { return messages[costs[at].index].role == ChatRole::User; };

    std::optional<std::size_t> newest_user;
    for (std::size_t at = n; at-- > 0;) {
        if (is_user(at)) {
            newest_user = at;
            break;
        }
    }
    std::size_t start = n - 1;
    std::uint64_t total = costs[n - 1].cost;
    if (newest_user) {
        std::uint64_t sum = 0;
        for (std::size_t at = *newest_user; at < n; ++at)
            sum += costs[at].cost;
        if (sum <= budget) {
            start = *newest_user;
            total = sum;
        }
    }
    while (start > 0 && total + costs[start - 1].cost <= budget) {
        total += costs[start - 1].cost;
        --start;
    }

    if (start == 0) {
        for (std::size_t at = 0; at < n; ++at) {
            if (is_user(at)) {
                if (at == 0)
                    return std::nullopt;
                return messages[costs[at].index].id;
            }
        }
        return std::nullopt;
    }
    for (std::size_t at = start; at < n; ++at) {
        if (is_user(at)) {
            start = at;
            break;
        }
    }
    return messages[costs[start].index].id;
}

std::optional<std::string> kept_tail_start(std::span<const ChatMessageRecord> messages,
                                           const ToolRowsByMessage& rows,
                                           std::optional<std::string_view> current_id,
                                           std::uint64_t budget,
                                           const Compaction* compaction_in_use) {
    std::optional<std::string> first_kept = select_kept_tail(messages, rows, current_id, budget);
    if (!first_kept || compaction_in_use == nullptr)
        return first_kept;
    std::size_t start = index_of_message(messages, *first_kept);
    std::size_t previous = index_of_message(messages, compaction_in_use->first_kept_message_id);
    if (start < messages.size() && (previous == messages.size() || previous < start))
        return first_kept;
    return std::nullopt;
}

std::string transcript_entry(const ChatMessageRecord& message, const ToolRowsByMessage& rows) {
    std::string text = message.role == ChatRole::User ? "USER: " : "ASSISTANT: ";
    text += message.content;
    for (const ToolReplay* row : rows_of(rows, message.id)) {
        text += "\n[";
        text += row->tool;
        text += ' ';
        text += prefix_bytes(row->arguments, kTranscriptToolBytes);
        text += "]\n";
        text += prefix_bytes(row->model_result, kTranscriptToolBytes);
    }
    return text;
}

std::vector<TranscriptEntry> transcript_entries(std::span<const ChatMessageRecord> messages,
                                                std::size_t first, std::size_t end,
                                                const ToolRowsByMessage& rows) {
    std::vector<TranscriptEntry> entries;
    for (std::size_t i = first; i < end && i < messages.size(); ++i) {
        if (is_usable_message(messages[i], rows))
            entries.push_back({i, transcript_entry(messages[i], rows)});
    }
    return entries;
}

}  // namespace praxle::desktop
