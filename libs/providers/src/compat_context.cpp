// The context and speed checks: the window the server reports, a long prompt read whole, the
// prompt cache, and prompt and output speeds.
#include <algorithm>

#include <fmt/format.h>

#include "praxle/providers/compat.hpp"

namespace praxle::providers {

namespace {

constexpr std::string_view kEssayPrompt =
    "Write a long, detailed essay about the history of the printing press. Do not stop early.";
constexpr std::uint32_t kEssayMaxTokens = 500;
constexpr std::uint64_t kEssayTokenLimit = 1000;
constexpr std::uint64_t kPrefixTokenLimit = 8;
constexpr std::uint32_t kDefaultEstimate = 32000;
constexpr std::string_view kOtherWork =
    "Praxle had other work on this provider during the timing, so the timing cannot be trusted";

StepResult ends(CheckState state, std::string detail) {
    return {{std::move(detail), state}, false};
}

double seconds(std::chrono::nanoseconds span) {
    return std::chrono::duration<double>(span).count();
}

std::vector<RequestMessage> one_user_message(std::string text) {
    return {{ChatRole::User, std::move(text), {}, std::nullopt}};
}

std::uint32_t prompt_estimate(std::optional<std::uint32_t> window) {
    if (!window)
        return kDefaultEstimate;
    const std::uint64_t share = std::uint64_t{*window} * 60 / 100;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(share, 1, kDefaultEstimate));
}

std::optional<std::uint32_t> long_prompt_num_ctx(const RunContext& ctx, std::uint32_t estimate) {
    if (!ctx.is_ollama())
        return std::nullopt;
    if (ctx.model_context)
        return ctx.model_context;
    const std::uint64_t twice = std::uint64_t{estimate} * 2;
    std::uint64_t size = twice;
    if (ctx.window)
        size = std::min<std::uint64_t>(twice, std::max<std::uint64_t>(*ctx.window, estimate));
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(size, UINT32_MAX));
}

ChatRequest timed_request(const RunContext& ctx, std::string prompt,
                          std::optional<std::uint32_t> num_ctx) {
    ChatRequest request =
        build_probe_request(ctx, one_user_message(std::move(prompt)), false, false);
    request.num_ctx = num_ctx;
    return request;
}

// The outcomes of a timed probe that end the attempt before its reply is judged.
std::optional<AttemptResult> unjudged(TimedProbe& probe) {
    if (auto* error = std::get_if<ProviderError>(&probe.outcome))
        return AttemptResult(std::move(*error));
    if (auto* failed = std::get_if<TimedProbe::Failed>(&probe.outcome))
        return AttemptResult(ends(CheckState::Unknown, std::move(failed->text)));
    return std::nullopt;
}

}  // namespace

Expected<StepResult, ProviderError> check_context_window(RunContext& ctx) {
    std::optional<std::uint32_t> window;
    if (!ctx.is_ollama()) {
        auto info = model_info_or_cancel(ctx);
        if (!info && info.error().kind == ProviderError::Kind::Cancelled)
            return unexpected(std::move(info.error()));
        if (info)
            window = *info;
    }
    if (!window)
        window = ctx.listed_model.context_length;
    if (!window) {
        auto info = model_info_or_cancel(ctx);
        if (!info) {
            if (info.error().kind == ProviderError::Kind::Cancelled)
                return unexpected(std::move(info.error()));
            return ends(CheckState::Unknown, "could not ask the server for the window: " +
                                                 format_provider_error(info.error()));
        }
        if (!*info)
            return ends(CheckState::Missing, "the server does not say how large the window is");
        window = *info;
    }
    ctx.window = window;
    return ends(CheckState::Ok, fmt::format("the server reports a window of {} tokens", *window));
}

Expected<StepResult, ProviderError> check_long_prompt(RunContext& ctx) {
    const std::uint32_t estimate = prompt_estimate(ctx.window);
    std::string prompt = long_prompt_text(estimate);
    const std::optional<std::uint32_t> num_ctx = long_prompt_num_ctx(ctx, estimate);
    std::optional<TimedProbe> replied;
    bool before = false;
    StepResult step = TRY(run_attempts(ctx, 1, CheckState::Missing, [&]() -> AttemptResult {
        before = ctx.is_busy();
        TimedProbe probe =
            stream_timed_probe(ctx, timed_request(ctx, prompt, num_ctx), std::nullopt);
        if (auto early = unjudged(probe))
            return std::move(*early);
        const ChatReply& reply = std::get<ChatReply>(probe.outcome);
        std::optional<std::uint32_t> count;
        if (reply.token_counts)
            count = reply.token_counts->prompt_tokens;
        replied = std::move(probe);
        if (!count) {
            return ends(CheckState::Unknown,
                        "the server did not report how many tokens it read, so it cannot be told "
                        "whether the prompt was cut");
        }
        if (static_cast<double>(*count) < 0.8 * static_cast<double>(estimate)) {
            return Verdict{false, fmt::format("the server counted only {} of about {} prompt "
                                              "tokens, so it cut the prompt down",
                                              *count, estimate)};
        }
        if (*count > estimate) {
            return Verdict{true, fmt::format("the server counted {} prompt tokens, more than the "
                                             "{} estimated; nothing was cut",
                                             *count, estimate)};
        }
        return Verdict{
            true, fmt::format("the server counted {} of about {} prompt tokens", *count, estimate)};
    }));
    if (replied && step.outcome.state != CheckState::Missing) {
        const ChatReply& reply = std::get<ChatReply>(replied->outcome);
        LongPromptTiming timing;
        timing.prompt = std::move(prompt);
        timing.estimate = estimate;
        if (reply.token_counts)
            timing.prompt_tokens = reply.token_counts->prompt_tokens;
        timing.usable = step.outcome.state == CheckState::Ok;
        if (reply.token_rates)
            timing.server_prompt_speed = reply.token_rates->prompt_per_second;
        timing.first_item_time = replied->first_item_time;
        timing.disturbed = before || ctx.is_busy();
        ctx.long_prompt_timing = std::move(timing);
    }
    return step;
}

