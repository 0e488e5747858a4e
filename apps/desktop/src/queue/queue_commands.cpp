// The task commands in the command table: their arguments and the JSON of their answers.
#include <string>
#include <vector>

#include "core/record_json.hpp"
#include "core/state.hpp"
#include "dispatch/command_args.hpp"
#include "dispatch/command_table.hpp"
#include "praxle/base/json_write.hpp"
#include "queue/scheduler.hpp"
#include "queue/task_commands.hpp"
#include "queue/task_create.hpp"

namespace praxle::desktop {
namespace {

template <typename T>
CommandResult answer(Expected<T, CommandError> result, void (*write)(const T&, std::string&)) {
    if (!result)
        return unexpected(command_failure(result.error()));
    std::string out;
    write(*result, out);
    return out;
}

void write_task(const storage::Task& task, std::string& out) {
    serialize_task(task, out);
}

void write_tasks(const std::vector<storage::Task>& tasks, std::string& out) {
    json::ArrayWriter array(out);
    for (const storage::Task& task : tasks)
        serialize_task(task, array.next());
    array.close();
}

void write_events(const std::vector<storage::TaskEvent>& events, std::string& out) {
    json::ArrayWriter array(out);
    for (const storage::TaskEvent& event : events) {
        json::ObjectWriter obj(array.next());
        json::write_str_field(obj, "task_id", event.task_id);
        std::string& from = obj.key("from_status");
        if (event.from_status)
            write_task_status(*event.from_status, from);
        else
            from += "null";
        write_task_status(event.to_status, obj.key("to_status"));
        json::write_opt_str_field(obj, "note", event.note);
        json::write_str_field(obj, "at", event.at);
        obj.close();
    }
    array.close();
}

using TaskBody = Expected<storage::Task, CommandError> (*)(App&, AppState&, std::string_view);

void add_by_id(CommandTable& table, std::string name, TaskBody body) {
    add_command(table, std::move(name), Runs::ordered,
                [body](App& app, CommandArgs& args) -> CommandResult {
                    std::string id = TRY(args.required<std::string>("id"));
                    AppState& state = TRY(args.app_state(app));
                    return answer(body(app, state, id), write_task);
                });
}

}  // namespace

// Creating a task reads the workspace, the leader and the provider and writes the task, so it
// runs on the executor. The other commands that read or write the database are ordered: off the
// UI thread, yet one at a time in the order they were called, with their events before their
// answer, which the page's optimistic rows rely on. `workspace_busy` reads only the run registry.
void add_queue_commands(CommandTable& table) {
    add_command(table, "list_tasks", Runs::ordered,
                [](App& app, CommandArgs& args) -> CommandResult {
                    AppState& state = TRY(args.app_state(app));
                    return answer(list_tasks(state), write_tasks);
                });
    add_command(table, "create_task", Runs::async,
                [](App& app, CommandArgs& args) -> CommandResult {
                    TaskInput input = TRY(args.required<TaskInput>("input"));
                    AppState& state = TRY(args.app_state(app));
                    return answer(submit_task(app, state, input), write_task);
                });
    add_command(table, "set_task_priority", Runs::ordered,
                [](App& app, CommandArgs& args) -> CommandResult {
                    std::string id = TRY(args.required<std::string>("id"));
                    auto priority = TRY(args.required<std::uint8_t>("priority"));
                    AppState& state = TRY(args.app_state(app));
                    return answer(set_task_priority(app, state, id, priority), write_task);
                });
    add_command(table, "move_task", Runs::ordered,
                [](App& app, CommandArgs& args) -> CommandResult {
                    std::string id = TRY(args.required<std::string>("id"));
                    bool up = TRY(args.required<bool>("up"));
                    AppState& state = TRY(args.app_state(app));
                    return answer(move_task(app, state, id, up), write_task);
                });
    add_command(table, "reorder_tasks", Runs::ordered,
                [](App& app, CommandArgs& args) -> CommandResult {
                    std::string workspace_id = TRY(args.required<std::string>("workspaceId"));
                    auto ids = TRY(args.required<std::vector<std::string>>("ids"));
                    AppState& state = TRY(args.app_state(app));
                    return answer(reorder_tasks(app, state, workspace_id, ids), write_tasks);
                });
    add_command(table, "pin_task", Runs::ordered, [](App& app, CommandArgs& args) -> CommandResult {
        std::string id = TRY(args.required<std::string>("id"));
        bool pinned = TRY(args.required<bool>("pinned"));
        AppState& state = TRY(args.app_state(app));
        return answer(pin_task(app, state, id, pinned), write_task);
    });
    add_command(table, "workspace_busy", Runs::sync,
                [](App& app, CommandArgs& args) -> CommandResult {
                    std::string workspace_id = TRY(args.required<std::string>("workspaceId"));
                    AppState& state = TRY(args.app_state(app));
                    return std::string(workspace_has_runs(state, workspace_id) ? "true" : "false");
                });
    add_by_id(table, "pause_task", pause_task);
    add_by_id(table, "resume_task", resume_task);
    add_by_id(table, "cancel_task", cancel_task);
    add_by_id(table, "retry_task", retry_task);
    add_command(table, "delete_task", Runs::ordered,
                [](App& app, CommandArgs& args) -> CommandResult {
                    std::string id = TRY(args.required<std::string>("id"));
                    AppState& state = TRY(args.app_state(app));
                    auto deleted = delete_task(app, state, id);
                    if (!deleted)
                        return unexpected(command_failure(deleted.error()));
                    return std::string("null");
                });
    add_command(table, "task_events", Runs::ordered,
                [](App& app, CommandArgs& args) -> CommandResult {
                    std::string id = TRY(args.required<std::string>("id"));
                    AppState& state = TRY(args.app_state(app));
                    return answer(task_events(state, id), write_events);
                });
}

}  // namespace praxle::desktop
