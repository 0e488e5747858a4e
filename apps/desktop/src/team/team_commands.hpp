#pragma once
// The team area's command lists, each added by add_team_commands (team/team.cpp).

#include "dispatch/commands.hpp"

namespace praxle::desktop {

// model_profiles, set_model_nickname (team/model_profiles.cpp).
void add_model_profile_commands(CommandTable& table);
// trust_records, reset_trust (team/trust_commands.cpp).
void add_trust_commands(CommandTable& table);
// team_job_result, team_job_info, team_activity, team_barriers (team/team_info.cpp).
void add_team_info_commands(CommandTable& table);
// set_worker_jobs, set_worker_direct (team/worker_settings.cpp).
void add_worker_setting_commands(CommandTable& table);

}  // namespace praxle::desktop
