#include "team/worker_choice.hpp"

#include <algorithm>
#include <cfloat>
#include <limits>
#include <map>
#include <span>
#include <tuple>

#include "core/state.hpp"
#include "core/team_runtime_ops.hpp"
#include "praxle/base/executor.hpp"
#include "praxle/base/text.hpp"
#include "providers/provider_service.hpp"
#include "workers/all_at_once.hpp"

namespace praxle::desktop {

namespace {

using storage::ModelProfile;
using storage::ModelRef;
using storage::TrustRecord;

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t saturate_u32(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min(value, kU32Max));
}

const ModelProfile* profile_of(std::span<const ModelProfile> profiles, const ModelRef& worker) {
    for (const ModelProfile& profile : profiles) {
        if (profile.provider_id == worker.provider_id && profile.model_id == worker.model_id)
            return &profile;
    }
    return nullptr;
}

bool lists_job(const ModelProfile* profile, JobType job_type) {
    return profile && profile->assigned_jobs &&
           std::ranges::find(*profile->assigned_jobs, job_type) != profile->assigned_jobs->end();
}

PickRefusal no_eligible(std::string message) {
    return PickRefusal{TeamFailureCode::NoEligibleWorker, std::move(message)};
}

// One server's answer for its candidates: the models, or the reason that rejects all of them.
using Listing = Expected<std::vector<providers::ModelInfo>, std::string>;

// Lists every provider at once: the first on this thread, the others on the executor. A listing
// the executor could not run is run here afterwards; once `cancel` fires, none is waited for.
std::vector<Listing> list_servers(AppState& state, Executor& executor,
                                  const std::vector<std::string>& provider_ids,
                                  const CancellationToken& cancel) {
    auto answers = run_all_at_once(executor, std::span<const std::string>(provider_ids), cancel,
                                   [&state](const std::string& id, const CancellationToken&) {
                                       return list_server_models(state, id);
                                   });
    std::vector<Listing> listings;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (!answers[i] && answers[i].error() == RecvError::cancelled)
            return listings;
        listings.push_back(answers[i] ? std::move(*answers[i])
                                      : list_server_models(state, provider_ids[i]));
    }
    return listings;
}

// Narrows the candidates to the worker the leader named.
Expected<std::vector<ModelRef>, PickRefusal> match_named_worker(const storage::TeamSetup& setup,
                                                                const ModelRef& leader,
                                                                std::vector<ModelRef> candidates,
                                                                const std::string& given,
                                                                JobType job_type) {
    const std::string name = lower_full(trim_white_space(given));
    std::vector<ModelRef> matched;
    for (const ModelRef& candidate : candidates) {
        const ModelProfile* profile = profile_of(setup.profiles, candidate);
        if (profile && profile->nickname && lower_full(*profile->nickname) == name)
            matched.push_back(candidate);
    }
    if (matched.empty()) {
        for (const ModelRef& candidate : candidates) {
            if (lower_full(candidate.model_id) == name)
                matched.push_back(candidate);
        }
    }
    if (matched.empty()) {
        return unexpected(no_eligible(
            given + " is not a worker on this team; leave worker out to let Praxle choose"));
    }
    std::optional<std::string> first_refusal;
    bool any_free = false;
    for (const ModelRef& candidate : matched) {
        std::optional<std::string> refused =
            assignment_refusal(setup.profiles, candidate, job_type);
        if (!refused)
            any_free = true;
        else if (!first_refusal)
            first_refusal = std::move(refused);
    }
    if (any_free)
        return matched;
    std::vector<std::string> assigned;
    for (const ModelRef& worker : setup.workers) {
        if (worker == leader)
            continue;
        if (lists_job(profile_of(setup.profiles, worker), job_type))
            assigned.push_back(agent::label_worker(setup.profiles, worker));
    }
    std::string suffix;
    if (!assigned.empty()) {
        std::string names;
        for (const std::string& label : assigned)
            names += (names.empty() ? "" : ", ") + label;
        suffix = " (" + names + (assigned.size() == 1 ? " is" : " are") + " assigned to " +
                 std::string(to_word(job_type)) + ")";
    }
    return unexpected(no_eligible(*first_refusal + suffix +
                                  ". Give it a job it is assigned to, or leave worker out to let "
                                  "Praxle choose"));
}

