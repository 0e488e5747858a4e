#pragma once
// What the run loop hands the agent tools for one call and what it gets back: the context a call
// is planned and executed in, the planned action, the refusal, and the planner itself.
//
// The run loop reaches the tools only through ToolPlanner, so that the tools and the loop can be
// built and tested apart:
//   auto planned = planner.plan_tool_call(context, name, arguments, access, approval);
//   ... record it, decide, maybe ask the user ...
//   auto outcome = planner.execute_tool_call(context, *planned, stop);

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "praxle/agent/tools.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/base/stop_flag.hpp"
#include "praxle/base/words.hpp"
#include "praxle/platform/sandbox.hpp"
#include "praxle/storage/tool_action.hpp"
#include "praxle/workspace/patch.hpp"

namespace praxle::agent {

// Why a file held by a team job cannot be changed now.
enum class FilesBusy : std::uint8_t { Running, ResultReady, Dropping, OtherChat };

struct FileLock {
    std::string job_id;
    FilesBusy kind = FilesBusy::Running;
    bool operator==(const FileLock&) const = default;
};

// One exact replacement a worker proposed; `file_hash` is the hash of the file it read.
struct Replacement {
    std::string path;
    std::string old_text;
    std::string new_text;
    std::string file_hash;
    bool operator==(const Replacement&) const = default;
};

// One whole file a worker wrote; `file_hash` is absent when the file did not exist for it.
struct NewFile {
    std::string path;
    std::string content;
    std::vector<std::string> covers;
    std::optional<std::string> file_hash;
    bool operator==(const NewFile&) const = default;
};

// A finished team job of this chat whose result from_job may name.
struct DelegatedResult {
    std::string job_id;
    std::string provider_id;
    std::string model_id;
    JobType job_type = JobType::SummarizeFile;
    std::vector<Replacement> replacements;
    std::vector<NewFile> files{};
    std::optional<std::string> notes{};
    bool operator==(const DelegatedResult&) const = default;
};

class WorkerFileRecord;

// Built afresh for every call and read-only while it is planned and run.
struct ToolContext {
    std::filesystem::path root;        // the workspace root (canonical)
    std::filesystem::path skills_dir;  // the data folder's "skills"
    // A direct team job changing files in this workspace right now (git_commit waits for it).
    std::optional<std::string> running_direct_job;
    std::map<std::string, DelegatedResult> finished_jobs;  // job id -> its result
    std::map<std::string, FileLock> file_locks;            // lock key -> the team job holding it
    std::set<std::string> direct_jobs;                     // this chat's direct team jobs
    // Present only when a worker of a direct job makes the call: its files and what it read.
    std::shared_ptr<WorkerFileRecord> worker_job;
    bool confine_commands = true;
    bool may_ask = true;  // the user can be asked to approve a call that reaches outside
    // Told, on the executing thread, the process group a run_command call's program leads once
    // it runs (for start-up to end it after a crash).
    std::function<void(const platform::ProcessStamp&)> on_command_start;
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

// Where an outside workspace_list or workspace_read points: the folder to work in, the path
// inside it ("" for a listing, the file name for a read) and the full path shown.
struct OutsideTarget {
    std::string root;
    std::string rel;
    std::string display;
    storage::OutsidePreview preview;
    std::string reason;  // "{display} is outside the project"
    bool operator==(const OutsideTarget&) const = default;
};

struct ListPayload {
    std::string path;  // as sent; "" for the root
    std::optional<OutsideTarget> outside_target;
};
struct ReadPayload {
    std::optional<std::uint64_t> start_line;
    std::optional<std::uint64_t> end_line;
    std::string path;
    std::optional<OutsideTarget> outside_target;
};
struct SearchPayload {
    std::string query{};
    bool regex = false;
    std::optional<std::string> glob{};
    std::uint64_t context = 0;
    std::optional<std::uint64_t> max_results{};
};
struct GitStatusPayload {};
struct GitDiffPayload {
    std::optional<std::string> path;  // as sent
    bool staged = false;
};
struct SkillLoadPayload {
    std::string name;
};
struct PatchPayload {
    std::vector<workspace::FileChange> changes;  // exactly one
};
struct CommandPayload {
    std::string program;
    std::vector<std::string> args;
    std::filesystem::path cwd;  // resolved, absolute
    std::uint32_t time_limit_secs = 120;
    // Set just before a command runs without the user's approval while commands are kept inside
    // the project: it then runs inside the command sandbox.
    std::optional<platform::SandboxSpec> sandbox{};
};
struct CommitPayload {
    std::string message;  // as sent
    std::vector<std::string> paths;
};
// One file a job's worker reads, frozen when the job was delegated: the path as the leader wrote
// it (an owned file's owned path), the text the worker sees (the whole file, or the lines of a
// range joined with "\n"), the hash of the whole file as read, and for a range its note
// "lines {start}–{end} of {total}".
struct JobFile {
    std::string path;
    std::string content;
    std::string file_hash;
    std::optional<std::string> range_note;
    bool operator==(const JobFile&) const = default;
};

// A validated delegation, as the team runs take it. `owned_files` are "/" paths in the leader's
// order without duplicates (empty for jobs that change nothing); `text` is the leader's non-blank
// inputs.text or the diff the job looks at.
struct JobSpec {
    JobType job_type = JobType::SummarizeFile;
    std::string instructions;
    std::vector<JobFile> files;
    std::vector<std::string> owned_files;
    std::optional<std::string> acceptance;
    std::optional<std::string> text;
    std::optional<std::string> worker;
    std::optional<std::string> reason;
    bool wait = false;
    bool operator==(const JobSpec&) const = default;
};
struct DelegatePayload {
    JobSpec job;
};
struct WaitPayload {
    std::vector<std::string> job_ids;
    std::uint32_t time_limit_secs = 120;
};
enum class ReviewDecision : std::uint8_t { Accept, Rework, Reject, TestsFailed };
struct ReviewPayload {
    std::string job_id;
    ReviewDecision decision = ReviewDecision::Accept;
    std::optional<std::string> feedback;  // never blank
};

// One alternative per kind of planned action; the alternative held is the kind.
using PlannedPayload = std::variant<ListPayload, ReadPayload, SearchPayload, GitStatusPayload,
                                    GitDiffPayload, SkillLoadPayload, PatchPayload, CommandPayload,
                                    CommitPayload, DelegatePayload, WaitPayload, ReviewPayload>;

struct PlannedAction {
    std::string title;  // one line naming the call for the user
    std::optional<storage::Provenance> provenance;
    std::optional<std::string> outside_reason;  // why the call reaches outside the workspace
    std::optional<storage::ActionPreview> preview;
    PlannedPayload payload;  // the kind and its arguments as planned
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
    bool stopped = false;  // a command ended by the stop flag before it finished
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
    // For a planned call about to run without the user's approval: prepares it (a command gets
    // the sandbox while commands are kept inside the project) and returns none, or returns why
    // it must ask the user instead (the sandbox cannot be set up here).
    virtual std::optional<std::string> prepare_unasked_run(const ToolContext& context,
                                                           PlannedAction& action) const {
        (void)context;
        (void)action;
        return std::nullopt;
    }
    // Blocking. Runs a planned call of the kinds List to Commit. A command ended through `stop`
    // gives a text that begins "stopped\n".
    virtual Expected<ToolOutcome, ToolError> execute_tool_call(const ToolContext& context,
                                                               const PlannedAction& action,
                                                               const StopFlag& stop) const = 0;
};

}  // namespace praxle::agent

namespace praxle {
template <>
struct WordsOf<agent::ReviewDecision> {
    static constexpr std::string_view name = "ReviewDecision";
    static constexpr std::array<std::string_view, 4> words{"accept", "rework", "reject",
                                                           "tests_failed"};
};
template <>
struct WordsOf<agent::ToolErrorKind> {
    static constexpr std::string_view name = "ToolErrorKind";
    static constexpr std::array<std::string_view, 4> words{"unknown_tool", "invalid_arguments",
                                                           "not_allowed", "failed"};
};
}  // namespace praxle
