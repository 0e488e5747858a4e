// The reply checks: token counts, JSON replies and reasoning.
#include <fmt/format.h>

#include "praxle/base/json_value.hpp"
#include "praxle/base/text.hpp"
#include "praxle/providers/compat.hpp"
#include "praxle/providers/probes.hpp"

namespace praxle::providers {

namespace {

constexpr std::string_view kTokenPrompt = "Reply with the word ok.";
constexpr std::string_view kJsonPrompt =
    "Answer with one JSON object with the keys \"city\" (a string) and \"temperature\" (a "
    "number) for Oslo, and nothing else.";

std::vector<RequestMessage> one_user_message(std::string_view text) {
    return {{ChatRole::User, std::string(text), {}, std::nullopt}};
}

}  // namespace

Expected<StepResult, ProviderError> check_token_counts(RunContext& ctx) {
    return run_attempts(ctx, 1, CheckState::Missing, [&]() -> AttemptResult {
        auto reply = stream_text_probe(
            ctx, build_probe_request(ctx, one_user_message(kTokenPrompt), false, false));
        if (!reply) {
            const ProviderError& error = reply.error();
            if (error.kind == ProviderError::Kind::BadResponse ||
                error.kind == ProviderError::Kind::ServerError)
                return StepResult{{format_provider_error(error), CheckState::Unknown}};
            return std::move(reply.error());
        }
        if (reply->reply.finish_reason == FinishReason::Error)
            return StepResult{{"the server gave up on the reply", CheckState::Unknown}};
        const auto& counts = reply->reply.token_counts;
        if (counts && counts->prompt_tokens) {
            return Verdict{
                true, fmt::format("the server counted {} prompt tokens", *counts->prompt_tokens)};
        }
        return Verdict{false, "the server did not report how many tokens were used"};
    });
}

Expected<StepResult, ProviderError> check_json_replies(RunContext& ctx) {
    return run_attempts(ctx, 3, CheckState::Missing, [&]() -> AttemptResult {
        auto reply = stream_text_probe(
            ctx, build_probe_request(ctx, one_user_message(kJsonPrompt), false, true));
        if (!reply)
            return std::move(reply.error());
        const auto& finish = reply->reply.finish_reason;
        if (finish == FinishReason::Length || finish == FinishReason::Error)
            return Verdict{false, "the reply ended before it was done"};
        auto parsed = json::parse_value(trim_white_space(reply->text));
        if (parsed && parsed->is_object())
            return Verdict{true, "the reply was a JSON object"};
        return Verdict{false, "the reply was not a JSON object: " + shorten_detail(reply->text)};
    });
}

Expected<StepResult, ProviderError> check_reasoning(RunContext& ctx) {
    const bool claims = ctx.listed_model.capabilities.reasoning == Capability::Yes;
    return run_attempts(
        ctx, claims ? 3 : 1, claims ? CheckState::Missing : CheckState::Unknown,
        [&]() -> AttemptResult {
            auto seen = probe_thinking(ctx.client, ctx.endpoint, ctx.model_id, ctx.cancel);
            if (ctx.cancel.is_cancelled())
                return ProviderError::cancelled();
            if (!seen)
                return std::move(seen.error());
            if (*seen)
                return Verdict{true, "the reply carried the model's thinking"};
            if (claims)
                return Verdict{false,
                               "the server says the model thinks, but no thinking came back"};
            return Verdict{false,
                           "no thinking came back; a model that does not think looks the same as "
                           "a server with no reasoning parser"};
        });
}

}  // namespace praxle::providers
