#pragma once
// The execution of the Git tools: git_status, git_diff and git_commit.

#include "praxle/agent/planner.hpp"

namespace praxle::agent {

Expected<ToolOutcome, ToolError> execute_git_status(const ToolContext& context);
Expected<ToolOutcome, ToolError> execute_git_diff(const ToolContext& context,
                                                  const GitDiffPayload& diff);
Expected<ToolOutcome, ToolError> execute_git_commit(const ToolContext& context,
                                                    const CommitPayload& commit,
                                                    const StopFlag& stop);

}  // namespace praxle::agent
