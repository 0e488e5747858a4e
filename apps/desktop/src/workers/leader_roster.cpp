#include "workers/leader_roster.hpp"

#include <algorithm>

#include "core/state.hpp"
#include "core/team_runtime_ops.hpp"
#include "praxle/base/executor.hpp"
#include "workers/team_barriers.hpp"
#include "workers/team_roster.hpp"

namespace praxle::desktop {

std::vector<storage::ModelRef> other_workers(const storage::ModelRef& chat_model,
                                             const std::vector<storage::ModelRef>& workers) {
    std::vector<storage::ModelRef> out;
    for (const storage::ModelRef& worker : workers) {
        if (worker != chat_model)
            out.push_back(worker);
    }
    return out;
}

std::optional<std::vector<WorkerEntry>> gather_leader_roster(const TeamChat& chat,
                                                             AppState& state) {
    if (!chat.has_workspace)
        return std::nullopt;
    auto setup =
        state.db.with([](storage::Connection& conn) { return storage::load_team_setup(conn); });
    if (!setup || !setup->leader || *setup->leader != chat.model)
        return std::nullopt;
    const std::vector<storage::ModelRef> workers = other_workers(chat.model, setup->workers);
    if (workers.empty())
        return std::nullopt;
    auto records =
        state.db.with([](storage::Connection& conn) { return storage::load_trust_records(conn); });
    const std::vector<storage::TrustRecord> trust =
        records ? std::move(*records) : std::vector<storage::TrustRecord>{};

    return state.team_runtime.with([&](const TeamRuntimeData& runtime) {
        std::vector<WorkerEntry> entries;
        for (const storage::ModelRef& worker : workers) {
            WorkerEntry entry;
            entry.provider_id = worker.provider_id;
            entry.model_id = worker.model_id;
            entry.busy = std::ranges::any_of(runtime.jobs, [&](const TeamJobEntry& job) {
                return job.provider_id == worker.provider_id && job.model_id == worker.model_id &&
                       team_job_under_way(job.state);
            });
            for (const storage::TrustRecord& record : trust) {
                if (record.provider_id != worker.provider_id || record.model_id != worker.model_id)
                    continue;
                entry.trust.emplace_back(record.job_type, record.level);
                if (record.avg_latency_ms)
                    entry.times.emplace_back(record.job_type, *record.avg_latency_ms);
                if (record.share < 100)
                    entry.shares.emplace_back(record.job_type, record.share);
            }
            for (const storage::ModelProfile& profile : setup->profiles) {
                if (profile.provider_id == worker.provider_id &&
                    profile.model_id == worker.model_id) {
                    entry.nickname = profile.nickname;
                    entry.assigned = profile.assigned_jobs;
                    entry.direct_edits = profile.direct_edits;
                    break;
                }
            }
            entries.push_back(std::move(entry));
        }
        return entries;
    });
}

bool chat_leads_team(const TeamChat& chat, AppState& state) {
    return gather_leader_roster(chat, state).has_value();
}

void complete_worker_details(const TeamChat& chat, AppState& state, Executor& executor,
                             std::vector<WorkerEntry>& entries) {
    auto setup =
        state.db.with([](storage::Connection& conn) { return storage::load_team_setup(conn); });
    if (!setup)
        return;
    std::vector<storage::ModelRef> workers = other_workers(chat.model, setup->workers);
    struct Details {
        std::vector<TeamBarrier> barriers;
        TeamRoster answers;
    };
    auto pending =
        executor.spawn_blocking([&state, &executor, setup = *setup, workers, cancel = chat.cancel] {
            Details details;
            details.barriers = compute_team_barriers(state, executor, setup, workers, cancel);
            details.answers = load_team_roster(state, executor, workers, cancel);
            return details;
        });
    auto details = pending.wait(chat.cancel);
    if (!details)
        return;
    const std::size_t count = std::min(entries.size(), workers.size());
    for (std::size_t i = 0; i < count; ++i) {
        const storage::ModelRef& worker = workers[i];
        auto answer = details->answers.find(worker.provider_id);
        entries[i].offline = answer != details->answers.end() && !answer->second;
        entries[i].barriers.clear();
        for (const TeamBarrier& barrier : details->barriers) {
            if (barrier.provider_id == worker.provider_id && barrier.model_id == worker.model_id)
                entries[i].barriers.emplace_back(barrier.job_type, barrier.reason);
        }
    }
}

std::optional<std::vector<WorkerEntry>> reply_roster(const TeamChat& chat, AppState& state,
                                                     Executor& executor,
                                                     SetOnce<std::vector<WorkerEntry>>& kept) {
    std::optional<std::vector<WorkerEntry>> fresh = gather_leader_roster(chat, state);
    if (!fresh)
        return std::nullopt;
    if (const auto* cached = kept.get())
        return *cached;
    complete_worker_details(chat, state, executor, *fresh);
    kept.set(std::move(*fresh));
    return *kept.get();
}

}  // namespace praxle::desktop
