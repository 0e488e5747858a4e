#pragma once
// The writes of direct team jobs (the job row's direct mark, its note and its changed files) and
// of a worker's profile switches (its job list and whether it may change files itself).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/words.hpp"
#include "praxle/storage/sqlite.hpp"
#include "praxle/storage/team.hpp"

namespace praxle::storage {

// "UPDATE team_jobs SET direct = 1"; the number of rows changed.
Result<std::int64_t> mark_team_job_direct(Connection& conn, std::string_view job_id);
// Why the job did not run directly.
Result<void> save_team_job_direct_note(Connection& conn, std::string_view job_id,
                                       std::string_view note);
// Replaces the job's changed files with `files` (a JSON array of texts).
Result<void> save_team_job_changed_files(Connection& conn, std::string_view job_id,
                                         std::span<const std::string> files);
// In one transaction: appends `path` to the job's changed files unless it is listed already.
// A missing row is Invalid "team job {id} vanished".
Result<void> note_team_job_changed_file(Connection& conn, std::string_view job_id,
                                        std::string_view path);

// The job list as stored: none for any job, else the JSON array of the listed types in the
// fixed job type order, each once, written without spaces.
std::optional<std::string> encode_assigned_jobs(const std::optional<std::vector<JobType>>& jobs);
// Sets the model's job list (none: any job), keeping the rest of its profile; the caller prunes.
Result<void> save_model_assigned_jobs(Connection& conn, const ModelRef& model,
                                      const std::optional<std::vector<JobType>>& jobs);
// Sets whether the model may change files itself, keeping the rest of its profile; the caller
// prunes.
Result<void> save_model_direct_edits(Connection& conn, const ModelRef& model, bool on);

}  // namespace praxle::storage
