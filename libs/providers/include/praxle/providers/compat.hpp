#pragma once
// The compatibility run: one model on one server through twelve checks, each ending in a state
// and a one-sentence detail, with advice for the kind of server where something is missing.
//
// The run blocks the calling thread until it ends. Its token goes into every request, so a
// cancellation wakes whatever transfer is waiting at once and the run ends without a report.
// Server problems never escape as errors: they become states and details. The probe times come
// from the run's clock, read as the pieces arrive.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "praxle/base/cancellation.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/base/time.hpp"
#include "praxle/base/words.hpp"
#include "praxle/providers/chat.hpp"
#include "praxle/providers/client.hpp"
#include "praxle/providers/endpoint.hpp"
#include "praxle/providers/error.hpp"
#include "praxle/providers/model_info.hpp"
#include "praxle/storage/provider.hpp"

namespace praxle::providers {

using storage::CheckResult;
using storage::CompatReport;

// The family of the server software, which picks the advice.
enum class ServerKind : std::uint8_t { Vllm, LlamaCpp, Ollama, LmStudio, Other };

struct CheckOutcome {
    std::string detail;
    CheckState state = CheckState::NotRun;
    bool operator==(const CheckOutcome&) const = default;
};

// What a check ends with; `stop_run` ends the run after it.
struct StepResult {
    CheckOutcome outcome;
    bool stop_run = false;
    bool operator==(const StepResult&) const = default;
};

// ---- The report being built -------------------------------------------------------------------

inline constexpr std::string_view kNotRun = "not run";
inline constexpr std::size_t kCheckIdCount = WordsOf<CheckId>::words.size();

// The twelve results in run order, each not_run / "not run" without advice.
std::vector<CheckResult> fresh_checks();

// The advice for a missing check on this kind of server; none for model_listed.
std::optional<std::string_view> check_advice(CheckId id, ServerKind kind);

// Records the end of a check: its state and detail, and the advice for a missing state (none
// otherwise). An id the list does not hold changes nothing.
void set_check_result(std::vector<CheckResult>& checks, ServerKind kind, CheckId id,
                      CheckOutcome outcome);

// Gives `text` to every result still not_run with the untouched detail "not run".
void fill_not_run(std::vector<CheckResult>& checks, std::string_view text);

// ---- The run's working state ------------------------------------------------------------------

using BusyCheck = std::function<bool()>;
using ProgressReport = std::function<void(CheckId)>;

// What the long prompt left for the cache and speed checks.
struct LongPromptTiming {
    std::string prompt;
    std::uint32_t estimate = 0;
    std::optional<std::uint32_t> prompt_tokens;
    bool usable = false;
    std::optional<float> server_prompt_speed;
    std::optional<std::chrono::nanoseconds> first_item_time;
    bool disturbed = false;
};

struct RunContext {
    RunContext(const ProviderClient& client, ProviderEndpoint endpoint, std::string model_id,
               CancellationToken cancel, BusyCheck busy, ProgressReport progress,
               const Clock& clock = real_clock());

    const ProviderClient& client;
    ProviderEndpoint endpoint;
    std::string model_id;
    CancellationToken cancel;
    BusyCheck busy;
    ProgressReport progress;
    const Clock& clock;

    std::string server = "unknown";
    ServerKind server_kind = ServerKind::Other;
    std::vector<CheckResult> checks = fresh_checks();
    ModelInfo listed_model;
    std::optional<std::uint32_t> model_context;  // Ollama: from the model information
    std::optional<std::uint32_t> window;
    std::optional<LongPromptTiming> long_prompt_timing;
    std::optional<float> prompt_tokens_per_s;
    std::optional<float> output_tokens_per_s;

