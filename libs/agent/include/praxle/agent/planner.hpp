#pragma once
// What the run loop hands the agent tools for one call and what it gets back: the context a call
// is planned and executed in, the planned action, the refusal, and the planner itself.
//
// The run loop reaches the tools only through ToolPlanner, so that the tools and the loop can be
// built and tested apart:
//   auto planned = planner.plan_tool_call(context, name, arguments, access, approval);
//   ... record it, decide, maybe ask the user ...
//   auto outcome = planner.execute_tool_call(context, *planned, stop);

#include <any>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "praxle/agent/tools.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/base/stop_flag.hpp"
#include "praxle/base/words.hpp"
#include "praxle/storage/tool_action.hpp"

namespace praxle::agent {

// Why a file held by a team job cannot be changed now.
enum class FilesBusy : std::uint8_t { Running, ResultReady, Dropping, OtherChat };

struct FileLock {
    std::string job_id;
    FilesBusy kind = FilesBusy::Running;
    bool operator==(const FileLock&) const = default;
};

// Built afresh for every call and read-only while it is planned and run.
struct ToolContext {
    std::filesystem::path root;        // the workspace root (canonical)
    std::filesystem::path skills_dir;  // the data folder's "skills"
    // A direct team job changing files in this workspace right now (git_commit waits for it).
    std::optional<std::string> running_direct_job;
    std::map<std::string, FileLock> file_locks;  // workspace path -> the team job holding it
    std::set<std::string> direct_jobs;           // this chat's direct team jobs
    bool confine_commands = true;
    bool may_ask = true;  // the user can be asked to approve a call that reaches outside
    bool leads_team = false;
    bool git_enabled = false;
};

enum class ToolErrorKind : std::uint8_t { UnknownTool, InvalidArguments, NotAllowed, Failed };

struct ToolError {
    ToolErrorKind kind = ToolErrorKind::Failed;
    std::string message;  // the tool name as the model sent it, for UnknownTool
    bool operator==(const ToolError&) const = default;
};

// "unknown tool \"name\"" (the name quoted as a literal) for UnknownTool, else the message.
std::string tool_error_text(const ToolError& error);
// What the model reads of a refusal: "Error ({kind}): {text}".
std::string model_error_text(const ToolError& error);

enum class PlannedKind : std::uint8_t {
    List,
    Read,
    Search,
    GitStatus,
    GitDiff,
    SkillLoad,
    Patch,
    Command,
    Commit,
    Delegate,
    Wait,
    Review,
};

struct PlannedAction {
    std::string title;  // one line naming the call for the user
    std::optional<storage::Provenance> provenance;
    std::optional<std::string> outside_reason;  // why the call reaches outside the workspace
    std::optional<storage::ActionPreview> preview;
    PlannedKind kind = PlannedKind::List;
    std::string skill_name;  // SkillLoad: the skill asked for
    // The kind's arguments as the planner read them; only the planner looks inside.
    std::any payload;
    // run_command only: Git would show secret-looking files as text here.
    bool git_shows_secrets = false;
    // run_command only: the working folder lies inside a protected location.
    bool in_protected_folder = false;
    ToolCategory category = ToolCategory::Read;
    Tool tool = Tool::WorkspaceList;
};

// A successful execution: a one-line account for the user and the full text for the model.
struct ToolOutcome {
    std::string summary;
    std::string text;
};

class ToolPlanner {
  public:
    virtual ~ToolPlanner() = default;
    // Blocking. Checks the call against the access level, the gates and the tool's own rules.
    virtual Expected<PlannedAction, ToolError> plan_tool_call(const ToolContext& context,
                                                              std::string_view tool_name,
                                                              std::string_view arguments,
                                                              Access access,
                                                              Approval approval) const = 0;
    // Blocking. Runs a planned call of the kinds List to Commit. A command ended through `stop`
    // gives a text that begins "stopped\n".
    virtual Expected<ToolOutcome, ToolError> execute_tool_call(const ToolContext& context,
                                                               const PlannedAction& action,
                                                               const StopFlag& stop) const = 0;
};

}  // namespace praxle::agent

namespace praxle {
template <>
struct WordsOf<agent::ToolErrorKind> {
    static constexpr std::string_view name = "ToolErrorKind";
    static constexpr std::array<std::string_view, 4> words{"unknown_tool", "invalid_arguments",
                                                           "not_allowed", "failed"};
};
}  // namespace praxle
