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

namespace {

// The request sent, and sent again with the keys a server refused taken out of the body (each
// at most once); whether the thinking options were among them.
struct SentRequest {
    Expected<ProviderResponse, ProviderError> result;
    bool thinking_dropped = false;
};

SentRequest send_chat_request(const ProviderClient& client, const ProviderEndpoint& endpoint,
                              const ChatRequest& request, const CancellationToken& cancel,
                              const std::string& key) {
    const bool openai = endpoint.kind == ProviderKind::OpenAiCompatible;
    auto send = [&](const nlohmann::json& body) {
        HttpRequest http = api_request(endpoint, "POST", openai ? "chat/completions" : "api/chat");
        http.headers.push_back({"Content-Type", "application/json"});
        http.body = json::dump_compact(body);
        return send_provider_request(client, std::move(http), client.limits().first_reply_wait,
                                     cancel);
    };

    // The body is built once; each retry removes keys from it and sends again, never twice.
    nlohmann::json body = openai ? openai_chat_body(request, !client.refuses_stream_options(key),
                                                    client.is_llama_cpp(key))
                                 : ollama_chat_body(request);
    SentRequest sent{send(body), false};
    auto& result = sent.result;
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
            sent.thinking_dropped = true;
        }
    } else if (body.contains("think") && is_refusal(result) &&
               ascii_lower(result.error().text).find("think") != std::string::npos) {
        body.erase("think");
        result = send(body);
        sent.thinking_dropped = true;
    }
    return sent;
}

// How reading the reply's body ended: an outcome, or the error that ended it.
struct StreamEnd {
    Outcome outcome = Outcome::running;
    std::optional<ProviderError> error;
};

// Reads the body's lines into `decode` until the stream is done, ends, is cancelled or fails.
// The first piece may take the first-reply wait; once a line brought something, each next piece
// gets the chunk wait.
template <typename Decode>
StreamEnd read_reply_stream(ProviderResponse& response, const ProviderLimits& limits,
                            Decode&& decode, const std::function<void()>& after_read) {
    LineSplitter lines(limits.max_stream_bytes, limits.max_line_bytes);
    std::chrono::nanoseconds wait = limits.first_reply_wait;
    StreamEnd end;
    while (end.outcome == Outcome::running && !end.error) {
        HttpTransfer::Chunk chunk = response.next_chunk(deadline_after(wait));
        switch (chunk.kind) {
            case HttpTransfer::Chunk::Kind::cancelled:
                end.outcome = Outcome::cancelled;
                break;
            case HttpTransfer::Chunk::Kind::deadline:
                end.error = ProviderError::timeout();
                break;
            case HttpTransfer::Chunk::Kind::error:
                end.error = body_read_error(chunk.error);
                break;
            case HttpTransfer::Chunk::Kind::data: {
                auto complete = lines.feed(chunk.bytes);
                if (!complete) {
                    end.error = std::move(complete.error());
                    break;
                }
                for (std::string_view line : *complete) {
                    auto decoded = decode(line);
                    if (!decoded) {
                        end.error = std::move(decoded.error());
                        break;
                    }
                    if (*decoded == LineOutcome::active)
                        wait = limits.chunk_wait;
                    if (*decoded == LineOutcome::done) {
                        end.outcome = Outcome::ended;
                        break;
                    }
                }
                if (after_read)
                    after_read();
                response.give_back(std::move(chunk.bytes));
                break;
            }
            case HttpTransfer::Chunk::Kind::end: {
                auto last = lines.finish();
                if (!last) {
                    end.error = std::move(last.error());
                    break;
                }
                end.outcome = Outcome::body_ended;
                if (*last) {
                    auto decoded = decode(**last);
                    if (!decoded) {
                        end.error = std::move(decoded.error());
                    } else if (*decoded == LineOutcome::done) {
                        end.outcome = Outcome::ended;
                    }
                }
                break;
            }
        }
    }
    return end;
}

}  // namespace

Expected<ChatReply, ProviderError> stream_chat(const ProviderClient& client,
                                               const ProviderEndpoint& endpoint,
                                               const ChatRequest& request,
                                               const CancellationToken& cancel,
                                               const StreamCallback& on_event, const Clock& clock) {
    return stream_chat(client, endpoint, request, cancel, on_event, {}, clock);
}

Expected<ChatReply, ProviderError> stream_chat(
    const ProviderClient& client, const ProviderEndpoint& endpoint, const ChatRequest& request,
    const CancellationToken& cancel, const StreamCallback& on_event,
    const std::function<void()>& after_read, const Clock& clock) {
    const ProviderLimits& limits = client.limits();
    const std::string base_url = endpoint.base_url.text();
    const std::string key = server_key(base_url);
    const bool openai = endpoint.kind == ProviderKind::OpenAiCompatible;

    SentRequest sent = send_chat_request(client, endpoint, request, cancel, key);
    if (!sent.result) {
        if (sent.result.error().kind == ProviderError::Kind::Cancelled) {
            ChatReply reply;
            reply.cancelled = true;
            return reply;
        }
        return unexpected(std::move(sent.result.error()));
    }
    ProviderResponse& response = *sent.result;
    if (openai) {
        auto server = response.header("Server");
        if (server && server->size() >= 9 && server->starts_with("llama.cpp")) {
            client.note_llama_cpp(key);
        }
    }
    on_event(events::Responded{});

    ChatReply reply;
    reply.thinking_dropped = sent.thinking_dropped;
    ThinkSplitter splitter =
        new_think_splitter(client.think_starts(), base_url, request, limits, clock);
    DecodeContext ctx(splitter, on_event, limits);
    StreamEnd end = read_reply_stream(
        response, limits,
        [&](std::string_view line) {
            return openai ? decode_openai_line(line, ctx) : decode_ollama_line(line, ctx);
        },
        after_read);
    // A body that ends without its closing line was cut off, unless an OpenAI-compatible one
    // gave its finish reason.
    if (!end.error && end.outcome == Outcome::body_ended && (!openai || !ctx.finish_reason)) {
        end.error = ProviderError::connection_lost();
    }
    if (end.error) {
        splitter.release(on_event);
        return unexpected(std::move(*end.error));
    }

    reply.cancelled = end.outcome == Outcome::cancelled;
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
