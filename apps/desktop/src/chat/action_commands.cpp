// list_actions and decide_action: every stored tool action of a chat, and the user's answer to
// an action that waits for approval. The status change, the decision and the events of an answer
// follow on the waiting reply's side (tool_calls.cpp).

#include <mutex>
#include <string>

#include "core/app.hpp"
#include "core/record_json.hpp"
#include "core/state.hpp"
#include "dispatch/command_args.hpp"
#include "dispatch/command_table.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/storage/tool_action.hpp"
#include "reply/approvals.hpp"

namespace praxle::desktop {
namespace {

CommandResult list_actions(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    auto session_id = TRY(args.required<std::string>("sessionId"));
    storage::Result<std::vector<storage::ToolAction>> actions = state.db.with(
        [&](storage::Connection& conn) { return storage::list_session_actions(conn, session_id); });
    if (!actions)
        return error_result(ErrorCode::Storage, actions.error().display());
    std::string out;
    json::ArrayWriter list(out);
    for (const auto& action : *actions)
        serialize_tool_action(action, list.next());
    list.close();
    return out;
}

CommandResult decide_action(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    auto action_id = TRY(args.required<std::string>("actionId"));
    auto approve = TRY(args.required<bool>("approve"));
    if (auto answered = answer_approval(state, action_id, approve); !answered)
        return unexpected(command_failure(answered.error()));
    return std::string("null");
}

}  // namespace

void add_action_commands(CommandTable& table) {
    add_command(table, "list_actions", Runs::async, list_actions);
    add_command(table, "decide_action", Runs::ordered, decide_action);
}

}  // namespace praxle::desktop
