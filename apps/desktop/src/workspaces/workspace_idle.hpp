#pragma once
// Whether a workspace's branch may be moved now: not while a team worker edits its files, and not
// while a chat reply that may change files, or a task, runs in it. Called by every command that
// switches a workspace's branch on the user's behalf.

#include <optional>
#include <string>
#include <string_view>

#include "praxle/base/command_error.hpp"
#include "praxle/base/expected.hpp"

namespace praxle::desktop {

struct AppState;

// "a worker is changing files in this workspace (job {id}); wait for it to finish" for the first
// direct team job of the workspace that is waiting for or holding a server slot, or none. Takes
// the team runtime's lock for the one look.
std::optional<std::string> worker_changing_files(AppState& state, std::string_view workspace_id);

// Nothing when the branch may move; else invalid_input with worker_changing_files' text, or busy
// "a chat or task is changing this workspace; wait for it before moving the branch" while a
// registered run of the workspace may change files (a direct-edit claim counts) or is a task.
// Takes the team runs' state and the run registry one after the other, never both.
Expected<void, CommandError> ensure_workspace_idle(AppState& state, std::string_view workspace_id);

}  // namespace praxle::desktop