    bool is_ollama() const { return endpoint.kind == ProviderKind::Ollama; }
    bool is_busy() const { return busy && busy(); }
};

struct CompatOutcome {
    CompatReport report;  // tested_at empty
    bool tool_calls_ok = false;
};

// The whole run; the only error is Cancelled.
Expected<CompatOutcome, ProviderError> compat_run(const ProviderClient& client,
                                                  ProviderEndpoint endpoint, std::string model_id,
                                                  CancellationToken cancel, BusyCheck busy,
                                                  ProgressReport progress,
                                                  const Clock& clock = real_clock());

// ---- The attempt rule -------------------------------------------------------------------------

struct Verdict {
    bool passed = false;
    std::string detail;
};

// One attempt of a probe step: a verdict, a provider error for the rule to sort, or the step's
// end decided by the check itself.
using AttemptResult = std::variant<Verdict, ProviderError, StepResult>;

// Runs `attempt` up to `attempts` times; the error is Cancelled only.
Expected<StepResult, ProviderError> run_attempts(RunContext& ctx, unsigned attempts,
                                                 CheckState give_up,
                                                 const std::function<AttemptResult()>& attempt);

// The outcome of an error under the rule, when it ends the step (Cancelled aside): none for an
// error that only fails the attempt.
std::optional<StepResult> sort_attempt_error(const ProviderError& error, CheckState give_up);

// ---- The checks -------------------------------------------------------------------------------

Expected<StepResult, ProviderError> check_tool_calls(RunContext& ctx);
Expected<StepResult, ProviderError> check_tool_results(RunContext& ctx);
Expected<StepResult, ProviderError> check_streamed_tool_calls(RunContext& ctx);
Expected<StepResult, ProviderError> check_long_run(RunContext& ctx);
Expected<StepResult, ProviderError> check_token_counts(RunContext& ctx);
Expected<StepResult, ProviderError> check_json_replies(RunContext& ctx);
Expected<StepResult, ProviderError> check_reasoning(RunContext& ctx);
Expected<StepResult, ProviderError> check_context_window(RunContext& ctx);
Expected<StepResult, ProviderError> check_long_prompt(RunContext& ctx);
Expected<StepResult, ProviderError> check_prefix_cache(RunContext& ctx);
Expected<StepResult, ProviderError> check_speed(RunContext& ctx);

// The long conversation's notes for a window (8192 when unknown): 100 to 1200 characters' worth.
std::string long_run_notes(std::optional<std::uint32_t> window);

// ---- Probes -----------------------------------------------------------------------------------

ChatRequest build_probe_request(const RunContext& ctx, std::vector<RequestMessage> messages,
                                bool with_tool, bool json);

// fetch_model_info under the run's token; Cancelled once the token is.
Expected<std::optional<std::uint32_t>, ProviderError> model_info_or_cancel(const RunContext& ctx);

struct TextReply {
    ChatReply reply;
    std::string text;  // the content pieces
};
// One streamed request, again once when the server could not be reached.
Expected<TextReply, ProviderError> stream_text_probe(const RunContext& ctx,
                                                     const ChatRequest& request);

struct TimedProbe {
    struct Failed {
        std::string text;
    };
    std::variant<ChatReply, Failed, ProviderError> outcome;
    std::chrono::nanoseconds total_time{0};
    std::optional<std::chrono::nanoseconds> first_item_time;
    std::uint64_t chars = 0;
    std::uint64_t chunks = 0;
};

// The running token estimate of a stream: its pieces while they average at most 8 characters,
// else a quarter of the characters.
std::uint64_t estimate_stream_tokens(std::uint64_t chars, std::uint64_t chunks);

// One streamed request timed by the run's clock, its pieces and characters counted; a token limit
// ends the stream (not the run) once the estimate reaches it. Again once when the server could
// not be reached.
TimedProbe stream_timed_probe(const RunContext& ctx, const ChatRequest& request,
                              std::optional<std::uint64_t> token_limit);

// Six decimal digits from a generator seeded by the system.
std::string random_reference_code();
// 3n bytes of reference records and " Reply with the word ok.".
std::string long_prompt_text(std::uint32_t n);
// Trimmed, and cut to 80 characters followed by "..." when longer.
std::string shorten_detail(std::string_view text);

}  // namespace praxle::providers
