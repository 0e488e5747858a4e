// The order commands: priority, a swap with the neighbour, a laid-out order, and the pin.
#include <algorithm>
#include <set>

#include "core/app.hpp"
#include "core/state.hpp"
#include "queue/task_commands.hpp"
#include "queue/task_common.hpp"

namespace praxle::desktop {

TaskCommandResult<std::vector<storage::Task>> list_tasks(AppState& state) {
    auto board = state.db.with([](DatabaseLock& lock) { return storage::load_task_board(lock); });
    if (!board)
        return unexpected(convert_storage_error(board.error()));
    return std::move(*board);
}

TaskCommandResult<storage::Task> set_task_priority(App& app, AppState& state, std::string_view id,
                                                   std::uint8_t priority) {
    auto task = state.db.with([&](DatabaseLock& lock) -> storage::Result<storage::Task> {
        TRY(storage::update_task_priority(lock, id, priority));
        return storage::reload_task(lock, id);
    });
    if (!task)
        return unexpected(convert_storage_error(task.error()));
    return notify_task_changed(app, state, *task);
}

TaskCommandResult<storage::Task> move_task(App& app, AppState& state, std::string_view id,
                                           bool up) {
    auto task = state.db.with([&](DatabaseLock& lock) -> storage::Result<storage::Task> {
        const storage::Task current = TRY(storage::reload_task(lock, id));
        auto neighbour =
            TRY(storage::task_neighbour(lock, current.workspace_id, current.position, up));
        if (neighbour) {
            TRY(storage::swap_task_positions(lock, storage::TaskPlace{current.id, current.position},
                                             *neighbour));
        }
        return storage::reload_task(lock, id);
    });
    if (!task)
        return unexpected(convert_storage_error(task.error()));
    return notify_task_changed(app, state, *task);
}

TaskCommandResult<std::vector<storage::Task>> reorder_tasks(App& app, AppState& state,
                                                            std::string_view workspace_id,
                                                            const std::vector<std::string>& ids) {
    auto written = state.db.with([&](DatabaseLock& lock) -> storage::Result<void> {
        std::vector<storage::TaskPlace> places;
        std::set<std::string, std::less<>> seen;
        for (const std::string& id : ids) {
            if (!seen.insert(id).second)
                continue;  // two tasks never share a position
            auto task = TRY(storage::load_task(lock, id));
            if (!task || task->workspace_id != workspace_id)
                continue;
            places.push_back(storage::TaskPlace{id, task->position});
        }
        std::vector<std::int64_t> positions;
        for (const auto& place : places)
            positions.push_back(place.position);
        std::sort(positions.begin(), positions.end());
        for (std::size_t i = 0; i < places.size(); ++i)
            places[i].position = positions[i];
        if (places.empty())
            return {};
        return storage::write_task_positions(lock, places);
    });
    if (!written)
        return unexpected(convert_storage_error(written.error()));
    auto board = list_tasks(state);
    if (!board)
        return board;
    for (const storage::Task& task : *board) {
        if (task.workspace_id == workspace_id)
            emit_task_updated(app, task);
    }
    state.queue_notify.notify_one();
    return board;
}

TaskCommandResult<storage::Task> pin_task(App& app, AppState& state, std::string_view id,
                                          bool pinned) {
    const storage::Task task = TRY(load_command_task(state, id));
    if (task.job_type)
        return unexpected(delegated_job_error());
    if (pinned && task.status != TaskStatus::Queued)
        return unexpected(
            CommandError{ErrorCode::InvalidInput, "only a queued task can be pinned"});
    std::vector<std::string> unpinned;
    {
        auto board = list_tasks(state);
        if (!board)
            return unexpected(board.error());
        for (const storage::Task& other : *board) {
            if (other.pinned && other.workspace_id == task.workspace_id && other.id != task.id)
                unpinned.push_back(other.id);
        }
    }
    auto changed = state.db.with(
        [&](DatabaseLock& lock) { return storage::update_task_pinned(lock, id, pinned); });
    if (!changed)
        return unexpected(convert_storage_error(changed.error()));
    for (const std::string& other : unpinned) {
        auto reread =
            state.db.with([&](DatabaseLock& lock) { return storage::load_task(lock, other); });
        if (reread && *reread)
            emit_task_updated(app, **reread);
    }
    return notify_task_changed(app, state, *changed);
}

}  // namespace praxle::desktop
