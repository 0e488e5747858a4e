#pragma once
// The program's command table, filled by register_commands (startup.hpp) from
// each area's list. An area adds its commands with add_command
// (command_args.hpp) in a function of its own, called from register_commands.

#include "dispatch/commands.hpp"

namespace praxle::desktop {

// app_info, running_compat_check.
void add_app_commands(CommandTable& table);
// remote_status.
void add_remote_commands(CommandTable& table);
// The workspace registry and the folder picker.
void add_workspace_commands(CommandTable& table);
// get_settings, update_settings.
void add_settings_commands(CommandTable& table);
// The crash, UI-error and hang report commands.
void add_report_commands(CommandTable& table);
// list_actions, decide_action.
void add_action_commands(CommandTable& table);
// compact_session, list_compactions, context_state.
void add_compaction_commands(CommandTable& table);
// The chat commands: chats and their settings, messages and replies (chat_commands.hpp).
void add_chat_commands(CommandTable& table);
// list_dir, read_file, search_files, preview_patch, apply_patch, reveal_path.
void add_file_commands(CommandTable& table);
// The provider commands (providers/provider_commands.hpp).
void add_provider_commands(CommandTable& table);
// team_config, set_team_leader, set_team_worker, model_profiles, set_model_nickname,
// trust_records, reset_trust, team_job_result, team_job_info, team_activity, team_barriers,
// set_worker_jobs, set_worker_direct (team/).
void add_team_commands(CommandTable& table);
// The Git commands of the Git page (git/git_commands.hpp).
void add_git_commands(CommandTable& table);
// The task queue's commands (queue/queue_commands.cpp).
void add_queue_commands(CommandTable& table);
// The skill pack commands (skills/skill_commands.hpp).
void add_skill_commands(CommandTable& table);
// discover_endpoints, subnet_ranges (discovery/discovery_commands.cpp).
void add_discovery_commands(CommandTable& table);
// run_compat_check, cancel_compat_check, compat_report (compat/compat_commands.cpp).
void add_compat_commands(CommandTable& table);
// The GitHub commands (github/github_commands.hpp).
void add_github_commands(CommandTable& table);

}  // namespace praxle::desktop
