#pragma once
// The leader's view of its team: the worker roster gathered once per reply when the chat's model
// leads a team (its load, trust, barriers and whether its server answers).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "praxle/base/cancellation.hpp"
#include "praxle/base/once_cell.hpp"
#include "praxle/base/words.hpp"
#include "praxle/storage/team.hpp"
#include "praxle/storage/trust.hpp"

namespace praxle {
class Executor;
}

namespace praxle::desktop {

struct AppState;

// The chat whose team is looked at: its model, whether it works in a workspace, and the reply's
// cancellation.
struct TeamChat {
    storage::ModelRef model;
    bool has_workspace = false;
    CancellationToken cancel;
};

struct WorkerEntry {
    std::string provider_id;
    std::string model_id;
    std::vector<std::pair<JobType, TrustLevel>> trust;  // in the order of the records
    std::vector<std::pair<JobType, std::string>> barriers;
    std::vector<std::pair<JobType, std::uint32_t>> times;  // average milliseconds
    std::vector<std::pair<JobType, std::uint8_t>> shares;  // below 100 only
    std::optional<std::string> nickname;
    std::optional<std::vector<JobType>> assigned;  // none: any job
    bool busy = false;
    bool offline = false;
    bool direct_edits = false;
    bool operator==(const WorkerEntry&) const = default;
};

// The workers of the team the chat's model leads, its own model left out, with their trust and
// load from now; none when the chat has no workspace, the setup cannot be read, the chat's model
// is not the leader, or no other worker exists.
std::optional<std::vector<WorkerEntry>> gather_leader_roster(const TeamChat& chat, AppState& state);

// The chat's model is the team's leader, with at least one worker.
bool chat_leads_team(const TeamChat& chat, AppState& state);

// The workers that are not the chat's own model, in order.
std::vector<storage::ModelRef> other_workers(const storage::ModelRef& chat_model,
                                             const std::vector<storage::ModelRef>& workers);

// Adds each worker's barriers and whether its server answered, raced against the reply's
// cancellation (the entries stay as they are when it wins).
void complete_worker_details(const TeamChat& chat, AppState& state, Executor& executor,
                             std::vector<WorkerEntry>& entries);

// The reply's roster at this turn: gathered afresh (none ends it), the first one completed and
// kept in `kept` for the reply's later turns.
std::optional<std::vector<WorkerEntry>> reply_roster(const TeamChat& chat, AppState& state,
                                                     Executor& executor,
                                                     SetOnce<std::vector<WorkerEntry>>& kept);

}  // namespace praxle::desktop
