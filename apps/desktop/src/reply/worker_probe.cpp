#include "reply/worker_probe.hpp"

#include <chrono>
#include <memory>
#include <string>

#include "context/chat_context.hpp"
#include "core/app.hpp"
#include "core/state.hpp"
#include "praxle/agent/approval.hpp"
#include "praxle/providers/probes.hpp"
#include "providers/provider_service.hpp"
#include "reply/reply_request.hpp"
#include "reply/team_jobs.hpp"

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

void probe_team_workers(ReplyRequest& request, AppState& state) {
    const ChatContext& chat = request.context;
    auto session = load_chat(state, chat.session_id);
    if (!session)
        return;
    const Access access =
        agent::planning_access(effective_access(session->access, chat.access), session->approval);
    if (access == Access::None)
        return;
    auto setup = state.db.with([](DatabaseLock& lock) { return storage::load_team_setup(lock); });
    if (!setup)
        return;
    const storage::ModelRef self{chat.provider_id, chat.model_id};
    if (setup->leader != self)
        return;
    std::vector<storage::ModelRef> workers;
    for (const storage::ModelRef& worker : setup->workers) {
        if (worker != self)
            workers.push_back(worker);
    }
    if (workers.empty())
        return;

    // The roster, raced against the reply's cancellation.
    Executor& executor = request.app.executor();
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

    // The probes, all at once, each within 20 seconds.
    struct Probe {
        storage::ModelRef worker;
        CancellationToken abandon;
        OneShotReceiver<bool> seen;
    };
    std::vector<Probe> probes;
    for (const storage::ModelRef& worker : candidates) {
        CancellationToken abandon = chat.cancel.child();
        auto seen = executor.spawn_blocking([&state, worker, abandon]() -> bool {
            auto endpoint = resolve_provider(state, worker.provider_id);
            if (!endpoint)
                return false;
            auto thinks = providers::probe_thinking(state.provider_client, *endpoint,
                                                    worker.model_id, abandon);
            save_learned_think_start(state, worker.provider_id, *endpoint, worker.model_id);
            return thinks && *thinks;
        });
        probes.push_back({worker, std::move(abandon), std::move(seen)});
    }
    const Deadline deadline = deadline_after(kProbeLimit);
    for (Probe& probe : probes) {
        auto seen = probe.seen.wait(chat.cancel, deadline);
        probe.abandon.cancel();
        if (!seen || !*seen)
            continue;
        note_reasoning_seen(request.app, state, probe.worker.provider_id, probe.worker.model_id);
        forget_server_models(state, probe.worker.provider_id);
    }
}

}  // namespace praxle::desktop
