#pragma once
// What a chat's tool calls are told about its team: the finished jobs whose results from_job may
// apply, the files team jobs hold in the workspace, and the direct job changing files there.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/agent/planner.hpp"
#include "praxle/storage/team.hpp"

namespace praxle::desktop {

struct AppState;

struct TeamToolFacts {
    std::optional<std::string> running_direct_job;
    std::map<std::string, agent::FileLock> file_locks;
    std::map<std::string, agent::DelegatedResult> finished_jobs;  // what from_job may apply
};
// In one hold of the team runtime: of `finished` (the chat's done jobs that are undecided or
// accepted), the delegated ones the runtime no longer runs with the changes their results hold;
// the workspace's file locks as the chat sees them; and the workspace's first direct job at work.
TeamToolFacts team_tool_facts(AppState& state, std::string_view session_id,
                              std::string_view workspace_id,
                              const std::vector<storage::TeamJob>& finished);

}  // namespace praxle::desktop