// The reason a candidate cannot take the job, or none.
std::optional<std::string> rejection(const ModelProfile* profile, const Listing& listing,
                                     const providers::ModelInfo* listed, const TrustRecord* trust,
                                     const agent::JobNeeds& needs, bool assigned,
                                     JobType job_type) {
    if (profile && profile->assigned_jobs && !assigned)
        return "it is assigned to " + join_job_type_names(*profile->assigned_jobs) + " only";
    if (!listing)
        return listing.error();
    if (listed == nullptr)
        return std::string("its server no longer lists it");
    agent::JobNeeds asked = needs;
    if (assigned)
        asked.needs_reasoning = false;
    if (std::optional<agent::WorkerUnfit> unfit = agent::find_worker_unfit(asked, *listed)) {
        if (unfit->kind == agent::UnfitKind::NeedsReasoning) {
            return unfit->reason + " (assign " + std::string(job_type_label(job_type)) +
                   " to it on the Team page to use it anyway)";
        }
        return std::move(unfit->reason);
    }
    if (trust && trust->level == TrustLevel::Untrusted)
        return "it is untrusted for " + std::string(to_word(job_type));
    return std::nullopt;
}

bool uses_tools(JobType job_type, const providers::ModelInfo& listed) {
    if (job_type == JobType::FindUsages)
        return true;
    if (job_type == JobType::WriteUnitTest || job_type == JobType::CodeTask)
        return listed.tool_test && listed.tool_test->tools_passed;
    return false;
}

// Sorts the eligible candidates by their keys, each computed once under one hold.
void order_candidates(AppState& state, std::vector<WorkerCandidate>& eligible, Instant now) {
    using Key = std::tuple<bool, std::size_t, bool, int, std::uint64_t, std::uint32_t, std::size_t>;
    std::vector<std::pair<Key, std::size_t>> keyed;
    state.team_runtime.with([&](const TeamRuntimeData& runtime) {
        for (std::size_t i = 0; i < eligible.size(); ++i) {
            const WorkerCandidate& c = eligible[i];
            const TrustRecord* trust = c.trust ? &*c.trust : nullptr;
            const TrustLevel level = trust ? trust->level : TrustLevel::Probation;
            const std::uint64_t rejections =
                trust ? std::uint64_t{trust->rejected_by_user} + trust->invalid : 0;
            const std::uint32_t latency = trust && trust->avg_latency_ms
                                              ? *trust->avg_latency_ms
                                              : std::numeric_limits<std::uint32_t>::max();
            keyed.emplace_back(
                Key{was_server_marked_recently(runtime, c.worker.provider_id, now),
                    worker_jobs_under_way(runtime, c.worker.provider_id, c.worker.model_id),
                    !c.assigned, -static_cast<int>(level), rejections, latency, i},
                i);
        }
    });
    std::ranges::sort(keyed, {}, &std::pair<Key, std::size_t>::first);
    std::vector<WorkerCandidate> sorted;
    for (const auto& [key, index] : keyed)
        sorted.push_back(std::move(eligible[index]));
    eligible = std::move(sorted);
}

}  // namespace

agent::JobNeeds job_needs(JobType job_type, std::uint64_t input_bytes) {
    const std::uint64_t t = saturate_u32(input_bytes / 3 + (input_bytes % 3 != 0 ? 1 : 0));
    auto tokens = [](std::uint64_t value) { return saturate_u32(value); };
    switch (job_type) {
        case JobType::SummarizeFile:
            return {tokens(t + 1024), false, false};
        case JobType::FindUsages:
            return {tokens(std::max<std::uint64_t>(t, 6144) + 2048), true, false};
        case JobType::WriteDocstrings:
        case JobType::MechanicalEdit:
            return {tokens(2 * t + 2048), false, false};
        case JobType::DraftCommitMessage:
            return {tokens(std::max<std::uint64_t>(t, 3072) + 1024), false, false};
        case JobType::ReviewDiff:
            return {tokens(t + 2048), false, true};
        case JobType::WriteUnitTest:
        case JobType::CodeTask:
            return {tokens(std::max<std::uint64_t>(2 * t, 6144) + 2048), false, false};
    }
    return {};
}

std::string join_job_type_names(std::span<const JobType> jobs) {
    std::string out;
    for (JobType job : jobs) {
        if (!out.empty())
            out += ", ";
        out += to_word(job);
    }
    return out;
}

std::optional<std::string> assignment_refusal(std::span<const ModelProfile> profiles,
                                              const ModelRef& worker, JobType job_type) {
    const ModelProfile* profile = profile_of(profiles, worker);
    if (!profile || !profile->assigned_jobs || lists_job(profile, job_type))
        return std::nullopt;
    return profile->nickname.value_or(worker.model_id) + " is assigned to " +
           join_job_type_names(*profile->assigned_jobs) + " only";
}

