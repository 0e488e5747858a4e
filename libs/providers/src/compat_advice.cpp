// The report being built: the fresh results, the advice table, and how results are set.
#include <array>

#include "praxle/providers/compat.hpp"

namespace praxle::providers {

namespace {

// clang-format off
constexpr std::string_view kA1 = "Start vLLM with --enable-auto-tool-choice and a --tool-call-parser that matches the model. Some models also need their own chat template.";
constexpr std::string_view kA2 = "Start llama-server with --jinja so the model's chat template is used for tool calls. Some models cannot call tools well whatever the setting.";
constexpr std::string_view kA3 = "Pick a model that Ollama lists as supporting tools. Models without that label will not call tools reliably.";
constexpr std::string_view kA4 = "Use a model that LM Studio marks as supporting tool use, and update LM Studio if tool calls still fail.";
constexpr std::string_view kA5 = "The server or the model does not handle this well. Check that the server is set up for tool calling with this model, or try another model.";
constexpr std::string_view kB = "The server did not report how many tokens a prompt used. Praxle falls back to estimates. A newer version of the server may report them.";
constexpr std::string_view kC = "The model sometimes answers with text that is not valid JSON. No server setting is known to fix this; a larger or better instruction-tuned model usually follows the format more reliably.";
constexpr std::string_view kD1 = "Start vLLM with a --reasoning-parser that matches the model, so its thinking comes back separately.";
constexpr std::string_view kD2 = "Check the --reasoning-format setting of llama-server, so the model's thinking comes back separately.";
constexpr std::string_view kD3 = "Use a model that Ollama lists as supporting thinking. Others do not return it.";
constexpr std::string_view kD4 = "Use a model that LM Studio marks as reasoning, and check that its reasoning output is separated from the reply in the model's settings.";
constexpr std::string_view kD5 = "The server may not separate the model's thinking from its reply. Check the server's reasoning setting, or ignore this if the model does not think.";
constexpr std::string_view kE1 = "Set the context length with --max-model-len when starting vLLM.";
constexpr std::string_view kE2 = "Set the context length with --ctx-size when starting llama-server. It is shared between slots, so more parallel slots leave less for each.";
constexpr std::string_view kE3 = "Praxle asks Ollama for the window in the model's Modelfile, or the largest the model supports, with every request, so the OLLAMA_CONTEXT_LENGTH environment variable has no effect here. Set PARAMETER num_ctx in a Modelfile to a window that fits your memory, and run ollama create.";
constexpr std::string_view kE4 = "Raise the context length when loading the model in LM Studio, or with lms load --context-length.";
constexpr std::string_view kE5 = "Raise the context length in the server's settings, and make sure the model supports a window that large.";
constexpr std::string_view kF1 = "Prefix caching is off. Remove --no-enable-prefix-caching from the vLLM command (or pass --enable-prefix-caching) and restart.";
constexpr std::string_view kF2 = "Prompt caching looks off. Do not start llama-server with --no-cache-prompt. With several slots, a request may land on one that has not seen the prompt.";
constexpr std::string_view kF3 = "The server does not seem to reuse an earlier prompt, so every turn reads the whole history again. Check the server's settings for prompt or prefix caching.";
constexpr std::string_view kG = "A long run failed partway. This often comes from a small context window or a slow server, so check the context window and speed results first. The model itself may also lose track of a long conversation.";
constexpr std::string_view kH = "This may depend on the hardware or the model, and no setting may fix it. A smaller or more compressed model usually runs faster.";

using Row = std::array<std::string_view, 5>;  // vllm, llama_cpp, ollama, lm_studio, other
constexpr Row kTools{kA1, kA2, kA3, kA4, kA5};
constexpr std::array<Row, kCheckIdCount> kAdvice{{
    {},                              // model_listed
    kTools,                          // tool_calls
    kTools,                          // tool_results
    kTools,                          // streamed_tool_calls
    {kB, kB, kB, kB, kB},            // token_counts
    {kC, kC, kC, kC, kC},            // json_replies
    {kD1, kD2, kD3, kD4, kD5},       // reasoning
    {kE1, kE2, kE3, kE4, kE5},       // context_window
    {kE1, kE2, kE3, kE4, kE5},       // long_prompt
    {kF1, kF2, kF3, kF3, kF3},       // prefix_cache
    {kG, kG, kG, kG, kG},            // long_run
    {kH, kH, kH, kH, kH},            // speed
}};
// clang-format on

}  // namespace

std::vector<CheckResult> fresh_checks() {
    std::vector<CheckResult> checks;
    checks.reserve(kCheckIdCount);
    for (std::size_t i = 0; i < kCheckIdCount; ++i) {
        checks.push_back(
            {static_cast<CheckId>(i), CheckState::NotRun, std::string(kNotRun), std::nullopt});
    }
    return checks;
}

std::optional<std::string_view> check_advice(CheckId id, ServerKind kind) {
    const auto check = static_cast<std::size_t>(id);
    const auto family = static_cast<std::size_t>(kind);
    if (check >= kAdvice.size() || family >= 5 || kAdvice[check][family].empty())
        return std::nullopt;
    return kAdvice[check][family];
}

void set_check_result(std::vector<CheckResult>& checks, ServerKind kind, CheckId id,
                      CheckOutcome outcome) {
    for (CheckResult& result : checks) {
        if (result.id != id)
            continue;
        std::optional<std::string> advice;
        if (outcome.state == CheckState::Missing) {
            if (auto text = check_advice(id, kind))
                advice = std::string(*text);
        }
        result.state = outcome.state;
        result.detail = std::move(outcome.detail);
        result.advice = std::move(advice);
        return;
    }
}

void fill_not_run(std::vector<CheckResult>& checks, std::string_view text) {
    for (CheckResult& result : checks) {
        if (result.state == CheckState::NotRun && result.detail == kNotRun)
            result.detail = std::string(text);
    }
}

}  // namespace praxle::providers
