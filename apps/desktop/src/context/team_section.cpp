#include "context/team_section.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>

#include "context/chat_context.hpp"
#include "context/team_prompt_texts.hpp"
#include "core/state.hpp"
#include "praxle/agent/team_jobs.hpp"
#include "praxle/storage/settings.hpp"

namespace praxle::desktop {

namespace {

bool takes(const WorkerEntry& entry, JobType job) {
    return !entry.assigned || std::ranges::find(*entry.assigned, job) != entry.assigned->end();
}

bool barred(const WorkerEntry& entry, JobType job) {
    return std::ranges::any_of(entry.barriers,
                               [&](const auto& barrier) { return barrier.first == job; });
}

constexpr JobType kEveryJobType[] = {
    JobType::SummarizeFile,      JobType::FindUsages, JobType::WriteDocstrings,
    JobType::DraftCommitMessage, JobType::ReviewDiff, JobType::WriteUnitTest,
    JobType::MechanicalEdit,     JobType::CodeTask,
};

// The order of the job-type list, which is that of team_text::kJobDescriptions.
constexpr JobType kListedOrder[] = {
    JobType::SummarizeFile,      JobType::FindUsages,    JobType::WriteDocstrings,
    JobType::DraftCommitMessage, JobType::WriteUnitTest, JobType::MechanicalEdit,
    JobType::CodeTask,           JobType::ReviewDiff,
};

std::vector<JobType> available_jobs(const std::vector<WorkerEntry>& roster, Access access) {
    std::vector<JobType> jobs;
    for (JobType job : kEveryJobType) {
        if (access < Access::Edit && agent::job_changes_files(job))
            continue;
        if (std::ranges::any_of(roster, [&](const WorkerEntry& entry) {
                return !entry.offline && takes(entry, job) && !barred(entry, job);
            }))
            jobs.push_back(job);
    }
    return jobs;
}

std::string time_text(std::uint32_t milliseconds) {
    const double seconds = static_cast<double>(milliseconds) / 1000.0;
    if (seconds < 90.0) {
        const double whole = std::max(std::round(seconds), 1.0);
        return fmt::format("{} s", static_cast<std::uint64_t>(whole));
    }
    return fmt::format("{:.1f} min", seconds / 60.0);
}

std::string job_item(const WorkerEntry& entry, JobType job, TrustLevel level) {
    std::string item = std::string(to_word(job)) + " " + std::string(to_word(level));
    std::vector<std::string> details;
    for (const auto& [type, ms] : entry.times) {
        if (type == job) {
            details.push_back("about " + time_text(ms) + " each");
            break;
        }
    }
    for (const auto& [type, share] : entry.shares) {
        if (type == job) {
            details.push_back(fmt::format("gets {}% of these jobs after bad results", share));
            break;
        }
    }
    if (!details.empty()) {
        item += " (";
        for (std::size_t i = 0; i < details.size(); ++i)
            item += (i == 0 ? "" : ", ") + details[i];
        item += ")";
    }
    return item;
}

std::string worker_line(const WorkerEntry& entry, const std::vector<JobType>& available) {
    if (entry.offline) {
        return "- " + entry.nickname.value_or(entry.model_id) +
               " (offline): its server isn't answering, so it takes no jobs for now.";
    }
    const std::string load = entry.busy ? "busy" : "idle";
    const std::string head = entry.nickname
                                 ? *entry.nickname + " (model " + entry.model_id + ", " + load + ")"
                                 : entry.model_id + " (" + load + ")";
    const std::string assigned = entry.assigned
                                     ? "assigned to: " + agent::join_job_type_names(*entry.assigned)
                                     : std::string("takes any job");
    std::vector<JobType> takeable;
    for (JobType job : available) {
        if (takes(entry, job) && !barred(entry, job))
            takeable.push_back(job);
    }
    const std::string jobs = format_job_trust(entry, takeable);
    std::string cannot;
    for (const auto& [job, reason] : entry.barriers) {
        if (std::ranges::find(available, job) == available.end())
            continue;
        cannot += (cannot.empty() ? "" : "; ") + std::string(to_word(job)) + " (" + reason + ")";
    }
    if (!cannot.empty())
        cannot = " Cannot take: " + cannot + ".";
    const std::string direct = entry.direct_edits
                                   ? " It changes files directly: its code tasks land without your "
                                     "check, so read the diff when it reports."
                                   : "";
    if (jobs.empty()) {
        return "- " + head + ", " + assigned + ". None of its jobs is available here." + cannot +
               direct;
    }
    return "- " + head + ", " + assigned + ". Trust: " + jobs + cannot + direct;
}

std::string_view delegation_text(TeamDelegation delegation) {
    switch (delegation) {
        case TeamDelegation::Light:
            return team_text::kDelegateLight;
        case TeamDelegation::Balanced:
            break;
        case TeamDelegation::Heavy:
            return team_text::kDelegateHeavy;
    }
    return team_text::kDelegateBalanced;
}

}  // namespace

std::string format_job_trust(const WorkerEntry& entry, const std::vector<JobType>& takeable) {
    std::vector<std::string> items;
    for (const auto& [job, level] : entry.trust) {
        if (std::ranges::find(takeable, job) != takeable.end())
            items.push_back(job_item(entry, job, level));
    }
    for (JobType job : takeable) {
        if (std::ranges::none_of(entry.trust, [&](const auto& pair) { return pair.first == job; }))
            items.push_back(job_item(entry, job, TrustLevel::Probation));
    }
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i == 0 ? "" : ", ") + items[i];
    return out;
}