std::optional<std::string> worker_unfit_reason(const storage::TeamSetup& setup,
                                               const ModelRef& worker, JobType job_type) {
    const bool is_worker = std::ranges::find(setup.workers, worker) != setup.workers.end();
    if (is_worker && setup.leader != worker)
        return assignment_refusal(setup.profiles, worker, job_type);
    return agent::label_worker(setup.profiles, worker) + " is no longer a worker on this team";
}

std::string share_key(const ModelRef& worker, JobType job_type) {
    std::string key = worker.provider_id;
    key += '\0';
    key += worker.model_id;
    key += '\0';
    key += to_word(job_type);
    return key;
}

std::size_t choose_by_share(ShareCreditMap& credits, std::span<const SharePoolEntry> pool) {
    constexpr double kWhole = 1.0 - DBL_EPSILON;
    for (std::size_t i = 0; i < pool.size(); ++i) {
        if (pool[i].share >= 100)
            return i;
        double& credit = credits[pool[i].key];
        credit += pool[i].share / 100.0;
        if (credit >= kWhole) {
            credit -= 1.0;
            return i;
        }
    }
    std::size_t best = 0;
    double best_credit = -std::numeric_limits<double>::infinity();
    double total = 0.0;
    for (std::size_t i = 0; i < pool.size(); ++i) {
        const double credit = credits[pool[i].key];
        if (credit > best_credit + DBL_EPSILON) {
            best = i;
            best_credit = credit;
        }
        total += pool[i].share / 100.0;
    }
    credits[pool[best].key] -= total;
    return best;
}

std::vector<std::pair<std::string, double>> collect_share_changes(
    const ShareCreditMap& credits, std::span<const SharePoolEntry> pool,
    std::span<const double> before) {
    std::vector<std::pair<std::string, double>> changes;
    for (std::size_t i = 0; i < pool.size(); ++i) {
        auto found = credits.find(pool[i].key);
        const double now = found == credits.end() ? 0.0 : found->second;
        const double difference = now - before[i];
        if (difference != 0.0)
            changes.emplace_back(pool[i].key, difference);
    }
    return changes;
}

