#include "workers/team_barriers.hpp"

#include "praxle/agent/worker_fit.hpp"
#include "workers/team_roster.hpp"

namespace praxle::desktop {

namespace {

const storage::ModelProfile* find_profile(const storage::TeamSetup& setup,
                                          const storage::ModelRef& worker) {
    for (const storage::ModelProfile& profile : setup.profiles) {
        if (profile.provider_id == worker.provider_id && profile.model_id == worker.model_id)
            return &profile;
    }
    return nullptr;
}

// The job types in their order.
std::vector<JobType> every_job_type() {
    std::vector<JobType> jobs;
    for (std::size_t i = 0; i < words_of<JobType>().size(); ++i)
        jobs.push_back(static_cast<JobType>(i));
    return jobs;
}

}  // namespace

std::vector<TeamBarrier> compute_team_barriers(AppState& state, Executor& executor,
                                               const storage::TeamSetup& setup,
                                               std::span<const storage::ModelRef> workers,
                                               const CancellationToken& cancel) {
    std::vector<TeamBarrier> barriers;
    if (workers.empty())
        return barriers;
    const TeamRoster roster = load_team_roster(state, executor, workers, cancel);
    for (const storage::ModelRef& worker : workers) {
        auto listed = roster.find(worker.provider_id);
        if (listed == roster.end() || !listed->second)
            continue;
        const providers::ModelInfo* model = nullptr;
        for (const providers::ModelInfo& info : *listed->second) {
            if (info.id == worker.model_id) {
                model = &info;
                break;
            }
        }
        if (model == nullptr)
            continue;
        const storage::ModelProfile* profile = find_profile(setup, worker);
        const bool assigns = profile != nullptr && profile->assigned_jobs.has_value();
        std::vector<JobType> examined;
        if (assigns) {
            for (JobType job : every_job_type()) {
                for (JobType assigned : *profile->assigned_jobs) {
                    if (assigned == job) {
                        examined.push_back(job);
                        break;
                    }
                }
            }
        } else {
            examined = every_job_type();
        }
        for (JobType job : examined) {
            agent::JobNeeds needs;
            needs.needs_tools = job == JobType::FindUsages;
            needs.needs_reasoning = job == JobType::ReviewDiff && !assigns;
            std::optional<agent::WorkerUnfit> unfit = agent::find_worker_unfit(needs, *model);
            if (!unfit)
                continue;
            if (job == JobType::ReviewDiff && !assigns &&
                unfit->kind == agent::UnfitKind::NeedsReasoning) {
                unfit->reason += " (assign " + std::string(agent::job_type_label(job)) +
                                 " to it on the Team page to use it anyway)";
            }
            barriers.push_back(TeamBarrier{.provider_id = worker.provider_id,
                                           .model_id = worker.model_id,
                                           .job_type = job,
                                           .kind = unfit->kind,
                                           .reason = std::move(unfit->reason)});
        }
    }
    return barriers;
}

}  // namespace praxle::desktop
