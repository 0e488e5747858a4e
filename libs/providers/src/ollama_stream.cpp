// Ollama chat: the request body and the decoding of newline-delimited JSON lines.

#include <cmath>
#include <limits>
#include <map>

#include "praxle/base/json_read.hpp"
#include "praxle/base/json_value.hpp"
#include "praxle/base/text.hpp"
#include "praxle/providers/stream.hpp"
#include "praxle/providers/wire.hpp"

namespace praxle::providers {

namespace {

struct WireMessage {
    PRAXLE_JSON_RECORD(WireMessage, field(std::string, content, defaulted),
                       field(std::optional<std::string>, thinking, optional),
                       field(std::vector<JsonValue>, tool_calls, defaulted));
};

struct WireChunk {
    PRAXLE_JSON_RECORD(WireChunk, field(std::optional<WireMessage>, message, optional),
                       field(bool, done, defaulted),
                       field(std::optional<std::string>, done_reason, optional),
                       field(std::optional<std::uint32_t>, prompt_eval_count, optional),
                       field(std::optional<std::uint32_t>, eval_count, optional),
                       field(std::optional<std::uint64_t>, prompt_eval_duration, optional),
                       field(std::optional<std::uint64_t>, eval_duration, optional),
                       field(std::optional<std::string>, error, optional));
};

struct OllamaCall {
    std::string name;
    std::string arguments;
};

// A whole tool call of a message; elements of another shape give nothing.
std::optional<OllamaCall> read_tool_call(const nlohmann::json& element) {
    if (!element.is_object())
        return std::nullopt;
    auto function = element.find("function");
    if (function == element.end() || !function->is_object())
        return std::nullopt;
    auto name = function->find("name");
    if (name == function->end() || !name->is_string())
        return std::nullopt;
    OllamaCall call{name->get<std::string>(), "{}"};
    auto arguments = function->find("arguments");
    if (arguments != function->end() && !arguments->is_null()) {
        call.arguments =
            arguments->is_string() ? arguments->get<std::string>() : json::dump_compact(*arguments);
    }
    return call;
}

std::optional<float> per_second(std::optional<std::uint32_t> count,
                                std::optional<std::uint64_t> nanos) {
    if (!count || !nanos || *nanos == 0)
        return std::nullopt;
    double rate = static_cast<double>(*count) * 1'000'000'000.0 / static_cast<double>(*nanos);
    if (!(rate > 0) || !std::isfinite(rate) || rate > std::numeric_limits<float>::max()) {
        return std::nullopt;
    }
    float f = static_cast<float>(rate);
    if (!(f > 0))
        return std::nullopt;
    return f;
}

nlohmann::json arguments_value(const std::string& text) {
    auto value = json::parse_value(text);
    return value ? std::move(*value) : nlohmann::json::object();
}

}  // namespace

nlohmann::json ollama_chat_body(const ChatRequest& request) {
    nlohmann::json body = nlohmann::json::object();
    body["model"] = request.model;
    nlohmann::json messages = nlohmann::json::array();
    std::map<std::string, std::string> tool_names;
    for (const RequestMessage& m : request.messages) {
        nlohmann::json out = nlohmann::json::object();
        if (m.role == ChatRole::Assistant && !m.tool_calls.empty()) {
            for (const ToolCall& call : m.tool_calls)
                tool_names[call.id] = call.name;
            out["role"] = "assistant";
            out["content"] = m.content;
            nlohmann::json calls = nlohmann::json::array();
            for (const ToolCall& call : m.tool_calls) {
                calls.push_back(
                    {{"id", call.id},
                     {"function",
                      {{"name", call.name}, {"arguments", arguments_value(call.arguments)}}}});
            }
            out["tool_calls"] = std::move(calls);
        } else if (m.role == ChatRole::Tool) {
            out["role"] = "tool";
            out["content"] = m.content;
            if (m.tool_call_id) {
                out["tool_call_id"] = *m.tool_call_id;
                if (auto it = tool_names.find(*m.tool_call_id); it != tool_names.end()) {
                    out["tool_name"] = it->second;
                }
            }
        } else {
            out["role"] = std::string(to_word(m.role));
            out["content"] = m.content;
        }
        messages.push_back(std::move(out));
    }
    body["messages"] = std::move(messages);
    body["stream"] = true;
    if (!request.tools.empty()) {
        body["tools"] = request.tools;
    } else if (request.json) {
        body["format"] = "json";
    }
    nlohmann::json options = nlohmann::json::object();
    if (request.num_ctx)
        options["num_ctx"] = *request.num_ctx;
    if (request.max_tokens)
        options["num_predict"] = *request.max_tokens;
    if (!options.empty())
        body["options"] = std::move(options);
    switch (request.thinking) {
        case Thinking::Default:
            break;
        case Thinking::Off:
            body["think"] = false;
            break;
        case Thinking::Low:
            body["think"] = "low";
            break;
        case Thinking::Medium:
            body["think"] = "medium";
            break;
        case Thinking::High:
            body["think"] = "high";
            break;
    }
    return body;
}

Expected<LineOutcome, ProviderError> decode_ollama_line(std::string_view line, DecodeContext& ctx) {
    line = trim_white_space(line);
    if (line.empty())
        return LineOutcome::quiet;
    auto parsed = json::parse<WireChunk>(line);
    if (!parsed) {
        return unexpected(
            ProviderError::bad_response("bad stream chunk: " + parsed.error().text()));
    }
    WireChunk& chunk = *parsed;
    if (chunk.error)
        return unexpected(ProviderError::server_error(*chunk.error));

    std::optional<std::string> reasoning;
    std::optional<std::string> content;
    std::vector<OllamaCall> calls;
    if (chunk.message) {
        if (chunk.message->thinking && !chunk.message->thinking->empty()) {
            reasoning = std::move(chunk.message->thinking);
        }
        if (!chunk.message->content.empty())
            content = std::move(chunk.message->content);
        for (const JsonValue& element : chunk.message->tool_calls) {
            if (auto call = read_tool_call(element.value))
                calls.push_back(std::move(*call));
        }
    }
    const bool produced = reasoning || content || !calls.empty();

    std::optional<TokenCounts> counts;
    std::optional<TokenRates> rates;
    if (chunk.done && (chunk.prompt_eval_count || chunk.eval_count)) {
        counts = TokenCounts{chunk.prompt_eval_count, chunk.eval_count};
        rates = TokenRates{per_second(chunk.prompt_eval_count, chunk.prompt_eval_duration),
                           per_second(chunk.eval_count, chunk.eval_duration)};
    }

    if (reasoning)
        ctx.splitter.feed_reasoning(*reasoning, ctx.on_event);
    if (content)
        ctx.splitter.feed_content(*content, ctx.on_event);
    for (const OllamaCall& call : calls) {
        if (call.name.size() > ctx.limits.max_tool_name_bytes ||
            call.arguments.size() > ctx.limits.max_tool_argument_bytes)
            return unexpected(ProviderError::bad_response("a tool call is too long"));
    }
    if (!calls.empty()) {
        ctx.splitter.note_tool_calls(ctx.on_event);
        for (OllamaCall& call : calls) {
            ctx.on_event(events::ToolCallDelta{});
            ctx.tool_calls.push_back({"call_" + std::to_string(ctx.tool_calls.size()),
                                      std::move(call.name), std::move(call.arguments)});
        }
    }
    if (chunk.done) {
        ctx.finish_reason = std::move(chunk.done_reason);
        ctx.token_counts = counts;
        ctx.token_rates = rates;
        return LineOutcome::done;
    }
    return produced ? LineOutcome::active : LineOutcome::quiet;
}

}  // namespace praxle::providers
