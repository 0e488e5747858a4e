#pragma once
// The process groups of the child processes we started (each child leads a group of its own).
// The process runner tracks a group from its start until it has ended it; at exit the application
// ends every group still tracked, so no child outlives the program.

#include <sys/types.h>

namespace praxle::platform {

void track_child_group(pid_t pgid);
void untrack_child_group(pid_t pgid);
// Sends SIGKILL to every tracked group and forgets them.
void end_all_child_groups() noexcept;

}  // namespace praxle::platform
