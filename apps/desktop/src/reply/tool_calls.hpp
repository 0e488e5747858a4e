#pragma once
// One tool call of a model turn, from the model's request to its recorded result: planned by the
// agent tools, recorded as a tool action with its preview, run at once or held for the user's
// answer, executed on the blocking pool, finished with the texts the user and the model see, and
// announced. Its model_result is what the next turn replays to the model.
//
// The reply loop hands the calls of a turn over one at a time, in the model's order.

#include <memory>
#include <string_view>

#include "context/prompt_sources.hpp"
#include "praxle/agent/planner.hpp"
#include "praxle/base/words.hpp"
#include "praxle/providers/chat.hpp"

namespace praxle::desktop {

struct AppState;
struct ReplyRequest;

// Texts the model reads as a call's result.
inline constexpr std::string_view kDeniedResult =
    "The user declined this action. Don't retry it unless they ask; ask what they would like "
    "instead.";
inline constexpr std::string_view kStoppedBeforeRun = "Stopped by the user before this ran.";
inline constexpr std::string_view kHeavyDelegationRefusal =
    "the user asked you to delegate as much as you can and no job is running. If this edit matches "
    "a job type, however small, hand it to a worker with team_delegate. If it needs your "
    "judgement, "
    "make the same call again";

struct ToolCallResult {
    bool changed = false;    // an edit, write, command or commit was executed (success or not)
    bool cancelled = false;  // the reply must end as cancelled
};

ToolCallResult run_tool_calls(ReplyRequest& request, AppState& state, std::string_view message_id,
                              const providers::ToolCall& call);

// Records a call that failed before it could run: an action stored and at once finished as failed,
// with `text` as its error and as its result for the model. Storage failures leave no trace.
void record_failed_tool_call(ReplyRequest& request, AppState& state, std::string_view message_id,
                             const providers::ToolCall& call, std::string_view text);

// The chat's access now, read from its row (effective_access: none when the row cannot be read).
Access current_chat_access(const ReplyRequest& request, AppState& state);

// The planner the tool calls go to: the one start-up registered with the App (a missing one is a
// fatal error).
std::shared_ptr<const agent::ToolPlanner> tool_planner(const ReplyRequest& request);
// The agent tools, with skill_load served by `skills`.
std::shared_ptr<agent::ToolPlanner> agent_tools_planner(std::shared_ptr<const SkillLookup> skills);

}  // namespace praxle::desktop
