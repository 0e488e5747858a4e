#pragma once
// The end of every run of a delegated job, whether it reached a worker or not: the job's row,
// its worker's trust record, its child task, the run slot, the texts the leader reads, the file
// locks and the job's final state in the team runtime, in that order.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/team_runtime.hpp"
#include "praxle/agent/team_files.hpp"
#include "praxle/base/time.hpp"
#include "praxle/base/words.hpp"
#include "praxle/storage/trust.hpp"

namespace praxle::desktop {

class App;
struct AppState;

// What a direct job leaves for its outcome: the result document, the worker's notes and what
// changed in the job's files.
struct DirectOutcome {
    std::string result_json;
    std::optional<std::string> notes;
    agent::DirectJobChanges changes;
};

// A checked answer: the result document and its one-line summary.
struct JobSuccess {
    std::string result;
    std::string summary;
};

struct JobFinish {
    std::string job_id;
    JobType job_type = JobType::SummarizeFile;
    std::uint32_t tries = 1;
    std::string title;  // the worker's title after any move
    std::optional<storage::TrustRecord> trust;
    std::string task_id;
    std::string run_key;
    std::optional<Instant> started;  // the request's start, when the job took a slot
    std::variant<JobSuccess, TeamToolFailure> outcome;
    std::optional<DirectOutcome> direct;  // present for a direct job
};

// The milliseconds of a span, capped at 4294967295.
std::uint32_t latency_millis(std::chrono::nanoseconds span);

// "Job {id} ({type}) done by {title} in {s} s. {guidance}\n…Result: {result}{closing}".
std::string build_job_model_result(std::string_view job_id, JobType job_type,
                                   std::string_view title, float seconds,
                                   std::optional<TrustLevel> level, std::string_view result,
                                   std::uint32_t tries);
// The trust guidance for a level (none: no record, read as probation) and job type.
std::string_view trust_guidance(std::optional<TrustLevel> level, JobType job_type);

// Stores the outcome, frees the slot, records the final state for the leader and tells the
// front end. Never fails: storage errors are dropped.
void finish_team_job(App& app, AppState& state, const JobFinish& finish);

}  // namespace praxle::desktop
