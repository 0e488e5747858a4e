// OpenAI-compatible chat: the request body and the decoding of server-sent-event lines.

#include <cmath>
#include <limits>

#include "praxle/base/json_read.hpp"
#include "praxle/base/json_value.hpp"
#include "praxle/base/text.hpp"
#include "praxle/providers/openai_wire.hpp"
#include "praxle/providers/stream.hpp"

namespace praxle::providers {

namespace {

using openai_wire::WireChoice;
using openai_wire::WireChunk;
using openai_wire::WireDelta;
using openai_wire::WireToolDelta;

// ---- What one chunk contributes ---------------------------------------------------------------

struct ToolCallPiece {
    std::optional<std::uint64_t> index;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> arguments;
};

struct ChunkUpdate {
    std::vector<StreamEvent> events;
    std::vector<ToolCallPiece> pieces;
    std::optional<std::string> finish_reason;
    std::optional<TokenCounts> token_counts;
    std::optional<TokenRates> token_rates;
};

std::optional<float> positive_rate(std::optional<double> value) {
    if (!value)
        return std::nullopt;
    double d = *value;
    if (!(d > 0) || !std::isfinite(d) || d > std::numeric_limits<float>::max())
        return std::nullopt;
    float f = static_cast<float>(d);
    if (!(f > 0))
        return std::nullopt;
    return f;
}

std::optional<std::string> chunk_error(const WireChunk& chunk) {
    if (chunk.error) {
        const nlohmann::json& e = chunk.error->value;
        if (e.is_object()) {
            auto message = e.find("message");
            if (message != e.end() && message->is_string())
                return message->get<std::string>();
        }
        if (e.is_string())
            return e.get<std::string>();
        return json::dump_compact(e);
    }
    if (chunk.object && chunk.object->error) {
        if (chunk.message && chunk.message->value.is_string()) {
            return chunk.message->value.get<std::string>();
        }
        return std::string("no details");
    }
    return std::nullopt;
}

Expected<ChunkUpdate, ProviderError> read_openai_chunk(WireChunk& chunk) {
    if (auto error = chunk_error(chunk))
        return unexpected(ProviderError::server_error(*error));
    ChunkUpdate update;
    if (chunk.timings) {
        update.token_rates = TokenRates{positive_rate(chunk.timings->prompt_per_second),
                                        positive_rate(chunk.timings->predicted_per_second)};
    }
    if (chunk.usage) {
        update.token_counts =
            TokenCounts{chunk.usage->prompt_tokens, chunk.usage->completion_tokens};
    }
    if (chunk.prompt_progress) {
        update.events.emplace_back(events::PromptProgress{chunk.prompt_progress->processed,
                                                          chunk.prompt_progress->total,
                                                          chunk.prompt_progress->cache});
    }
    for (WireChoice& choice : chunk.choices) {
        WireDelta& source = choice.delta.empty() && choice.message ? *choice.message : choice.delta;
        std::optional<std::string>& reasoning =
            source.reasoning_content ? source.reasoning_content : source.reasoning;
        if (reasoning && !reasoning->empty()) {
            update.events.emplace_back(events::Reasoning{std::move(*reasoning)});
        }
        if (source.content && !source.content->empty()) {
            update.events.emplace_back(events::Content{std::move(*source.content)});
        }
        if (source.tool_calls) {
            for (WireToolDelta& t : *source.tool_calls) {
                ToolCallPiece piece;
                piece.index = t.index;
                piece.id = std::move(t.id);
                if (t.function) {
                    piece.name = std::move(t.function->name);
                    if (t.function->arguments) {
                        const nlohmann::json& a = t.function->arguments->value;
                        piece.arguments =
                            a.is_string() ? a.get<std::string>() : json::dump_compact(a);
                    }
                }
                update.pieces.push_back(std::move(piece));
            }
        }
        if (choice.finish_reason)
            update.finish_reason = std::move(choice.finish_reason);
    }
    return update;
}

// ---- Tool-call assembly -----------------------------------------------------------------------

std::string placeholder_id(std::uint64_t slot) {
    return "call_" + std::to_string(slot);
}

Expected<void, ProviderError> merge_piece(const ToolCallPiece& piece, DecodeContext& ctx) {
    std::vector<ToolCall>& calls = ctx.tool_calls;
    const std::uint64_t n = calls.size();
    const bool has_name = piece.name && !piece.name->empty();
    const bool has_id = piece.id && !piece.id->empty();
    std::uint64_t slot = 0;
    if (piece.index) {
        auto known = ctx.tool_slots.find(*piece.index);
        slot = known != ctx.tool_slots.end() ? known->second : *piece.index;
        if (slot < n && has_id) {
            const ToolCall& call = calls[slot];
            if (call.id != *piece.id && !call.name.empty()) {
                std::uint64_t same_id = n;
                for (std::uint64_t i = 0; i < n; ++i) {
                    if (calls[i].id == *piece.id) {
                        same_id = i;
                        break;
                    }
                }
                if (same_id < n) {
                    slot = same_id;
                } else if (has_name) {
                    slot = n;
                }
            }
        } else if (slot < n) {
            const ToolCall& call = calls[slot];
            if (has_name && !call.name.empty() && !call.arguments.empty())
                slot = n;
        }
        ctx.tool_slots[*piece.index] = slot;
    } else if (!has_name) {
        slot = n == 0 ? 0 : n - 1;
    } else if (n == 0) {
        slot = 0;
    } else {
        const ToolCall& last = calls[n - 1];
        slot = last.name.empty() || (has_id && last.id == *piece.id) ? n - 1 : n;
    }
    if (slot >= ctx.limits.max_tool_calls) {
        return unexpected(ProviderError::bad_response("tool call index " + std::to_string(slot) +
                                                      " is out of range"));
    }
    while (calls.size() < slot + 1)
        calls.push_back({placeholder_id(calls.size()), {}, {}});
    ToolCall& call = calls[slot];
    if (has_id && call.id == placeholder_id(slot))
        call.id = *piece.id;
    if (piece.name && *piece.name != call.name)
        call.name += *piece.name;
    if (piece.arguments)
        call.arguments += *piece.arguments;
    if (call.name.size() > ctx.limits.max_tool_name_bytes ||
        call.arguments.size() > ctx.limits.max_tool_argument_bytes) {
        return unexpected(ProviderError::bad_response("a tool call is too long"));
    }
    return {};
}

Expected<LineOutcome, ProviderError> apply_chunk(WireChunk& chunk, DecodeContext& ctx) {
    ChunkUpdate update = TRY(read_openai_chunk(chunk));
    bool active = update.finish_reason || !update.pieces.empty() || update.token_counts;
    if (!active) {
        for (const StreamEvent& e : update.events) {
            if (!std::holds_alternative<events::PromptProgress>(e))
                active = true;
        }
    }
    if (update.token_counts)
        ctx.token_counts = update.token_counts;
    if (update.token_rates)
        ctx.token_rates = update.token_rates;
    if (update.finish_reason)
        ctx.finish_reason = std::move(update.finish_reason);

    for (StreamEvent& e : update.events) {
        if (auto* c = std::get_if<events::Content>(&e)) {
            ctx.splitter.feed_content(c->text, ctx.on_event);
        } else if (auto* r = std::get_if<events::Reasoning>(&e)) {
            ctx.splitter.feed_reasoning(r->text, ctx.on_event);
        } else {
            ctx.on_event(std::move(e));
        }
    }
    if (!update.pieces.empty()) {
        ctx.splitter.note_tool_calls(ctx.on_event);
        for (const ToolCallPiece& piece : update.pieces) {
            TRY(merge_piece(piece, ctx));
            ctx.on_event(events::ToolCallDelta{});
        }
    }
    return active ? LineOutcome::active : LineOutcome::quiet;
}

// A chunk that gives one text and nothing else, as apply_chunk takes it.
LineOutcome apply_text(std::string_view text, openai_wire::ChunkShape::Text which,
                       DecodeContext& ctx) {
    if (text.empty())
        return LineOutcome::quiet;
    if (which == openai_wire::ChunkShape::Text::content)
        ctx.splitter.feed_content(text, ctx.on_event);
    else
        ctx.splitter.feed_reasoning(text, ctx.on_event);
    return LineOutcome::active;
}

// ---- The request body -------------------------------------------------------------------------

bool is_json_text(std::string_view text) {
    return json::parse_value(text).has_value();
}

nlohmann::json encode_message(const RequestMessage& m) {
    nlohmann::json out = nlohmann::json::object();
    if (m.role == ChatRole::Assistant && !m.tool_calls.empty()) {
        out["role"] = "assistant";
        out["content"] = m.content;
        nlohmann::json calls = nlohmann::json::array();
        for (const ToolCall& call : m.tool_calls) {
            calls.push_back(
                {{"id", call.id},
                 {"type", "function"},
                 {"function",
                  {{"name", call.name},
                   {"arguments", is_json_text(call.arguments) ? call.arguments : "{}"}}}});
        }
        out["tool_calls"] = std::move(calls);
    } else if (m.role == ChatRole::Tool) {
        out["role"] = "tool";
        out["tool_call_id"] = m.tool_call_id.value_or("");
        out["content"] = m.content;
    } else {
        out["role"] = std::string(to_word(m.role));
        out["content"] = m.content;
    }
    return out;
}

}  // namespace

nlohmann::json openai_chat_body(const ChatRequest& request, bool stream_options,
                                bool return_progress) {
    nlohmann::json body = nlohmann::json::object();
    body["model"] = request.model;
    nlohmann::json messages = nlohmann::json::array();
    for (const RequestMessage& m : request.messages)
        messages.push_back(encode_message(m));
    body["messages"] = std::move(messages);
    body["stream"] = true;
    if (!request.tools.empty()) {
        body["tools"] = request.tools;
        body["tool_choice"] = "auto";
    } else if (request.json) {
        body["response_format"] = {{"type", "json_object"}};
    }
    if (request.max_tokens)
        body["max_tokens"] = *request.max_tokens;
    switch (request.thinking) {
        case Thinking::Default:
            break;
        case Thinking::Off:
            body["chat_template_kwargs"] = {{"enable_thinking", false}};
            body["reasoning_effort"] = "low";
            break;
        case Thinking::Low:
            body["reasoning_effort"] = "low";
            break;
        case Thinking::Medium:
            body["reasoning_effort"] = "medium";
            break;
        case Thinking::High:
            body["reasoning_effort"] = "high";
            break;
    }
    if (stream_options)
        body["stream_options"] = {{"include_usage", true}};
    if (return_progress)
        body["return_progress"] = true;
    return body;
}

DecodeContext::DecodeContext(ThinkSplitter& think_splitter, const StreamCallback& event_callback,
                             const ProviderLimits& provider_limits)
    : splitter(think_splitter),
      on_event(event_callback),
      limits(provider_limits),
      chunk_shape(std::make_unique<openai_wire::ChunkShape>()) {}

DecodeContext::~DecodeContext() = default;

Expected<LineOutcome, ProviderError> decode_openai_line(std::string_view line, DecodeContext& ctx) {
    if (line.starts_with("data:")) {
        std::string_view payload = trim_white_space(line.substr(5));
        if (payload.empty())
            return LineOutcome::quiet;
        if (payload == "[DONE]") {
            if (!ctx.finish_reason)
                ctx.finish_reason = "stop";
            return LineOutcome::done;
        }
        if (auto text = openai_wire::shaped_text(*ctx.chunk_shape, payload))
            return apply_text(*text, ctx.chunk_shape->text, ctx);
        auto chunk = openai_wire::read_chunk(payload, ctx.chunk_shape.get());
        if (!chunk) {
            return unexpected(
                ProviderError::bad_response("bad stream chunk: " + chunk.error().text()));
        }
        return apply_chunk(*chunk, ctx);
    }
    std::string_view rest = trim_start_white_space(line);
    if (rest.empty() || rest.front() != '{')
        return LineOutcome::quiet;
    if (auto text = openai_wire::shaped_text(*ctx.chunk_shape, rest))
        return apply_text(*text, ctx.chunk_shape->text, ctx);
    auto chunk = openai_wire::read_chunk(rest, ctx.chunk_shape.get());
    if (!chunk)
        return LineOutcome::quiet;
    return apply_chunk(*chunk, ctx);
}

}  // namespace praxle::providers
