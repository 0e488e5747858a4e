#pragma once
// The JSON answers of the team information commands (team/team_info.cpp), and the pieces of the
// activity answer that read the run registry.

#include <optional>
#include <string>
#include <vector>

#include "core/run_registry.hpp"
#include "praxle/base/words.hpp"
#include "praxle/storage/team.hpp"
#include "workers/team_barriers.hpp"

namespace praxle::desktop {

enum class ActivityState { Idle, Running, Waiting, WaitingOnWorkers };

struct ActivityEntry {
    storage::ModelRef member;
    ActivityState state = ActivityState::Idle;
    std::optional<JobType> job_type;
    std::optional<std::string> job_id;
    std::optional<std::string> since;
    bool elsewhere = false;
};

// One reply of the leader in the workspace looked at.
struct LeaderRun {
    std::string started_at;
    bool waiting_on_workers = false;
};

// The smallest start text among the runs with that flag (the first of equal ones), or none.
std::optional<std::string> earliest_run_start(const std::vector<LeaderRun>& runs,
                                              bool waiting_on_workers);
// Whether the registered reply is waiting for its team jobs.
bool run_waits_on_workers(const RunEntry& entry);

std::string encode_team_job_info(const storage::TeamJob& job,
                                 const std::optional<std::string>& waiting_for);
std::string encode_team_activity(const std::vector<ActivityEntry>& entries);
std::string encode_team_barriers(const std::vector<TeamBarrier>& barriers);

}  // namespace praxle::desktop

namespace praxle {
template <>
struct WordsOf<desktop::ActivityState> {
    static constexpr std::string_view name = "ActivityState";
    static constexpr std::array<std::string_view, 4> words{"idle", "running", "waiting",
                                                           "waiting_on_workers"};
};
}  // namespace praxle
