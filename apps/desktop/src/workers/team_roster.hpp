#pragma once
// The model lists of every server a set of workers runs on, through the server cache of
// cached_server_models: each distinct server asked once, all at the same time.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "praxle/base/cancellation.hpp"
#include "praxle/providers/model_info.hpp"
#include "praxle/storage/team.hpp"

namespace praxle {
class Executor;
}

namespace praxle::desktop {

struct AppState;

// provider id -> its models, or none when its listing failed.
using TeamRoster = std::map<std::string, std::optional<std::vector<providers::ModelInfo>>>;

// One entry per distinct provider of the workers. The first server is listed on this thread, the
// others on the executor; returns when every listing has ended, or once `cancel` fires with none
// for the listings still out.
TeamRoster load_team_roster(AppState& state, Executor& executor,
                            std::span<const storage::ModelRef> workers,
                            const CancellationToken& cancel);

}  // namespace praxle::desktop
