#pragma once
// Chats in memory for the history and compaction tests: messages with ids m0, m1, … in order,
// created one second apart, and tool rows attached to them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "praxle/storage/chat.hpp"
#include "praxle/storage/tool_action.hpp"

namespace praxle::desktop::testing {

struct ChatBuilder {
    std::vector<storage::ChatMessageRecord> messages;
    std::vector<storage::ToolReplay> rows;

    // Adds a message and returns its id.
    std::string add(ChatRole role, std::string content,
                    MessageStatus status = MessageStatus::Complete) {
        storage::ChatMessageRecord message;
        message.id = "m" + std::to_string(messages.size());
        message.session_id = "chat";
        message.role = role;
        message.content = std::move(content);
        message.status = status;
        message.created_at = stamp(messages.size());
        messages.push_back(std::move(message));
        return messages.back().id;
    }
    std::string user(std::string content) { return add(ChatRole::User, std::move(content)); }
    std::string assistant(std::string content) {
        return add(ChatRole::Assistant, std::move(content));
    }
    storage::ChatMessageRecord& last() { return messages.back(); }

    // A tool call of the last message.
    storage::ToolReplay& call(std::string tool, std::string arguments, std::string result) {
        storage::ToolReplay row;
        row.message_id = messages.back().id;
        row.call_id = "c" + std::to_string(rows.size());
        row.tool = std::move(tool);
        row.arguments = std::move(arguments);
        row.model_result = std::move(result);
        return rows.emplace_back(std::move(row));
    }

    // A completed compaction kept from message `first_kept`, made after the messages so far.
    storage::Compaction compaction(const std::string& first_kept, std::string summary) const {
        storage::Compaction c;
        c.id = "k";
        c.session_id = "chat";
        c.first_kept_message_id = first_kept;
        c.summary = std::move(summary);
        c.created_at = stamp(messages.size());
        return c;
    }

    static std::string stamp(std::size_t index) {
        return fmt::format("2025-01-01T00:{:02}:{:02}.000Z", index / 60 % 60, index % 60);
    }
};

}  // namespace praxle::desktop::testing