namespace {

// The setup and the trust records, read in one database hold.
struct PickFacts {
    storage::TeamSetup setup;
    std::vector<TrustRecord> trust;
};

Expected<PickFacts, PickRefusal> load_pick_facts(AppState& state) {
    auto loaded = state.db.with([](storage::Connection& conn) -> storage::Result<PickFacts> {
        PickFacts out;
        out.setup = TRY(storage::load_team_setup(conn));
        out.trust = TRY(storage::load_trust_records(conn));
        return out;
    });
    if (!loaded)
        return unexpected(PickRefusal{TeamFailureCode::Failed, loaded.error().display()});
    return std::move(*loaded);
}

// The workers besides the leader, narrowed to the one named.
Expected<std::vector<ModelRef>, PickRefusal> team_candidates(const storage::TeamSetup& setup,
                                                             const ModelRef& leader,
                                                             const PickJob& job) {
    std::vector<ModelRef> candidates;
    for (const ModelRef& worker : setup.workers) {
        if (worker != leader)
            candidates.push_back(worker);
    }
    if (job.worker) {
        candidates = TRY(
            match_named_worker(setup, leader, std::move(candidates), *job.worker, job.job_type));
    }
    return candidates;
}

// The candidates by server, the servers in first-seen order.
struct ServerGroups {
    std::vector<std::string> servers;
    std::map<std::string, std::vector<ModelRef>> groups;
};

ServerGroups group_by_server(const std::vector<ModelRef>& candidates) {
    ServerGroups out;
    for (const ModelRef& candidate : candidates) {
        auto [group, added] = out.groups.try_emplace(candidate.provider_id);
        if (added)
            out.servers.push_back(candidate.provider_id);
        group->second.push_back(candidate);
    }
    return out;
}

const TrustRecord* trust_of(const std::vector<TrustRecord>& records, const ModelRef& worker,
                            JobType job_type) {
    for (const TrustRecord& record : records) {
        if (record.provider_id == worker.provider_id && record.model_id == worker.model_id &&
            record.job_type == job_type)
            return &record;
    }
    return nullptr;
}

// Every candidate judged against its server's listing, server by server.
struct Judged {
    std::vector<WorkerCandidate> eligible;
    std::vector<std::string> rejections;
};

Judged judge_candidates(const PickFacts& facts, ServerGroups& grouped,
                        const std::vector<Listing>& listings, const agent::JobNeeds& needs,
                        JobType job_type) {
    Judged judged;
    for (std::size_t s = 0; s < grouped.servers.size(); ++s) {
        const Listing& listing = listings[s];
        for (const ModelRef& worker : grouped.groups[grouped.servers[s]]) {
            const TrustRecord* trust = trust_of(facts.trust, worker, job_type);
            const providers::ModelInfo* listed = nullptr;
            if (listing) {
                auto found =
                    std::ranges::find(*listing, worker.model_id, &providers::ModelInfo::id);
                if (found != listing->end())
                    listed = &*found;
            }
            const ModelProfile* profile = profile_of(facts.setup.profiles, worker);
            const bool assigned = lists_job(profile, job_type);
            std::optional<std::string> reason =
                rejection(profile, listing, listed, trust, needs, assigned, job_type);
            if (reason) {
                judged.rejections.push_back(agent::label_worker(facts.setup.profiles, worker) +
                                            ": " + *reason);
                continue;
            }
            WorkerCandidate candidate;
            candidate.worker = worker;
            if (trust)
                candidate.trust = *trust;
            candidate.context_length = listed->context_length;
            candidate.use_tools = uses_tools(job_type, *listed);
            candidate.assigned = assigned;
            judged.eligible.push_back(std::move(candidate));
        }
    }
    return judged;
}

PickRefusal nobody_can_take(JobType job_type, const std::vector<std::string>& rejections) {
    std::string reasons;
    for (const std::string& reason : rejections)
        reasons += (reasons.empty() ? "" : "; ") + reason;
    if (reasons.empty())
        reasons = "the team has no workers besides the leader";
    return no_eligible("no worker can take " + std::string(to_word(job_type)) + ": " + reasons +
                       ". Do the job yourself.");
}

// The pool the share rotation picks from: the leading candidates whose server is not marked, or
// everyone.
std::vector<SharePoolEntry> share_pool(AppState& state,
                                       const std::vector<WorkerCandidate>& eligible,
                                       JobType job_type, Instant now) {
    std::vector<SharePoolEntry> pool;
    state.team_runtime.with([&](const TeamRuntimeData& runtime) {
        for (const WorkerCandidate& candidate : eligible) {
            if (was_server_marked_recently(runtime, candidate.worker.provider_id, now))
                break;
            pool.push_back({share_key(candidate.worker, job_type),
                            candidate.trust ? candidate.trust->share : std::uint8_t{100}});
        }
    });
    if (pool.empty()) {
        for (const WorkerCandidate& candidate : eligible) {
            pool.push_back({share_key(candidate.worker, job_type),
                            candidate.trust ? candidate.trust->share : std::uint8_t{100}});
        }
    }
    return pool;
}

// The share rotation's pick from the pool, with what it moved.
std::size_t rotate_shares(AppState& state, const std::vector<SharePoolEntry>& pool,
                          WorkerChoice& choice) {
    return state.share_credits.with([&](ShareCreditMap& credits) {
        std::vector<double> before;
        for (const SharePoolEntry& entry : pool) {
            auto found = credits.find(entry.key);
            before.push_back(found == credits.end() ? 0.0 : found->second);
        }
        const std::size_t index = choose_by_share(credits, pool);
        choice.share_changes = collect_share_changes(credits, pool, before);
        return index;
    });
}

}  // namespace

Expected<WorkerChoice, PickRefusal> pick_worker(AppState& state, Executor& executor,
                                                const ModelRef& leader, const PickJob& job) {
    const JobType job_type = job.job_type;
    const PickFacts facts = TRY(load_pick_facts(state));
    ServerGroups grouped = group_by_server(TRY(team_candidates(facts.setup, leader, job)));
    // One listing per server, all at once.
    std::vector<Listing> listings = list_servers(state, executor, grouped.servers, job.cancel);
    if (job.cancel.is_cancelled())
        return unexpected(PickRefusal{TeamFailureCode::Cancelled, "stopped"});
    Judged judged =
        judge_candidates(facts, grouped, listings, job_needs(job_type, job.input_bytes), job_type);

    const Instant now = state.clock.now();
    order_candidates(state, judged.eligible, now);
    if (judged.eligible.empty())
        return unexpected(nobody_can_take(job_type, judged.rejections));
    WorkerChoice choice;
    const std::size_t chosen =
        rotate_shares(state, share_pool(state, judged.eligible, job_type, now), choice);
    // The chosen one first.
    std::vector<WorkerCandidate>& eligible = judged.eligible;
    std::rotate(eligible.begin(), eligible.begin() + static_cast<std::ptrdiff_t>(chosen),
                eligible.begin() + static_cast<std::ptrdiff_t>(chosen) + 1);
    choice.candidates = std::move(eligible);
    return choice;
}

}  // namespace praxle::desktop
