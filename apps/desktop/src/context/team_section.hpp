#pragma once
// The team section of a leader's system prompt, written from the roster of its workers
// (workers/leader_roster.hpp).

#include <optional>
#include <string>
#include <vector>

#include "praxle/base/words.hpp"
#include "praxle/storage/team.hpp"
#include "praxle/storage/trust.hpp"
#include "workers/leader_roster.hpp"

namespace praxle::desktop {

struct AppState;
struct ChatContext;

// The job items of one worker line for the job types it may take here.
std::string format_job_trust(const WorkerEntry& entry, const std::vector<JobType>& takeable);

// What the team section reads besides the roster.
struct TeamSectionFacts {
    std::optional<std::string> nickname;  // the leader's own
    TeamDelegation delegation = TeamDelegation::Balanced;
    Access access = Access::Ask;  // the effective access calls are planned with
    Approval approval = Approval::Manual;
};
std::string team_section_text(const std::vector<WorkerEntry>& roster,
                              const TeamSectionFacts& facts);

// Reads the leader's profile for its nickname (nothing when it cannot be read), then writes the
// section with the rest of `facts`.
std::string team_section(AppState& state, const ChatContext& context,
                         const std::vector<WorkerEntry>& roster, TeamSectionFacts facts);

}  // namespace praxle::desktop
