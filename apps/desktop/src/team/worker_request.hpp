#pragma once
// The conversation of a job's run with its worker model: streamed turns, the worker's read tool
// calls between them, all under the worker job time limit, until the worker answers or fails.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/team_runtime.hpp"
#include "praxle/agent/planner.hpp"
#include "praxle/agent/team_jobs.hpp"
#include "praxle/agent/worker_answer.hpp"
#include "praxle/base/cancellation.hpp"
#include "praxle/base/expected.hpp"

namespace praxle::desktop {

class App;
struct AppState;
struct DirectRunContext;

// A read-only job offers this many tool rounds (a direct job kDirectToolRounds).
inline constexpr std::uint32_t kReadOnlyToolRounds = 6;

// The worker's answer text, or the failure the job ends with.
using WorkerOutcome = Expected<std::string, TeamToolFailure>;

struct WorkerRequest {
    std::string provider_id;
    std::string model_id;
    std::string title;
    std::string workspace_id;
    std::optional<std::uint32_t> context_length;
    bool use_tools = false;
    agent::WorkerPrompt prompt;
    // Set for a direct job: its tool calls go through run_worker_tool_call with this context.
    std::shared_ptr<DirectRunContext> direct;
    CancellationToken cancel;  // the job's token
    std::chrono::milliseconds time_limit{600'000};
    // Set when the server produced anything in any turn.
    std::atomic<bool>* received = nullptr;
};

// team_job_timeout_secs within 60..3600 seconds (600 when the settings cannot be read).
std::chrono::seconds read_job_time_limit(AppState& state);
// "1 minute", "{n} seconds" when not whole minutes, else "{n} minutes".
std::string describe_time_limit(std::chrono::seconds limit);

TeamToolFailure stopped_failure();
TeamToolFailure server_silent_failure(std::string_view title);
// "{title} declined: {reason}" (worker_declined) or "{title} answered, but {problem}"
// (invalid_result).
TeamToolFailure answer_failure(std::string_view title, const agent::AnswerError& problem);

// The whole conversation; the time limit drops it wherever it is.
WorkerOutcome run_worker_request(App& app, AppState& state, WorkerRequest& request);

}  // namespace praxle::desktop
