#include "team/team_run.hpp"

#include "core/state.hpp"

namespace praxle::desktop {

// Delegated jobs do not run in this build yet: delegation refuses, and nothing is ever collected.

void run_team_job(App&, JobRunInput) {}

void spawn_team_run(App&, JobRunInput) {}

std::size_t count_server_runs(AppState&, std::string_view, std::string_view) {
    return 0;
}

Expected<std::string, TeamToolFailure> delegate_team_job(App&, AppState&, const LeaderReply&,
                                                         std::string_view, const agent::JobSpec&) {
    return unexpected(TeamToolFailure{"delegation is not available in this build", "failed"});
}

std::vector<CollectedJob> take_finished_jobs(TeamRuntimeData&, std::string_view, const JobFilter&) {
    return {};
}

std::vector<CollectedJob> mark_jobs_collected(AppState&, std::string_view, const JobFilter&) {
    return {};
}

}  // namespace praxle::desktop