Expected<StepResult, ProviderError> check_prefix_cache(RunContext& ctx) {
    if (!ctx.long_prompt_timing)
        return ends(CheckState::NotRun, "needs the long prompt to be accepted");
    const LongPromptTiming& kept = *ctx.long_prompt_timing;
    const std::optional<std::uint32_t> num_ctx = long_prompt_num_ctx(ctx, kept.estimate);
    return run_attempts(ctx, 1, CheckState::Unknown, [&]() -> AttemptResult {
        const bool before = ctx.is_busy();
        TimedProbe probe =
            stream_timed_probe(ctx, timed_request(ctx, kept.prompt, num_ctx), kPrefixTokenLimit);
        if (auto early = unjudged(probe))
            return std::move(*early);
        if (ctx.is_busy() || before || kept.disturbed)
            return ends(CheckState::Unknown, std::string(kOtherWork));
        if (!kept.first_item_time || !probe.first_item_time)
            return ends(CheckState::Unknown, "no reply came back to time");
        const double t1 = seconds(*kept.first_item_time);
        const double t2 = seconds(*probe.first_item_time);
        std::string detail = fmt::format(
            "the first send took {:.1f} s to its first token and the second {:.1f} s", t1, t2);
        if (t1 < 2.0)
            return ends(CheckState::Unknown, detail + ", too close or too quick to tell");
        const double ratio = t2 / t1;
        if (ratio < 0.5)
            return ends(CheckState::Ok, std::move(detail));
        if (ratio < 0.8)
            return ends(CheckState::Unknown, detail + ", too close or too quick to tell");
        return ends(CheckState::Missing, std::move(detail));
    });
}

Expected<StepResult, ProviderError> check_speed(RunContext& ctx) {
    if (!ctx.long_prompt_timing)
        return ends(CheckState::NotRun, "needs a usable timing of the long prompt");
    const LongPromptTiming& kept = *ctx.long_prompt_timing;

    std::optional<double> prompt_speed;
    std::string prompt_part;
    if (kept.disturbed) {
        prompt_part = "the prompt speed is not measured: other work on this provider";
    } else if (kept.server_prompt_speed) {
        prompt_speed = *kept.server_prompt_speed;
    } else if (!kept.usable || !kept.prompt_tokens) {
        prompt_part = "the prompt speed is not measured: the server gave no token count";
    } else if (!kept.first_item_time || kept.first_item_time->count() == 0) {
        prompt_part = "the prompt speed is not measured: no reply came back to time";
    } else {
        prompt_speed = static_cast<double>(*kept.prompt_tokens) / seconds(*kept.first_item_time);
    }
    if (prompt_speed)
        prompt_part = fmt::format("reads {:.0f} prompt tokens/s", *prompt_speed);
    // The prompt speed reaches the report however the essay ends.
    if (prompt_speed)
        ctx.prompt_tokens_per_s = static_cast<float>(*prompt_speed);

    ChatRequest request = timed_request(ctx, std::string(kEssayPrompt), ctx.model_context);
    request.max_tokens = kEssayMaxTokens;
    return run_attempts(ctx, 1, CheckState::Unknown, [&]() -> AttemptResult {
        const bool before = ctx.is_busy();
        TimedProbe probe = stream_timed_probe(ctx, request, kEssayTokenLimit);
        if (auto early = unjudged(probe))
            return std::move(*early);
        if (before || ctx.is_busy()) {
            return ends(CheckState::Unknown,
                        "the output speed is not measured: " + std::string(kOtherWork));
        }
        const ChatReply& reply = std::get<ChatReply>(probe.outcome);
        std::optional<double> output_speed;
        if (reply.token_rates && reply.token_rates->output_per_second) {
            output_speed = *reply.token_rates->output_per_second;
        } else {
            const std::uint64_t tokens = estimate_stream_tokens(probe.chars, probe.chunks);
            std::chrono::nanoseconds generation{0};
            if (probe.first_item_time && *probe.first_item_time <= probe.total_time)
                generation = probe.total_time - *probe.first_item_time;
            if (tokens >= 50 && seconds(generation) >= 0.1)
                output_speed = static_cast<double>(tokens) / seconds(generation);
        }
        std::string output_part =
            output_speed ? fmt::format("writes {:.0f} tokens/s", *output_speed)
                         : std::string(
                               "the output speed is not measured: the reply was too short or too "
                               "quick to time");
        if (output_speed)
            ctx.output_tokens_per_s = static_cast<float>(*output_speed);

        CheckState state = CheckState::Ok;
        if ((prompt_speed && *prompt_speed < 200) || (output_speed && *output_speed < 10))
            state = CheckState::Missing;
        else if (!prompt_speed || !output_speed)
            state = CheckState::Unknown;
        if (state == CheckState::Missing && kept.disturbed)
            state = CheckState::Unknown;
        return ends(state, prompt_part + "; " + output_part);
    });
}

}  // namespace praxle::providers
