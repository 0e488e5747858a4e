// The run's skeleton: the listing check, the order and gates of the other checks, the attempt
// rule, and the report at the end.
#include <fmt/format.h>

#include "praxle/providers/compat.hpp"
#include "praxle/providers/listing.hpp"

namespace praxle::providers {

namespace {

using Kind = ProviderError::Kind;

StepResult ends(CheckState state, std::string detail, bool stop_run = false) {
    return {{std::move(detail), state}, stop_run};
}

StepResult status_stop(std::string_view what, const ProviderError& error) {
    return ends(CheckState::Unknown, fmt::format("{} ({}): {}", what, error.status, error.text),
                true);
}

void record(RunContext& ctx, CheckId id, CheckOutcome outcome) {
    set_check_result(ctx.checks, ctx.server_kind, id, std::move(outcome));
}

ServerKind kind_of(const ProviderEndpoint& endpoint, std::string_view label) {
    if (endpoint.kind == ProviderKind::Ollama)
        return ServerKind::Ollama;
    if (label == "vLLM")
        return ServerKind::Vllm;
    if (label == "llama.cpp")
        return ServerKind::LlamaCpp;
    if (label == "LM Studio")
        return ServerKind::LmStudio;
    return ServerKind::Other;
}

CompatOutcome assemble(RunContext& ctx) {
    CompatOutcome out;
    out.tool_calls_ok =
        ctx.checks[static_cast<std::size_t>(CheckId::ToolCalls)].state == CheckState::Ok;
    out.report.server = ctx.server;
    out.report.prompt_tokens_per_s = ctx.prompt_tokens_per_s;
    out.report.output_tokens_per_s = ctx.output_tokens_per_s;
    out.report.checks = std::move(ctx.checks);
    return out;
}

enum class Listed { go_on, report };

// The first check: whether the server lists the model.
Expected<Listed, ProviderError> check_model_listed(RunContext& ctx) {
    auto listing = fetch_model_list(ctx.client, ctx.endpoint, ctx.cancel);
    if (ctx.cancel.is_cancelled())
        return unexpected(ProviderError::cancelled());
    if (!listing) {
        record(ctx, CheckId::ModelListed,
               {"could not list the models: " + format_provider_error(listing.error()),
                CheckState::Unknown});
        fill_not_run(ctx.checks, "the models could not be listed");
        return Listed::report;
    }
    std::vector<ModelInfo> kept;
    for (ModelInfo& model : listing->models) {
        if (model.id == ctx.model_id)
            kept.push_back(std::move(model));
    }
    fetch_ollama_model_details(ctx.client, ctx.endpoint, kept, ctx.cancel);
    if (ctx.cancel.is_cancelled())
        return unexpected(ProviderError::cancelled());
    ctx.server = listing->server;
    ctx.server_kind = kind_of(ctx.endpoint, ctx.server);
    if (kept.empty()) {
        record(ctx, CheckId::ModelListed,
               {"the server does not list this model", CheckState::Missing});
        fill_not_run(ctx.checks, "the model is not listed");
        return Listed::report;
    }
    ctx.listed_model = std::move(kept.front());
    if (ctx.is_ollama()) {
        // A failure, cancellation included, leaves the length unknown; the next test before a
        // check sees a cancellation.
        if (auto info = model_info_or_cancel(ctx))
            ctx.model_context = *info;
    }
    record(ctx, CheckId::ModelListed, {"the server lists this model", CheckState::Ok});
    return Listed::go_on;
}

using Check = Expected<StepResult, ProviderError> (*)(RunContext&);

struct Step {
    CheckId id;
    Check run;
    bool needs_tool_calls;
};

constexpr Step kSteps[] = {
    {CheckId::ToolCalls, check_tool_calls, false},
    {CheckId::ToolResults, check_tool_results, true},
    {CheckId::StreamedToolCalls, check_streamed_tool_calls, true},
    {CheckId::TokenCounts, check_token_counts, false},
    {CheckId::JsonReplies, check_json_replies, false},
    {CheckId::Reasoning, check_reasoning, false},
    {CheckId::ContextWindow, check_context_window, false},
    {CheckId::LongPrompt, check_long_prompt, false},
    {CheckId::PrefixCache, check_prefix_cache, false},
    {CheckId::LongRun, check_long_run, true},
    {CheckId::Speed, check_speed, false},
};

}  // namespace

std::optional<StepResult> sort_attempt_error(const ProviderError& error, CheckState give_up) {
    switch (error.kind) {
        case Kind::Unreachable:
        case Kind::Timeout:
        case Kind::ConnectionLost:
            return ends(CheckState::Unknown, format_provider_error(error), true);
        case Kind::Status:
            if (error.status == 401 || error.status == 403)
                return status_stop("the server could not be used", error);
            if (error.status == 429)
                return status_stop("the server is busy", error);
            if (error.status < 400 || error.status > 499)
                return status_stop("the server could not be used", error);
            return ends(give_up,
                        fmt::format("the server refused ({}): {}", error.status, error.text));
        case Kind::InvalidUrl:
        case Kind::BadResponse:
        case Kind::ServerError:
        case Kind::Cancelled:
            break;
    }
    return std::nullopt;
}

Expected<StepResult, ProviderError> run_attempts(RunContext& ctx, unsigned attempts,
                                                 CheckState give_up,
                                                 const std::function<AttemptResult()>& attempt) {
    std::string last_failure;
    for (unsigned i = 0; i < attempts; ++i) {
        AttemptResult result = attempt();
        if (auto* settled = std::get_if<StepResult>(&result))
            return std::move(*settled);
        if (auto* verdict = std::get_if<Verdict>(&result)) {
            if (verdict->passed)
                return ends(CheckState::Ok, std::move(verdict->detail));
            last_failure = std::move(verdict->detail);
            continue;
        }
        ProviderError& error = std::get<ProviderError>(result);
        if (error.kind == Kind::Cancelled || ctx.cancel.is_cancelled())
            return unexpected(ProviderError::cancelled());
        if (auto step = sort_attempt_error(error, give_up))
            return std::move(*step);
        last_failure = format_provider_error(error);
    }
    if (attempts > 1)
        return ends(give_up, fmt::format("{} (tried {} times)", last_failure, attempts));
    return ends(give_up, std::move(last_failure));
}

Expected<CompatOutcome, ProviderError> compat_run(const ProviderClient& client,
                                                  ProviderEndpoint endpoint, std::string model_id,
                                                  CancellationToken cancel, BusyCheck busy,
                                                  ProgressReport progress, const Clock& clock) {
    RunContext ctx(client, std::move(endpoint), std::move(model_id), std::move(cancel),
                   std::move(busy), std::move(progress), clock);
    if (ctx.cancel.is_cancelled())
        return unexpected(ProviderError::cancelled());
    if (ctx.progress)
        ctx.progress(CheckId::ModelListed);
    if (TRY(check_model_listed(ctx)) == Listed::report)
        return assemble(ctx);

    for (const Step& step : kSteps) {
        if (step.needs_tool_calls &&
            ctx.checks[static_cast<std::size_t>(CheckId::ToolCalls)].state != CheckState::Ok) {
            record(ctx, step.id, {"needs working tool calls", CheckState::NotRun});
            continue;
        }
        if (ctx.cancel.is_cancelled())
            return unexpected(ProviderError::cancelled());
        if (ctx.progress)
            ctx.progress(step.id);
        StepResult result = TRY(step.run(ctx));
        record(ctx, step.id, std::move(result.outcome));
        if (result.stop_run) {
            fill_not_run(ctx.checks, "the run stopped before this check");
            return assemble(ctx);
        }
    }
    return assemble(ctx);
}

}  // namespace praxle::providers
