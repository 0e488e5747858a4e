#pragma once
// Which job types each worker cannot take and why, worked out from its server's model list and
// the team setup each time they are asked for; nothing of it is stored.

#include <span>
#include <string>
#include <vector>

#include "praxle/agent/worker_fit.hpp"
#include "praxle/base/cancellation.hpp"
#include "praxle/base/words.hpp"
#include "praxle/storage/team.hpp"

namespace praxle {
class Executor;
}

namespace praxle::desktop {

struct AppState;

struct TeamBarrier {
    std::string provider_id;
    std::string model_id;
    JobType job_type = JobType::SummarizeFile;
    agent::UnfitKind kind = agent::UnfitKind::NotChat;
    std::string reason;
    bool operator==(const TeamBarrier&) const = default;
};

// Per worker in the given order, and per examined job type in job type order (only its assigned
// ones when its profile assigns any): the reason the model cannot take it. A worker whose server
// cannot be listed, or no longer lists its model, has none. Lists the servers as
// load_team_roster does (a cancelled listing counts as one that failed) and never fails.
std::vector<TeamBarrier> compute_team_barriers(AppState& state, Executor& executor,
                                               const storage::TeamSetup& setup,
                                               std::span<const storage::ModelRef> workers,
                                               const CancellationToken& cancel);

}  // namespace praxle::desktop
