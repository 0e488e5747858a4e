#pragma once
// Around the approval of one tool action: the waiter through which a waiting action receives the
// user's answer (decide_action is the other end), finishing an action and announcing it, the flip
// of a queued task to waiting_for_approval and back, and small lookups of the tool step.
//
// Whoever takes a waiter out of the map owns the right to answer it: decide_action takes it out
// before it sends, the tool step after its wait, so an action is answered at most once.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/command_error.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/base/one_shot.hpp"
#include "praxle/base/words.hpp"
#include "praxle/storage/tool_action.hpp"

namespace praxle::desktop {

class App;
struct AppState;
struct ReplyRequest;

inline constexpr std::string_view kNoLongerWaiting =
    "this action is no longer waiting for approval";

// A new answer cell for the action; a waiter already registered under the id is dropped (its
// receiver wakes with closed).
OneShotReceiver<bool> register_approval_waiter(AppState& state, std::string_view action_id);
// Takes the action's waiter out of the map, if it is still there, and drops it.
void remove_approval_waiter(AppState& state, std::string_view action_id);
// decide_action: hands the answer to the waiting reply; not_found when nobody waits any more.
Expected<void, CommandError> answer_approval(AppState& state, std::string_view action_id,
                                             bool approve);

void emit_tool_action_updated(App& app, storage::ToolAction action);

// Records the end of an action and announces it; storage failures are dropped.
void finish_and_report_action(App& app, AppState& state, std::string_view action_id,
                              const storage::ToolActionFinish& finish);

// For a task's reply: the task becomes waiting_for_approval (true) or running (false) and
// task_updated is sent. A chat's reply sends nothing.
void set_task_waiting(const ReplyRequest& request, AppState& state, bool waiting);

// The team_delegation setting; balanced when the settings cannot be read.
TeamDelegation load_team_delegation(AppState& state);

// The "/"-separated paths of a patch preview's files, in order; empty for other previews.
std::vector<std::string> changed_file_paths(const std::optional<storage::ActionPreview>& preview);

}  // namespace praxle::desktop
