#include "workers/team_roster.hpp"

#include <algorithm>

#include "providers/provider_service.hpp"
#include "workers/all_at_once.hpp"

namespace praxle::desktop {

TeamRoster load_team_roster(AppState& state, Executor& executor,
                            std::span<const storage::ModelRef> workers,
                            const CancellationToken& cancel) {
    std::vector<std::string> ids;
    for (const storage::ModelRef& worker : workers)
        ids.push_back(worker.provider_id);
    std::ranges::sort(ids);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

    auto answers = run_all_at_once(executor, std::span<const std::string>(ids), cancel,
                                   [&state](const std::string& id, const CancellationToken&) {
                                       return cached_server_models(state, id);
                                   });
    TeamRoster roster;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto& answer = answers[i];
        if (!answer && answer.error() == RecvError::cancelled)
            roster.emplace(ids[i], std::nullopt);
        else
            roster.emplace(ids[i],
                           answer ? std::move(*answer) : cached_server_models(state, ids[i]));
    }
    return roster;
}

}  // namespace praxle::desktop
