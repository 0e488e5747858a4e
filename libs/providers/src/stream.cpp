#include "praxle/providers/stream.hpp"

#include <algorithm>

#include "praxle/base/json_value.hpp"
#include "praxle/base/text.hpp"
#include "praxle/providers/exchange.hpp"
#include "praxle/providers/lines.hpp"

namespace praxle::providers {

namespace {

bool is_refusal(const Expected<ProviderResponse, ProviderError>& result) {
    return !result && result.error().kind == ProviderError::Kind::Status &&
           (result.error().status == 400 || result.error().status == 422);
}

enum class Outcome { running, cancelled, ended, body_ended };

}  // namespace

bool mentions_stream_options(std::string_view text) {
    std::string lower = ascii_lower(text);
    return lower.find("stream_options") != std::string::npos ||
           lower.find("include_usage") != std::string::npos;
}

bool mentions_thinking_params(std::string_view text) {
    std::string lower = ascii_lower(text);
    std::replace(lower.begin(), lower.end(), '_', ' ');
    return lower.find("reasoning effort") != std::string::npos ||
           lower.find("chat template kwargs") != std::string::npos ||
           lower.find("enable thinking") != std::string::npos;
}

void clean_up_tool_calls(std::vector<ToolCall>& calls) {
    std::erase_if(calls, [](const ToolCall& c) { return c.name.empty(); });
    for (ToolCall& c : calls) {
        if (is_blank(c.arguments))
            c.arguments = "{}";
    }
}

Expected<ChatReply, ProviderError> stream_chat(const ProviderClient& client,
                                               const ProviderEndpoint& endpoint,
                                               const ChatRequest& request,
                                               const CancellationToken& cancel,
                                               const StreamCallback& on_event, const Clock& clock) {
    const ProviderLimits& limits = client.limits();
    const std::string base_url = endpoint.base_url.text();
    const std::string key = server_key(base_url);
    const bool openai = endpoint.kind == ProviderKind::OpenAiCompatible;

    auto send = [&](const nlohmann::json& body) {
        HttpRequest http = api_request(endpoint, "POST", openai ? "chat/completions" : "api/chat");
        http.headers.push_back({"Content-Type", "application/json"});
        http.body = json::dump_compact(body);
        return send_provider_request(client, std::move(http), limits.first_reply_wait, cancel);
    };

    // The body is built once; each retry removes keys from it and sends again, never twice.
    bool thinking_dropped = false;
    nlohmann::json body = openai ? openai_chat_body(request, !client.refuses_stream_options(key),
                                                    client.is_llama_cpp(key))
                                 : ollama_chat_body(request);
    auto result = send(body);
    if (openai) {
        if (body.contains("stream_options") && is_refusal(result) &&
            mentions_stream_options(result.error().text)) {
            body.erase("stream_options");
            result = send(body);
            if (result)
                client.note_stream_options_refused(key);
        }
        if (request.thinking != Thinking::Default && is_refusal(result) &&
            mentions_thinking_params(result.error().text)) {
            body.erase("reasoning_effort");
            body.erase("chat_template_kwargs");
            result = send(body);
            thinking_dropped = true;
        }
    } else if (body.contains("think") && is_refusal(result) &&
               ascii_lower(result.error().text).find("think") != std::string::npos) {
        body.erase("think");
        result = send(body);
        thinking_dropped = true;
    }
    if (!result) {
        if (result.error().kind == ProviderError::Kind::Cancelled) {
            ChatReply reply;
            reply.cancelled = true;
            return reply;
        }
        return unexpected(std::move(result.error()));
    }
    ProviderResponse& response = *result;

    if (openai) {
        auto server = response.header("Server");
        if (server && server->size() >= 9 && server->starts_with("llama.cpp")) {
            client.note_llama_cpp(key);
        }
    }
    on_event(events::Responded{});

    ChatReply reply;
    reply.thinking_dropped = thinking_dropped;
    ThinkSplitter splitter =
        new_think_splitter(client.think_starts(), base_url, request, limits, clock);
    DecodeContext ctx(splitter, on_event, limits);
    LineSplitter lines(limits.max_stream_bytes, limits.max_line_bytes);
    auto decode = [&](std::string_view line) {
        return openai ? decode_openai_line(line, ctx) : decode_ollama_line(line, ctx);
    };

    std::chrono::nanoseconds wait = limits.first_reply_wait;
    Outcome outcome = Outcome::running;
    std::optional<ProviderError> error;
    while (outcome == Outcome::running && !error) {
        HttpTransfer::Chunk chunk = response.next_chunk(deadline_after(wait));
        switch (chunk.kind) {
            case HttpTransfer::Chunk::Kind::cancelled:
                outcome = Outcome::cancelled;
                break;
            case HttpTransfer::Chunk::Kind::deadline:
                error = ProviderError::timeout();
                break;
            case HttpTransfer::Chunk::Kind::error:
                error = body_read_error(chunk.error);
                break;
            case HttpTransfer::Chunk::Kind::data: {
                auto complete = lines.feed(chunk.bytes);
                if (!complete) {
                    error = std::move(complete.error());
                    break;
                }
                for (std::string_view line : *complete) {
                    auto decoded = decode(line);
                    if (!decoded) {
                        error = std::move(decoded.error());
                        break;
                    }
                    if (*decoded == LineOutcome::active)
                        wait = limits.chunk_wait;
                    if (*decoded == LineOutcome::done) {
                        outcome = Outcome::ended;
                        break;
                    }
                }
                break;
            }
            case HttpTransfer::Chunk::Kind::end: {
                auto last = lines.finish();
                if (!last) {
                    error = std::move(last.error());
                    break;
                }
                outcome = Outcome::body_ended;
                if (*last) {
                    auto decoded = decode(**last);
                    if (!decoded) {
                        error = std::move(decoded.error());
                    } else if (*decoded == LineOutcome::done) {
                        outcome = Outcome::ended;
                    }
                }
                break;
            }
        }
    }
    if (!error && outcome == Outcome::body_ended && (!openai || !ctx.finish_reason)) {
        error = ProviderError::connection_lost();
    }
    if (error) {
        splitter.release(on_event);
        return unexpected(std::move(*error));
    }

    reply.cancelled = outcome == Outcome::cancelled;
    if (ctx.finish_reason)
        reply.finish_reason = finish_reason_of(*ctx.finish_reason);
    reply.token_counts = ctx.token_counts;
    reply.token_rates = ctx.token_rates;
    splitter.finish(finished_normally(reply), on_event);
    reply.tool_calls = std::move(ctx.tool_calls);
    clean_up_tool_calls(reply.tool_calls);
    learn_think_start(client.think_starts(), base_url, request.model, splitter, reply);
    return reply;
}

}  // namespace praxle::providers
