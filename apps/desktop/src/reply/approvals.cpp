#include "reply/approvals.hpp"

#include <mutex>
#include <utility>
#include <variant>

#include "core/app.hpp"
#include "core/events.hpp"
#include "core/state.hpp"
#include "praxle/agent/paths.hpp"
#include "praxle/storage/settings.hpp"
#include "praxle/storage/task.hpp"
#include "reply/reply_request.hpp"

namespace praxle::desktop {

OneShotReceiver<bool> register_approval_waiter(AppState& state, std::string_view action_id) {
    auto [sender, receiver] = make_one_shot<bool>();
    // A waiter that was already there is dropped (and so closed) once the table is unlocked.
    (void)state.approvals.put(std::string(action_id), std::move(sender));
    return std::move(receiver);
}

void remove_approval_waiter(AppState& state, std::string_view action_id) {
    (void)state.approvals.take(std::string(action_id));
}

Expected<void, CommandError> answer_approval(AppState& state, std::string_view action_id,
                                             bool approve) {
    std::optional<OneShotSender<bool>> sender = state.approvals.take(std::string(action_id));
    if (!sender)
        return unexpected(CommandError{ErrorCode::NotFound, std::string(kNoLongerWaiting)});
    if (!sender->send(approve))
        return unexpected(CommandError{ErrorCode::NotFound, std::string(kNoLongerWaiting)});
    return {};
}

void emit_tool_action_updated(App& app, storage::ToolAction action) {
    emit_app_event(app, ToolActionUpdated{std::move(action)});
}

void finish_and_report_action(App& app, AppState& state, std::string_view action_id,
                              const storage::ToolActionFinish& finish) {
    storage::Result<storage::ToolAction> finished = state.db.with([&](DatabaseLock& lock) {
        return storage::finish_tool_action(lock.connection(), action_id, finish);
    });
    if (finished)
        emit_tool_action_updated(app, std::move(*finished));
}

void set_task_waiting(const ReplyRequest& request, AppState& state, bool waiting) {
    if (!request.task_id)
        return;
    const TaskStatus to = waiting ? TaskStatus::WaitingForApproval : TaskStatus::Running;
    storage::Result<std::optional<storage::Task>> moved = state.db.with([&](DatabaseLock& lock) {
        return storage::transition_task(lock.connection(), *request.task_id, to,
                                        storage::TaskTransition{}, std::nullopt);
    });
    if (moved && *moved)
        emit_app_event(request.app, TaskUpdated{std::move(**moved)});
}

TeamDelegation load_team_delegation(AppState& state) {
    DatabaseLock lock = state.db.lock();
    auto settings = storage::load_settings(lock.connection());
    return settings ? settings->team_delegation : TeamDelegation::Balanced;
}

std::vector<std::string> changed_file_paths(const std::optional<storage::ActionPreview>& preview) {
    std::vector<std::string> paths;
    if (!preview)
        return paths;
    if (const auto* patch = std::get_if<storage::PatchPreview>(&*preview)) {
        for (const auto& file : patch->files)
            paths.push_back(agent::to_slash_path(file.path));
    }
    return paths;
}

}  // namespace praxle::desktop
