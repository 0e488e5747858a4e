#include "workers/worker_probe.hpp"

#include <chrono>
#include <string>

#include "core/app.hpp"
#include "core/events.hpp"
#include "core/state.hpp"
#include "praxle/providers/probes.hpp"
#include "praxle/storage/provider.hpp"
#include "providers/provider_service.hpp"
#include "workers/all_at_once.hpp"

namespace praxle::desktop {

namespace {

constexpr std::chrono::seconds kProbeEvery{3600};
constexpr std::chrono::seconds kProbeLimit{20};

std::string stamp_key(const storage::ModelRef& worker) {
    std::string key = worker.provider_id;
    key.push_back('\0');
    key += worker.model_id;
    return key;
}

bool has_job_list(const storage::TeamSetup& setup, const storage::ModelRef& worker) {
    for (const storage::ModelProfile& profile : setup.profiles) {
        if (profile.provider_id == worker.provider_id && profile.model_id == worker.model_id)
            return profile.assigned_jobs.has_value();
    }
    return false;
}

bool reasoning_unknown(const TeamRoster& roster, const storage::ModelRef& worker) {
    auto listed = roster.find(worker.provider_id);
    if (listed == roster.end() || !listed->second)
        return false;
    for (const providers::ModelInfo& model : *listed->second) {
        if (model.id == worker.model_id)
            return model.capabilities.reasoning == providers::Capability::Unknown;
    }
    return false;
}

}  // namespace

std::vector<storage::ModelRef> take_probe_candidates(AppState& state,
                                                     const storage::TeamSetup& setup,
                                                     std::span<const storage::ModelRef> workers,
                                                     const TeamRoster& roster, Instant now) {
    std::vector<storage::ModelRef> chosen;
    for (const storage::ModelRef& worker : workers) {
        if (!reasoning_unknown(roster, worker) || has_job_list(setup, worker))
            continue;
        const bool take =
            state.worker_probe_stamps.update(stamp_key(worker), [&](std::optional<Instant>& stamp) {
                // A stamp after now cannot be measured: the worker waits.
                if (stamp && (*stamp > now || now - *stamp < kProbeEvery))
                    return false;
                stamp = now;
                return true;
            });
        if (take)
            chosen.push_back(worker);
    }
    return chosen;
}

void probe_team_workers(App& app, AppState& state, const ProbingChat& chat) {
    if (chat.access == Access::None)
        return;
    auto setup = state.db.with([](DatabaseLock& lock) { return storage::load_team_setup(lock); });
    if (!setup)
        return;
    if (setup->leader != chat.model)
        return;
    std::vector<storage::ModelRef> workers;
    for (const storage::ModelRef& worker : setup->workers) {
        if (worker != chat.model)
            workers.push_back(worker);
    }
    if (workers.empty())
        return;

    // The roster, raced against the reply's cancellation.
    Executor& executor = app.executor();
    auto listed = executor.spawn_blocking([&state, &executor, workers, cancel = chat.cancel] {
        return load_team_roster(state, executor, workers, cancel);
    });
    auto roster = listed.wait(chat.cancel);
    if (!roster)
        return;
    const std::vector<storage::ModelRef> candidates =
        take_probe_candidates(state, *setup, workers, *roster, state.clock.now());
    if (candidates.empty())
        return;

    // The probes, all at once on the executor, each within 20 seconds.
    auto seen = run_all_at_once(
        executor, std::span<const storage::ModelRef>(candidates), chat.cancel,
        [&state](const storage::ModelRef& worker, const CancellationToken& abandon) -> bool {
            auto endpoint = resolve_provider(state, worker.provider_id);
            if (!endpoint)
                return false;
            auto thinks = providers::probe_thinking(state.provider_client, *endpoint,
                                                    worker.model_id, abandon);
            save_learned_think_start(state, worker.provider_id, *endpoint, worker.model_id);
            return thinks && *thinks;
        },
        AllAtOnce{.first_here = false, .deadline = deadline_after(kProbeLimit)});
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!seen[i] || !*seen[i])
            continue;
        note_reasoning_seen(app, state, candidates[i].provider_id, candidates[i].model_id);
        forget_server_models(state, candidates[i].provider_id);
    }
}

void note_reasoning_seen(App& app, AppState& state, std::string_view provider_id,
                         std::string_view model_id) {
    storage::Result<std::int64_t> added = state.db.with([&](DatabaseLock& lock) {
        return storage::add_reasoning_seen(lock.connection(), provider_id, model_id);
    });
    if (added && *added > 0)
        emit_app_event(app, ProvidersChanged{});
}

}  // namespace praxle::desktop
