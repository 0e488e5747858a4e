// The front end's compaction commands: compact_session, list_compactions and context_state.
#include "context/compaction.hpp"
#include "context/session_context.hpp"
#include "core/app.hpp"
#include "core/record_json.hpp"
#include "core/state.hpp"
#include "dispatch/command_args.hpp"
#include "dispatch/command_table.hpp"

namespace praxle::desktop {

namespace {

CommandResult compact_session_command(App& app, CommandArgs& args) {
    std::string session_id = TRY(args.required<std::string>("sessionId"));
    AppState& state = TRY(args.app_state(app));
    auto done = compact_session(app, state, session_id);
    if (!done)
        return unexpected(command_failure(done.error()));
    return std::string("null");
}

CommandResult list_compactions_command(App& app, CommandArgs& args) {
    std::string session_id = TRY(args.required<std::string>("sessionId"));
    AppState& state = TRY(args.app_state(app));
    auto compactions = list_compactions(state, session_id);
    if (!compactions)
        return unexpected(command_failure(compactions.error()));
    std::string out = "[";
    for (std::size_t i = 0; i < compactions->size(); ++i) {
        if (i > 0)
            out += ',';
        serialize_compaction((*compactions)[i], out);
    }
    out += ']';
    return out;
}

CommandResult context_state_command(App& app, CommandArgs& args) {
    std::string session_id = TRY(args.required<std::string>("sessionId"));
    AppState& state = TRY(args.app_state(app));
    auto context = context_state(app, state, session_id);
    if (!context)
        return unexpected(command_failure(context.error()));
    std::string out;
    serialize_context_state(*context, out);
    return out;
}

}  // namespace

void add_compaction_commands(CommandTable& table) {
    add_command(table, "compact_session", Runs::async, compact_session_command);
    add_command(table, "list_compactions", Runs::ordered, list_compactions_command);
    add_command(table, "context_state", Runs::async, context_state_command);
}

}  // namespace praxle::desktop
