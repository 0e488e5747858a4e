#pragma once
// The agent tools behind ToolPlanner: planning a model's call (the access, Git and team gates,
// the strict arguments, each tool's own rules, titles and previews) and executing the planned
// call (reading, searching, patches, programs, Git). What other parts of the program supply comes
// in through ToolServices, so the tools can be built and tested apart from them.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/agent/planner.hpp"
#include "praxle/agent/tool_args.hpp"
#include "praxle/git/repository.hpp"

namespace praxle::agent {

// A skill as skill_load hands it to the model.
struct LoadedSkill {
    std::string id;
    std::string body;
};

// A validated delegation: the planned call's title and the job.
struct DelegationPlan {
    std::string title;
    JobSpec job;
};

struct ToolServices {
    // The installed skill whose id, or else whose name, is `name`; none when there is none.
    std::function<std::optional<LoadedSkill>(const std::filesystem::path& skills_dir,
                                             std::string_view name)>
        load_skill;
    // The team's rules for a delegation. Unset: every delegation is refused.
    std::function<Expected<DelegationPlan, ToolError>(const ToolContext&, const DelegateArgs&,
                                                      Access)>
        validate_delegation;
    // Whether Git may print secret-looking files as text in the repository a command run in
    // `folder` reaches. Unset: the repository's own attributes are asked (secret_diffs_may_show).
    std::function<bool(const std::filesystem::path& folder)> tracked_secrets_diffable;
    // What this machine allows of the command sandbox. Unset: platform::sandbox_support().
    std::function<const platform::SandboxSupport&()> sandbox_support;
};

// Prepares a planned call that runs without the user's approval: while commands are kept inside
// the project a command gets the sandbox. Returns why the user must be asked instead (the sandbox
// cannot be set up here, or the project has more protected files than it hides).
std::optional<std::string> prepare_unasked_run(const ToolServices& services,
                                               const ToolContext& context, PlannedAction& action);

Expected<PlannedAction, ToolError> plan_tool_call(const ToolServices& services,
                                                  const ToolContext& context,
                                                  std::string_view tool_name,
                                                  std::string_view arguments, Access access,
                                                  Approval approval);

Expected<ToolOutcome, ToolError> execute_tool_call(const ToolServices& services,
                                                   const ToolContext& context,
                                                   const PlannedAction& action,
                                                   const StopFlag& stop);

// The planner the reply loop and the team runs are given.
std::shared_ptr<ToolPlanner> make_agent_tools(ToolServices services);

// The program text split into words when there are no args and it holds only letters, digits,
// white space and _ - . / = : , + @ %; otherwise program and args unchanged (a one-word program
// is trimmed).
void split_program_words(std::string& program, std::vector<std::string>& args);
// A word unchanged when it is made of letters, digits and _@%+=:,./- only; else single-quoted.
std::string quote_arg(std::string_view word);
std::vector<std::string> quote_command_line(std::string_view program,
                                            const std::vector<std::string>& args);
// One git_commit path: a file (or a name Git tracks) in the workspace, not protected, no folder.
Expected<void, ToolError> check_commit_path(const ToolContext& context, std::string_view path);

// A working-tree (or staged) diff for git_diff and the jobs that review it: files that may hold
// secrets are left out and named.
struct DiffText {
    std::string diff;                   // cut to the diff limit
    std::vector<std::string> left_out;  // workspace-relative, in Git's order
};
// `path` is workspace-relative with "/" separators, or "" for every change.
Expected<DiffText, ToolError> read_workspace_diff(const git::RepoRoot& repo, std::string_view path,
                                                  bool staged);

// The time limit of run_command and team_wait: absent 120, 0 gives 1, at most 600.
std::uint32_t clamp_time_limit(std::optional<std::uint64_t> seconds);

}  // namespace praxle::agent
