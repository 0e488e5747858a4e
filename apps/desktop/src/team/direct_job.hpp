#pragma once
// Direct jobs: a code_task whose worker may change its owned files itself. The decision before
// the worker's first turn (decide_direct: the checks in their order, the workspace claim, the
// job's files and context, the row's mark and the worker's prompt), every tool call of such a
// worker (run_worker_tool_call: five tools, a change only while the leader's chat still allows
// it, each change stored as an action of the leader's chat with its path recorded first), and
// the answer step after its last turn (finish_direct_answer: no more changes, the notes, what
// changed and one diff of it; direct_result_step: the row's changed files, result JSON and
// summary).
//
// The run of the job holds the DirectRunContext in a shared_ptr and lends it to every call:
//
//   auto decision = decide_direct(state, input, prepare_direct_files);
//   if (auto* go = std::get_if<DirectGoAhead>(&decision)) { ... offer tools 0, 1, 2, 6, 7 for up
//       to kDirectToolRounds rounds; each call: run_worker_tool_call(app, name, args, *go->context)
//       ... then direct_result_step(state, title, outcome, *go->context) }
//
// Blocking steps (Git, file reads, tool calls, the comparison) run on the calling thread; the
// run calls these from its executor job. Lock order: a context's state lock, then the database
// or the team runtime, never both of those at once.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/lock_order.hpp"
#include "core/team_runtime.hpp"
#include "praxle/agent/planner.hpp"
#include "praxle/agent/team_files.hpp"
#include "praxle/agent/team_jobs.hpp"
#include "praxle/base/cancellation.hpp"
#include "praxle/base/checked_mutex.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/base/words.hpp"
#include "praxle/storage/tool_action.hpp"
#include "team/direct_files.hpp"

namespace praxle::desktop {

class App;
struct AppState;

// A direct worker talks for at most this many tool rounds.
inline constexpr std::uint32_t kDirectToolRounds = 30;
// The tools a direct worker is offered, by tool index: the three reads, edit_file, write_file.
inline constexpr std::size_t kDirectToolIndexes[] = {0, 1, 2, 6, 7};

// The preparation of a job's files: tool context, owned paths, the input files as loaded for the
// worker.
using PrepareDirectFiles = std::function<Expected<DirectSetup, agent::ToolError>(
    const agent::ToolContext&, const std::vector<std::string>&,
    const std::vector<agent::JobFile>&)>;

// The shared state of one direct job, made by decide_direct. Not copied: the run, each tool call
// and the answer step share one.
struct DirectRunContext {
    std::string job_id;  // also the id of the leader's team_delegate action
    std::string session_id;
    std::string workspace_id;
    std::string message_id;  // the leader's message that holds the team_delegate call
    std::string provider_id;
    std::string model_id;
    storage::Provenance provenance;
    std::shared_ptr<const agent::ToolContext> tool_context;
    std::shared_ptr<agent::WorkerFileRecord> read_record;
    std::vector<FileSnapshot> snapshots;
    CancellationToken cancel;
    std::atomic<std::uint64_t> call_counter{0};  // changes recorded so far
    Access leader_access = Access::None;

