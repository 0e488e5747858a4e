#pragma once
// The process groups of the child processes we started (each child leads a group of its own).
// The process runner tracks a group from its start until it has ended it; at exit the application
// ends every group still tracked, so no child outlives the program.
//
// A group can also be named across a restart of the program: by its leader's pid together with
// the leader's start time and the boot it ran in, so that a pid the system has since given to
// another process is never signalled.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace praxle::platform {

void track_child_group(pid_t pgid);
void untrack_child_group(pid_t pgid);
// Sends SIGKILL to every tracked group and forgets them.
void end_all_child_groups() noexcept;

// A running process as it can be found again later: its pid, when it started, in which boot.
struct ProcessStamp {
    pid_t pid = 0;
    // Field 22 of /proc/<pid>/stat: clock ticks after boot.
    std::uint64_t start_time = 0;
    // The kernel's boot id (/proc/sys/kernel/random/boot_id); start times count from its boot.
    std::string boot_id;
    bool operator==(const ProcessStamp&) const = default;
};

// The start time of a process that exists (a zombie too); none when there is no such process or
// its stat cannot be read.
std::optional<std::uint64_t> process_start_time(pid_t pid);

// This boot's id, read once; empty when it cannot be read.
const std::string& current_boot_id();

// The stamp of a process that exists now; none when it is gone or cannot be read.
std::optional<ProcessStamp> stamp_process(pid_t pid);

// Kills the group `stamp` names (SIGKILL) when its leader still runs in this boot and started at
// the stamped time; true when it did. A leader that is gone, or whose pid now belongs to another
// process, is left alone with its group.
bool end_group_if_same(const ProcessStamp& stamp);

}  // namespace praxle::platform
