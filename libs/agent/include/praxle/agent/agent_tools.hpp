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
    // Whether Git may print secret-looking files of the repository holding `folder` as text.
    // Unset: true (the call then waits for the user in auto mode).
    std::function<bool(const std::filesystem::path& folder)> tracked_secrets_diffable;
};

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

// The time limit of run_command and team_wait: absent 120, 0 gives 1, at most 600.
std::uint32_t clamp_time_limit(std::optional<std::uint64_t> seconds);

}  // namespace praxle::agent
