#pragma once
// Team jobs as the leader hands them over and the worker receives them: the rules a
// team_delegate call must keep (job types, owned files, inputs, the size budget), the frozen
// JobSpec it yields, and the two messages a worker model gets for it.
//
//   auto plan = validate_delegation(context, args, access);   // reads files, may run Git
//   auto [system, user] = build_worker_prompt(plan->job);

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/agent/agent_tools.hpp"
#include "praxle/agent/planner.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/workspace/error.hpp"

namespace praxle::agent {

// A job may carry at most this many bytes of file contents, text and instructions.
inline constexpr std::size_t kJobBudgetBytes = 48 * 1024;

// The eight words, exactly and case-sensitively.
std::optional<JobType> parse_job_type(std::string_view word);
std::string join_job_type_names(std::span<const JobType> types);
// write_docstrings, write_unit_test, mechanical_edit and code_task.
bool job_changes_files(JobType type);

// The paths a job may change: for write_docstrings and mechanical_edit its owned files, or
// without any the path of every input file; for write_unit_test and code_task its owned files;
// nothing for the others. The file locks are taken on list_job_lock_paths of these.
std::vector<std::string> list_job_writable_files(const JobSpec& job);

// The inputs that are not owned files, in order (paths compared as lock keys).
std::vector<std::string> list_read_only_inputs(const JobSpec& job);

// Whether a file with `content` could be created at `path`: the patch preview of that one new
// file, missing folders allowed. Writes nothing.
Expected<void, workspace::WorkspaceError> check_new_owned_file(const std::filesystem::path& root,
                                                               std::string_view path,
                                                               std::string_view content);

// Checks a team_delegate call and freezes everything the worker will see. Blocking.
Expected<DelegationPlan, ToolError> validate_delegation(const ToolContext& context,
                                                        const DelegateArgs& args, Access access);

// The diff a draft_commit_message or review_diff job looks at when the leader gave nothing:
// the staged changes first for a commit message, else the working tree.
Expected<std::string, ToolError> job_diff_text(const ToolContext& context, JobType type);

// A writable path must be the file's only name: no symbolic link on the way, no second hard link.
Expected<void, ToolError> check_owned_path_links(const std::filesystem::path& root,
                                                 std::string_view path);

// The refusal of a job over the budget, naming its three largest inputs.
std::string budget_exceeded_message(const JobSpec& job);

struct WorkerPrompt {
    std::string system;
    std::string user;
    bool operator==(const WorkerPrompt&) const = default;
};

// The system message (job, answer shape, rules) and the user message (brief, then inputs).
WorkerPrompt build_worker_prompt(const JobSpec& job);
// The leader's instructions, the acceptance check and the owned and read-only files.
std::string build_worker_brief(const JobSpec& job);
// "\nINPUT\n" and every file and the text between marker lines.
std::string build_worker_inputs(const JobSpec& job);

}  // namespace praxle::agent
