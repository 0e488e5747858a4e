#pragma once
// Tool actions: one row per tool call of a reply, with what the user was shown (the preview),
// how it was let through, what came of it and which delegated job stands behind it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "praxle/base/file_diff.hpp"
#include "praxle/base/words.hpp"
#include "praxle/platform/child_groups.hpp"
#include "praxle/storage/sqlite.hpp"

namespace praxle::storage {

using praxle::ActionStatus;
using praxle::FileDiff;
using praxle::JobType;
using praxle::ToolCategory;

struct PatchPreview {
    std::vector<FileDiff> files;
    bool operator==(const PatchPreview&) const = default;
};
struct CommandPreview {
    std::string program;
    std::vector<std::string> args;
    std::string cwd;
    std::optional<std::string> outside;  // why the command reaches outside the workspace
    bool sandboxed = false;              // it runs unasked, inside the command sandbox
    bool operator==(const CommandPreview&) const = default;
};
struct OutsidePreview {
    std::string path;
    std::string reason;
    bool operator==(const OutsidePreview&) const = default;
};
struct CommitPreview {
    std::string message;
    std::vector<std::string> paths;
    bool operator==(const CommitPreview&) const = default;
};
// Tagged by the JSON member "kind": patch, command, outside, commit (in this order).
using ActionPreview = std::variant<PatchPreview, CommandPreview, OutsidePreview, CommitPreview>;

// The delegated team job behind an action, and its worker model.
struct Provenance {
    std::string job_id;
    JobType job_type = JobType::SummarizeFile;
    std::string provider_id;
    std::string model_id;
    bool operator==(const Provenance&) const = default;
};

struct ToolAction {
    std::string id;
    std::string session_id;
    std::string message_id;
    std::string call_id;
    std::string tool;
    ToolCategory category = ToolCategory::Read;
    std::string summary;
    std::string arguments;  // JSON text as given
    std::optional<ActionPreview> preview;
    ActionStatus status = ActionStatus::Running;
    std::optional<std::string> decision;
    std::optional<std::string> result;
    std::optional<std::string> error;
    std::string created_at;
    std::optional<std::string> finished_at;
    std::optional<std::string> provider_id;
    std::optional<std::string> model_id;
    std::optional<Provenance> provenance;
    bool operator==(const ToolAction&) const = default;
};

struct NewToolAction {
    std::string session_id;
    std::string message_id;
    std::string call_id;
    std::string tool;
    ToolCategory category = ToolCategory::Read;
    std::string summary;
    std::string arguments;
    std::optional<ActionPreview> preview;
    ActionStatus status = ActionStatus::Running;
    std::string provider_id;
    std::string model_id;
    std::optional<Provenance> provenance;
};

struct ToolActionFinish {
    ActionStatus status = ActionStatus::Done;
    std::optional<std::string> decision;  // none keeps the stored decision
    std::optional<std::string> result;
    std::string model_result;  // the exact text sent back to the model
    std::optional<std::string> error;
    // The team jobs whose results this action handed the leader, for the team tools; none for
    // the other tools.
    std::optional<std::vector<std::string>> job_ids;
};

// One earlier tool result as it is replayed into a model conversation.
struct ToolReplay {
    std::string message_id;
    std::string call_id;
    std::string tool;
    std::string arguments;
    std::string model_result;
    ActionStatus status = ActionStatus::Done;
    // As stored by ToolActionFinish::job_ids; none for other tools and for rows stored before
    // the ids were.
    std::optional<std::vector<std::string>> job_ids;
    bool operator==(const ToolReplay&) const = default;
};

inline constexpr std::string_view kToolActionColumns =
    "id, session_id, message_id, call_id, tool, category, summary, arguments, preview, status, "
    "decision, result, "
    "error, created_at, finished_at, provider_id, model_id, provenance";

// The text sent back to the model for an action that start-up found unfinished.
inline constexpr std::string_view kInterruptedActionResult =
    "Interrupted: Praxle stopped before this finished. Check the workspace before trying again.";

// ---- The stored JSON forms (also sent to the front end) ----

// Appends the preview object: "kind" first, then the variant's members; a command's outside is
// left out when absent.
void write_action_preview(std::string& out, const ActionPreview& preview);
std::string encode_preview(const ActionPreview& preview);
// None for any text that is not exactly one well-formed preview (a member given twice, an unknown
// kind, a count beyond u32, text after the object, ...).
std::optional<ActionPreview> decode_preview(std::string_view text);

void write_provenance(std::string& out, const Provenance& provenance);
std::string encode_provenance(const Provenance& provenance);
std::optional<Provenance> decode_provenance(std::string_view text);

std::optional<ToolCategory> parse_tool_category(std::string_view word);
std::optional<ActionStatus> parse_action_status(std::string_view word);

// ---- Rows and statements ----

// Category, then status; an undecodable preview or provenance reads as absent.
Result<ToolAction> tool_action_from_row(const Row& row);

Result<ToolAction> insert_tool_action(Connection& conn, const NewToolAction& action);
// Sets the status and, when one is given, the decision; nothing is checked or reread.
Result<void> set_tool_action_decision(Connection& conn, std::string_view id, ActionStatus status,
                                      std::optional<std::string_view> decision);
// Also forgets the action's process group.
Result<ToolAction> finish_tool_action(Connection& conn, std::string_view id,
                                      const ToolActionFinish& finish);
// The outcome of a worker's call: failed stays failed, any other status is stored as done.
Result<ToolAction> update_tool_action_outcome(Connection& conn, std::string_view id,
                                              ActionStatus status,
                                              std::optional<std::string_view> result,
                                              std::optional<std::string_view> error);
Result<ToolAction> update_tool_action_provenance(Connection& conn, std::string_view id,
                                                 const Provenance& provenance);

Result<std::optional<ToolAction>> load_tool_action(Connection& conn, std::string_view id);
Result<std::vector<ToolAction>> list_session_actions(Connection& conn, std::string_view session_id);
// The actions of the messages with rowids low..high, plus every unfinished action of the chat.
Result<std::vector<ToolAction>> load_page_actions(Connection& conn, std::string_view session_id,
                                                  std::int64_t low, std::int64_t high);
// Earlier results for a new model turn: actions older than first_kept_message_id whose tool is
// not in keep_tools lose their result (and their arguments, unless those mention from_job).
Result<std::vector<ToolReplay>> load_tool_history(
    Connection& conn, std::string_view session_id,
    std::optional<std::string_view> first_kept_message_id,
    std::span<const std::string_view> keep_tools);
Result<std::vector<ToolReplay>> load_message_tool_replay(Connection& conn,
                                                         std::string_view message_id);
Result<std::vector<ToolReplay>> load_session_tool_replay(Connection& conn,
                                                         std::string_view session_id);

// The process group a running command of the action leads (its leader's stamp), kept until the
// action finishes, so that start-up can end a group left running by a crash.
Result<void> set_tool_action_process(Connection& conn, std::string_view id,
                                     const platform::ProcessStamp& stamp);

// An interrupted action that still names its command's process group.
struct InterruptedProcess {
    std::string action_id;
    platform::ProcessStamp stamp;
    bool operator==(const InterruptedProcess&) const = default;
};
Result<std::vector<InterruptedProcess>> list_interrupted_processes(Connection& conn);
// Forgets the process groups of every interrupted action.
Result<void> forget_interrupted_processes(Connection& conn);

// Start-up: running and awaiting-approval actions become interrupted. Returns how many changed.
Result<std::int64_t> interrupt_running_tool_actions(Connection& conn);

}  // namespace praxle::storage
