#pragma once
// The operations on the team runtime's data. Each expects the runtime's lock to be held, so a
// caller runs one of them (or a few that must not be split) inside one TeamRuntime::with:
//
//   state.team_runtime.with([&](TeamRuntimeData& runtime) {
//       return register_team_job(runtime, std::move(entry), workspace_id, session_id, paths);
//   });
//
// None of them waits or fails.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/team_runtime.hpp"
#include "praxle/agent/planner.hpp"
#include "praxle/agent/team_files.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/base/time.hpp"

namespace praxle::desktop {

// A server marked this long ago no longer counts as recently silent.
inline constexpr std::chrono::seconds kServerMarkFor{300};

// Moves the job's first entry to `state`, stamped `since`. A finished state (done or failed) of
// a dropped job removes its entries and the drop instead, since nobody will collect it. A job
// without an entry is left alone.
void set_job_state(TeamRuntimeData& runtime, std::string_view job_id, TeamJobState state,
                   std::string since);
// The job's first entry is now on that worker; nothing without an entry.
void set_job_worker(TeamRuntimeData& runtime, std::string_view job_id, std::string_view provider_id,
                    std::string_view model_id);

// The server went silent at `at` (the latest mark wins).
void mark_server(TeamRuntimeData& runtime, std::string_view provider_id, Instant at);
// Marked fewer than 300 seconds before `now`, or after it.
bool was_server_marked_recently(const TeamRuntimeData& runtime, std::string_view provider_id,
                                Instant now);

// Entries in the running state, over every chat and workspace.
std::size_t running_job_count(const TeamRuntimeData& runtime);
// Entries on this worker that are still under way (waiting or running).
std::size_t worker_jobs_under_way(const TeamRuntimeData& runtime, std::string_view provider_id,
                                  std::string_view model_id);

// The workspace's locks, made empty the first time it needs them.
agent::FileLocks& workspace_file_locks(TeamRuntimeData& runtime, std::string_view workspace_id);
// Releases the job's paths in every workspace and its lock owner entry.
void release_job_locks(TeamRuntimeData& runtime, std::string_view job_id);

// What the holder of a lock is to the asking leader chat: dropped and still stopping; under way
// or finished and not collected (its own chat's, or another's); or holding a result that waits
// for a decision (its own chat's, or another's).
agent::FilesBusy classify_lock_holder(const TeamRuntimeData& runtime, std::string_view holder_id,
                                      std::string_view session_id);
// Every locked path of the workspace with its holder as the leader chat sees it.
std::map<std::string, agent::FileLock> file_lock_view(const TeamRuntimeData& runtime,
                                                      std::string_view workspace_id,
                                                      std::string_view session_id);

// The job already has an entry.
struct AlreadyOnBoard {
    std::string job_id;
    bool operator==(const AlreadyOnBoard&) const = default;
};
using RegisterRefusal = std::variant<AlreadyOnBoard, agent::FilesBusyError>;
// Adds the job: its file locks in the workspace (all or nothing), its lock owner when it locks
// any path, then its entry at the end of the list. A file another job holds refuses it with that
// path, that job and how the chat sees it, and leaves everything as it was.
Expected<void, RegisterRefusal> register_team_job(TeamRuntimeData& runtime, TeamJobEntry entry,
                                                  std::string_view workspace_id,
                                                  std::string_view session_id,
                                                  const std::vector<std::string>& lock_paths);

// Removes the job's entries, its drop, its locks and its lock owner; nothing when it is unknown.
void forget_team_job(TeamRuntimeData& runtime, std::string_view job_id);
// The job has an entry and was not dropped.
bool team_job_running(const TeamRuntimeData& runtime, std::string_view job_id);
// The chat's entries in list order, leaving out dropped jobs.
std::vector<TeamJobEntry> session_team_jobs(const TeamRuntimeData& runtime,
                                            std::string_view session_id);

// "a worker is changing files in this workspace (job {id}); wait for it to finish" for the
// first direct job of the workspace that is waiting or running, or none.
std::optional<std::string> worker_changing_files(const TeamRuntimeData& runtime,
                                                 std::string_view workspace_id);

}  // namespace praxle::desktop