std::string team_section_text(const std::vector<WorkerEntry>& roster,
                              const TeamSectionFacts& facts) {
    const std::vector<JobType> available = available_jobs(roster, facts.access);
    const bool edits = facts.access >= Access::Edit;

    std::string lines;
    for (std::size_t i = 0; i < roster.size(); ++i)
        lines += (i == 0 ? "" : "\n") + worker_line(roster[i], available);

    std::string list;
    for (std::size_t i = 0; i < std::size(kListedOrder); ++i) {
        if (std::ranges::find(available, kListedOrder[i]) == available.end())
            continue;
        list += (list.empty() ? "- " : "\n- ") + std::string(team_text::kJobDescriptions[i]);
    }

    std::string out(team_text::kSectionOpening);
    out += delegation_text(facts.delegation);
    if (facts.nickname)
        out += " The user calls you " + *facts.nickname + ".";
    out += team_text::kSectionWorkers;
    out += lines;
    if (std::ranges::any_of(roster,
                            [](const WorkerEntry& entry) { return entry.assigned.has_value(); }))
        out += team_text::kAssignedNote;
    out += team_text::kSectionJobTypes;
    out += list;
    out += team_text::kSectionChecking;
    if (edits) {
        out += team_text::kBackgroundEdit;
        if (std::ranges::any_of(roster, [](const WorkerEntry& e) { return e.direct_edits; }))
            out += team_text::kBackgroundDirect;
    } else {
        out += team_text::kBackgroundReadOnly;
    }
    out += team_text::kSectionRules;
    if (edits)
        out += team_text::kChangesNote;
    const bool acting_mode = facts.approval == Approval::AcceptEdits ||
                             facts.approval == Approval::Auto || facts.approval == Approval::Bypass;
    if (facts.delegation == TeamDelegation::Heavy ||
        (facts.delegation == TeamDelegation::Balanced && acting_mode))
        out += team_text::kBeforeYouStart;
    return out;
}

std::string team_section(AppState& state, const ChatContext& context,
                         const std::vector<WorkerEntry>& roster, TeamSectionFacts facts) {
    {
        DatabaseLock lock = state.db.lock();
        if (auto profile = storage::load_model_profile(
                lock.connection(), storage::ModelRef{context.provider_id, context.model_id});
            profile && *profile)
            facts.nickname = (*profile)->nickname;
    }
    return team_section_text(roster, facts);
}

}  // namespace praxle::desktop
