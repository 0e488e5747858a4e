#pragma once
// What passes in and out of a streamed chat request: the request, the events delivered while the
// answer streams, and the reply at its end.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "praxle/base/words.hpp"

namespace praxle::providers {

struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // the JSON text of the arguments as the model produced it

    bool operator==(const ToolCall&) const = default;
};

struct RequestMessage {
    ChatRole role = ChatRole::User;
    std::string content;
    std::vector<ToolCall> tool_calls;         // the calls of an assistant message
    std::optional<std::string> tool_call_id;  // a tool message: the call it answers
};

struct ChatRequest {
    std::string model;
    std::vector<RequestMessage> messages;
    std::vector<nlohmann::json> tools;     // tool definitions, sent as given
    std::optional<std::uint32_t> num_ctx;  // Ollama only
    std::optional<std::uint32_t> max_tokens;
    bool json = false;
    Thinking thinking = Thinking::Default;
};

namespace events {
struct Content {
    std::string text;
    bool operator==(const Content&) const = default;
};
struct Reasoning {
    std::string text;
    bool operator==(const Reasoning&) const = default;
};
// The server accepted the request.
struct Responded {
    bool operator==(const Responded&) const = default;
};
struct PromptProgress {
    std::uint32_t processed = 0;
    std::uint32_t total = 0;
    std::uint32_t cached = 0;
    bool operator==(const PromptProgress&) const = default;
};
// One streamed piece of a tool call arrived.
struct ToolCallDelta {
    bool operator==(const ToolCallDelta&) const = default;
};
// Content arrived and is held back while the splitter decides what it is.
struct ContentHeld {
    bool operator==(const ContentHeld&) const = default;
};
}  // namespace events

using StreamEvent =
    std::variant<events::Content, events::Reasoning, events::Responded, events::PromptProgress,
                 events::ToolCallDelta, events::ContentHeld>;

// Called synchronously, in order, from inside the streaming call; never after it returns.
using StreamCallback = std::function<void(StreamEvent)>;

struct TokenCounts {
    std::optional<std::uint32_t> prompt_tokens;
    std::optional<std::uint32_t> completion_tokens;
    bool operator==(const TokenCounts&) const = default;
};

struct TokenRates {
    std::optional<float> prompt_per_second;
    std::optional<float> output_per_second;
    bool operator==(const TokenRates&) const = default;
};

// How the server said the reply ended. The wire's words are read in one place,
// finish_reason_of; any word but these four is Other.
enum class FinishReason : std::uint8_t { Stop, Length, ToolCalls, Error, Other };

// "stop", "length", "tool_calls" and "error" as themselves; every other word as Other.
FinishReason finish_reason_of(std::string_view wire);

struct ChatReply {
    std::vector<ToolCall> tool_calls;
    std::optional<FinishReason> finish_reason;
    std::optional<TokenCounts> token_counts;
    std::optional<TokenRates> token_rates;
    bool cancelled = false;
    bool thinking_dropped = false;
};

// Not cancelled, and the finish reason is neither Length nor Error.
bool finished_normally(const ChatReply& reply);

}  // namespace praxle::providers
