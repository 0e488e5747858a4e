#include "praxle/storage/recovery.hpp"

#include "praxle/platform/child_groups.hpp"
#include "praxle/storage/task.hpp"
#include "praxle/storage/team.hpp"
#include "praxle/storage/tool_action.hpp"

namespace praxle::storage {

Result<void> interrupt_streaming_messages(Connection& conn) {
    TRY(conn.execute("UPDATE chat_messages SET status = 'interrupted' WHERE status = 'streaming'"));
    return {};
}

Result<std::size_t> end_interrupted_commands(Connection& conn) {
    std::size_t ended = 0;
    for (const InterruptedProcess& found : TRY(list_interrupted_processes(conn))) {
        if (platform::end_group_if_same(found.stamp))
            ++ended;
    }
    TRY(forget_interrupted_processes(conn));
    return ended;
}

Result<void> recover_interrupted_work(Connection& conn) {
    TRY(interrupt_streaming_messages(conn));
    TRY(interrupt_running_tool_actions(conn));
    TRY(end_interrupted_commands(conn));
    TRY(fail_unstored_team_jobs(conn));
    TRY(interrupt_running_tasks(conn));
    TRY(interrupt_running_team_jobs(conn));
    return {};
}

}  // namespace praxle::storage
