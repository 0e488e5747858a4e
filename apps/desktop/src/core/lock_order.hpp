#pragma once
// The lock order of the back end, written once. Every shared table owns a CheckedMutex of one of
// these classes; the test build aborts when a thread takes a lock its held locks do not lead to.
//
// Where locks nest, the outer lock comes first:
//   runs -> running_compactions, context_states, pending_compactions, database
//   live_replies -> database
//   database -> think_starts, model_windows
//   remote slot -> remote status, broadcast queue (turning remote access off cancels the
//     server's token there, which wakes the event streams waiting on the queue)
//   a direct team job's state -> database, team_runtime (one at a time)
//   team_runtime -> runs (a team job's slot check and its registration happen in one runtime
//                   hold, so two jobs cannot both take a server's last slot)
// The tables under runs never nest with each other. Every other table (approvals, token rates,
// session roots, running compatibility checks, server models, the worker probe stamps, the share
// credits, the task queue's waits and its last error, the credential cache, the remote event
// queue, the managed states of the application) is taken alone. Notifiers are woken and events
// are sent with no table lock held. The UI watchdog only try-locks the database and the runs.

#include "praxle/base/broadcast_queue.hpp"
#include "praxle/base/checked_mutex.hpp"
#include "praxle/providers/think.hpp"

namespace praxle::desktop::locks {

inline constexpr LockClass kModelWindows{"model_windows"};
inline constexpr const LockClass* kDatabaseInner[] = {&providers::kThinkStartsLock, &kModelWindows};
inline constexpr LockClass kDatabase{"database", kDatabaseInner};

inline constexpr LockClass kRunningCompactions{"running_compactions"};
inline constexpr LockClass kContextStates{"context_states"};
inline constexpr LockClass kPendingCompactions{"pending_compactions"};
inline constexpr const LockClass* kRunsInner[] = {&kRunningCompactions, &kContextStates,
                                                  &kPendingCompactions, &kDatabase};
inline constexpr LockClass kRuns{"runs", kRunsInner};

inline constexpr const LockClass* kLiveRepliesInner[] = {&kDatabase};
inline constexpr LockClass kLiveReplies{"live_replies", kLiveRepliesInner};

inline constexpr LockClass kApprovals{"approvals"};
inline constexpr LockClass kTokenRates{"token_rates"};
inline constexpr LockClass kSessionRoots{"session_roots"};
inline constexpr LockClass kRunningChecks{"running_checks"};
inline constexpr LockClass kServerModels{"server_models"};
inline constexpr LockClass kManagedStates{"managed_states"};
inline constexpr const LockClass* kTeamRuntimeInner[] = {&kRuns};
inline constexpr LockClass kTeamRuntime{"team_runtime", kTeamRuntimeInner};
inline constexpr LockClass kQueueWaits{"queue_waits"};
inline constexpr LockClass kQueueError{"queue_error"};
inline constexpr LockClass kShareCredits{"share_credits"};
inline constexpr LockClass kWorkerProbeStamps{"worker_probe_stamps"};

inline constexpr LockClass kRemoteStatus{"remote_status"};
inline constexpr const LockClass* kRemoteSlotInner[] = {&kRemoteStatus, &kBroadcastQueueLock};
inline constexpr LockClass kRemoteSlot{"remote_slot", kRemoteSlotInner};

// The identity answers of one remote server (never held while the Tailscale tool answers).
inline constexpr LockClass kPeerCache{"peer_cache"};
// Held across one change of a direct team job's worker, and while its answer stops it.
inline constexpr const LockClass* kDirectJobStateInner[] = {&kDatabase, &kTeamRuntime};
inline constexpr LockClass kDirectJobState{"direct_job_state", kDirectJobStateInner};

}  // namespace praxle::desktop::locks
