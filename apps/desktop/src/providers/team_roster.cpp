#include "providers/team_roster.hpp"

#include <algorithm>

#include "praxle/base/executor.hpp"
#include "providers/provider_service.hpp"

namespace praxle::desktop {

TeamRoster load_team_roster(AppState& state, Executor& executor,
                            std::span<const storage::ModelRef> workers,
                            const CancellationToken& cancel) {
    std::vector<std::string> ids;
    for (const storage::ModelRef& worker : workers)
        ids.push_back(worker.provider_id);
    std::ranges::sort(ids);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

    using Models = std::optional<std::vector<providers::ModelInfo>>;
    std::vector<OneShotReceiver<Models>> pending;
    for (std::size_t i = 1; i < ids.size(); ++i) {
        pending.push_back(executor.spawn_blocking(
            [&state, id = ids[i]] { return cached_server_models(state, id); }));
    }
    TeamRoster roster;
    if (!ids.empty())
        roster.emplace(ids[0], cached_server_models(state, ids[0]));
    for (std::size_t i = 1; i < ids.size(); ++i) {
        auto answer = pending[i - 1].wait(cancel);
        if (!answer && answer.error() == RecvError::cancelled)
            roster.emplace(ids[i], std::nullopt);
        else
            roster.emplace(ids[i],
                           answer ? std::move(*answer) : cached_server_models(state, ids[i]));
    }
    return roster;
}

}  // namespace praxle::desktop
