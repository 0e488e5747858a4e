#pragma once
// Before a job goes back to its worker: its team_delegate call planned again as the leader made
// it (which reads its input files again), and the file hashes its worker's result recorded
// compared with the files now.

#include <filesystem>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "praxle/agent/planner.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/base/words.hpp"

namespace praxle::desktop {

struct RecheckedJob {
    agent::JobSpec job;  // as planned now
    bool files_changed = false;
};

// Blocking: plans the stored call in `context` with `access`, then compares the hashes of the
// stored result's `replacements`, then its `files`, then the result itself, stopping at the
// first changed file. A result that is not JSON or names no file is never a change.
Expected<RecheckedJob, agent::ToolError> recheck_job_inputs(const agent::ToolPlanner& planner,
                                                            const agent::ToolContext& context,
                                                            Access access,
                                                            std::string_view arguments,
                                                            std::string_view stored_result);

// Whether the file an object of a result names (`path`, with its `file_hash` when the worker
// read it) is not as the worker saw it: its hash among the inputs, else on disk, differs, or
// only one side has one. Anything without a text `path` is no change.
bool file_hash_changed(const std::vector<agent::JobFile>& inputs, const std::filesystem::path& root,
                       const nlohmann::ordered_json& value);

}  // namespace praxle::desktop