    // Held across a whole change, and by finish_direct_answer while it sets `stopped`.
    CheckedMutex state_mutex{locks::kDirectJobState};
    bool stopped = false;  // guarded by state_mutex
};

// ---- Worker tool calls ----

inline constexpr std::string_view kModeNoLongerAllows =
    "the chat's Mode no longer allows direct changes";

// The text for the worker model, or a stop that ends the job (code cancelled or failed).
using WorkerCallResult = Expected<std::string, TeamToolFailure>;

// One tool call of a direct worker, blocking. Reads run as they are; a change (edit_file,
// write_file) holds the context's state lock throughout, stops the job once it was stopped or
// cancelled or once the leader chat's Mode or access no longer allows direct changes, records
// its paths in the job row, stores an action of the leader's chat (status interrupted, then its
// outcome), runs, and sends tool_action_updated, then on success files_changed and git_changed.
WorkerCallResult run_worker_tool_call(App& app, std::string_view tool, std::string_view arguments,
                                      DirectRunContext& context);

// ---- The answer ----

// What a direct job did: the worker's notes (trimmed) or its failure, and what changed in its
// owned files since the snapshots, with one diff of them cut to kDirectDiffLimitBytes.
struct DirectAnswer {
    Expected<std::string, TeamToolFailure> outcome;
    agent::DirectJobChanges changes;
};

// The largest prefix of `diff` within `limit` bytes that ends with a whole line (nothing when
// the first line is longer): cut at the last character boundary at or below the limit, then
// after the last line break before it. Unchanged when it fits.
std::string cut_direct_diff(std::string_view diff, std::size_t limit, bool& cut);

// Bars every later change of the job (waiting for one in progress), reads the worker's answer
// (`outcome`: its last turn's text, or the failure that ended it) as {"notes": text} and nothing
// else, and compares every owned file with its snapshot. `worker` names the worker in failures.
DirectAnswer finish_direct_answer(std::string_view worker,
                                  const Expected<std::string, TeamToolFailure>& outcome,
                                  DirectRunContext& context);

// {"notes": …}, with "files" and "diff" only when something changed.
std::string direct_result_json(std::string_view notes, const agent::DirectJobChanges& changes);
// "changed 1 file directly", "changed {n} files directly" or "changed nothing".
std::string direct_summary(std::size_t changed_files);

// What the job outcome is handed for a direct job.
struct DirectResult {
    DirectAnswer answer;
    std::string result_json;           // stored as the job's result, also when it failed
    std::optional<std::string> notes;  // none when the job failed
    std::string summary;
};
// After the worker's conversation, whatever its outcome: finish_direct_answer (when it throws,
// the failure with its text and the row's recorded changed files with an empty diff), the row's
// changed_files written, then the result JSON and summary.
DirectResult direct_result_step(AppState& state, std::string_view worker,
                                const Expected<std::string, TeamToolFailure>& outcome,
                                DirectRunContext& context);
// The same for a worker request that threw instead of ending with an outcome: the failure with
// the thrown text (code failed) and the row's recorded changed files with an empty diff.
DirectResult direct_result_after_throw(AppState& state, std::optional<std::string_view> what,
                                       DirectRunContext& context);

// ---- The decision ----

// What the run knows when it decides, after the job took its slot.
struct DirectDecisionInput {
    std::string job_id;
    std::string session_id;  // the leader chat
    std::string workspace_id;
    std::string run_key;  // "job:{task id}"
    std::string provider_id;
    std::string model_id;
    bool use_tools = false;  // the worker passed the tool test
    agent::JobSpec spec;
    std::uint32_t tries = 1;
    Access leader_access = Access::None;
    CancellationToken cancel;
};

struct NotDirect {};
struct DirectNote {
    std::string text;  // stored as the row's direct_note
};
struct DirectGoAhead {
    std::shared_ptr<DirectRunContext> context;
    agent::WorkerPrompt prompt;  // replaces the ordinary worker prompt
};
using DirectDecision = std::variant<NotDirect, DirectNote, DirectGoAhead>;

// The checks in their order; the first that fails gives a note, stored on the row (after the
// workspace claim is released when it was taken), and the job runs as an ordinary one. A job
// that is no code_task, a reworked job and a worker whose profile does not allow direct edits
// get nothing. On going ahead: the run claims its workspace, the row and the runtime entry are
// marked direct, and the prompt is the direct worker's.
DirectDecision decide_direct(AppState& state, const DirectDecisionInput& input,
                             const PrepareDirectFiles& prepare);

// The direct worker's system text and user text.
agent::WorkerPrompt direct_worker_prompt(const agent::JobSpec& spec);

}  // namespace praxle::desktop
