// The instruments of the compatibility run: probe requests, the text and timed streams, the
// cancellable model information, and the texts of the long prompt.
#include <random>

#include <fmt/format.h>

#include "praxle/base/text.hpp"
#include "praxle/providers/compat.hpp"
#include "praxle/providers/listing.hpp"
#include "praxle/providers/probes.hpp"
#include "praxle/providers/stream.hpp"

namespace praxle::providers {

RunContext::RunContext(const ProviderClient& client_, ProviderEndpoint endpoint_,
                       std::string model_id_, CancellationToken cancel_, BusyCheck busy_,
                       ProgressReport progress_, const Clock& clock_)
    : client(client_),
      endpoint(std::move(endpoint_)),
      model_id(std::move(model_id_)),
      cancel(std::move(cancel_)),
      busy(std::move(busy_)),
      progress(std::move(progress_)),
      clock(clock_) {}

ChatRequest build_probe_request(const RunContext& ctx, std::vector<RequestMessage> messages,
                                bool with_tool, bool json) {
    ChatRequest request;
    request.model = ctx.model_id;
    request.messages = std::move(messages);
    if (with_tool)
        request.tools.push_back(weather_tool_definition());
    request.num_ctx = ctx.model_context;
    request.json = json;
    return request;
}

Expected<std::optional<std::uint32_t>, ProviderError> model_info_or_cancel(const RunContext& ctx) {
    auto info = fetch_model_info(ctx.client, ctx.endpoint, ctx.model_id, ctx.cancel);
    if (ctx.cancel.is_cancelled())
        return unexpected(ProviderError::cancelled());
    return info;
}

namespace {

bool unreachable(const ProviderError& error) {
    return error.kind == ProviderError::Kind::Unreachable;
}

Expected<TextReply, ProviderError> text_attempt(const RunContext& ctx, const ChatRequest& request) {
    std::string text;
    auto reply = stream_chat(
        ctx.client, ctx.endpoint, request, ctx.cancel,
        [&](StreamEvent event) {
            if (auto* content = std::get_if<events::Content>(&event))
                text += content->text;
        },
        ctx.clock);
    if (!reply)
        return unexpected(std::move(reply.error()));
    if (reply->cancelled || ctx.cancel.is_cancelled())
        return unexpected(ProviderError::cancelled());
    return TextReply{std::move(*reply), std::move(text)};
}

TimedProbe timed_attempt(const RunContext& ctx, const ChatRequest& request,
                         std::optional<std::uint64_t> token_limit) {
    TimedProbe probe;
    CancellationToken own = ctx.cancel.child();
    const Instant start = ctx.clock.now();
    bool at_limit = false;
    auto count = [&](StreamEvent event) {
        // Pieces read in the same batch as the one that reached the limit are not counted.
        if (at_limit)
            return;
        std::uint64_t chars = 0;
        if (auto* content = std::get_if<events::Content>(&event)) {
            chars = char_count(content->text);
        } else if (auto* reasoning = std::get_if<events::Reasoning>(&event)) {
            chars = char_count(reasoning->text);
        } else if (!std::holds_alternative<events::ToolCallDelta>(event) &&
                   !std::holds_alternative<events::ContentHeld>(event)) {
            return;  // Responded, PromptProgress
        }
        if (!probe.first_item_time) {
            const Instant now = ctx.clock.now();
            probe.first_item_time =
                now > start ? std::chrono::nanoseconds(now - start) : std::chrono::nanoseconds(0);
        }
        probe.chars += chars;
        if (chars > 0)
            ++probe.chunks;
        if (token_limit && estimate_stream_tokens(probe.chars, probe.chunks) >= *token_limit) {
            at_limit = true;
            own.cancel();
        }
    };
    auto reply = stream_chat(ctx.client, ctx.endpoint, request, own, count, ctx.clock);
    const Instant end = ctx.clock.now();
    probe.total_time =
        end > start ? std::chrono::nanoseconds(end - start) : std::chrono::nanoseconds(0);
    if (ctx.cancel.is_cancelled()) {
        probe.outcome = ProviderError::cancelled();
    } else if (reply) {
        if (reply->finish_reason == FinishReason::Error)
            probe.outcome = TimedProbe::Failed{"the server gave up on the reply"};
        else
            probe.outcome = std::move(*reply);
    } else {
        ProviderError& error = reply.error();
        if (error.kind == ProviderError::Kind::BadResponse ||
            error.kind == ProviderError::Kind::ServerError)
            probe.outcome = TimedProbe::Failed{format_provider_error(error)};
        else
            probe.outcome = std::move(error);
    }
    return probe;
}

}  // namespace

Expected<TextReply, ProviderError> stream_text_probe(const RunContext& ctx,
                                                     const ChatRequest& request) {
    auto first = text_attempt(ctx, request);
    if (!first && unreachable(first.error()))
        return text_attempt(ctx, request);
    return first;
}

std::uint64_t estimate_stream_tokens(std::uint64_t chars, std::uint64_t chunks) {
    if (chunks > 0 && chars / chunks <= 8)
        return chunks;
    return chars / 4;
}

TimedProbe stream_timed_probe(const RunContext& ctx, const ChatRequest& request,
                              std::optional<std::uint64_t> token_limit) {
    TimedProbe first = timed_attempt(ctx, request, token_limit);
    if (auto* error = std::get_if<ProviderError>(&first.outcome); error && unreachable(*error))
        return timed_attempt(ctx, request, token_limit);
    return first;
}

std::string random_reference_code() {
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<unsigned> digits(0, 999'999);
    return fmt::format("{:06}", digits(generator));
}

std::string long_prompt_text(std::uint32_t n) {
    const std::size_t size = 3 * static_cast<std::size_t>(n);
    std::string text = "Reference " + random_reference_code() + random_reference_code() + ". ";
    for (std::uint64_t k = 0; text.size() < size; ++k) {
        const std::uint64_t a = (7919 * k) % 10000;
        const std::uint64_t b = (104729 * k) % 100000;
        text += fmt::format(
            "Record {} {}: the quick brown fox jumps over the lazy dog, code {} {}. ", a, b, b, a);
    }
    text.resize(size);
    text += " Reply with the word ok.";
    return text;
}

std::string shorten_detail(std::string_view text) {
    std::string_view trimmed = trim_white_space(text);
    if (char_count(trimmed) > 80)
        return std::string(take_chars(trimmed, 80)) + "...";
    return std::string(trimmed);
}

}  // namespace praxle::providers
