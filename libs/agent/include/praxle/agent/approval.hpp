#pragma once
// Whether a planned call runs at once or waits for the user, and the decision word stored with
// each tool action. Pure: nothing here reads storage or sends events.

#include <optional>
#include <string_view>

#include "praxle/agent/planner.hpp"
#include "praxle/base/words.hpp"
#include "praxle/storage/tool_action.hpp"

namespace praxle::agent {

inline constexpr std::string_view kDecisionApproved = "approved";
inline constexpr std::string_view kDecisionDenied = "denied";
inline constexpr std::string_view kDecisionAuto = "auto";

// True: hold the call for the user.
bool decide_approval(Approval mode, const PlannedAction& action);

// A command preview that is_safe_auto_command accepts: a version query or a recognised build,
// test, lint or read-only Git command that may run without asking in auto mode.
bool command_is_auto_safe(const std::optional<storage::ActionPreview>& preview);

// The decision stored for a call that ran without asking: "auto" for a read tool, otherwise the
// word of the mode that let it run.
std::string_view decision_word(Approval mode, ToolCategory category);

// The access level a call is planned with: under plan, anything above none becomes ask.
Access planning_access(Access effective, Approval mode);

}  // namespace praxle::agent
