#include "praxle/storage/recovery.hpp"

#include "praxle/storage/task.hpp"
#include "praxle/storage/team.hpp"
#include "praxle/storage/tool_action.hpp"

namespace praxle::storage {

Result<void> interrupt_streaming_messages(Connection& conn) {
    TRY(conn.execute("UPDATE chat_messages SET status = 'interrupted' WHERE status = 'streaming'"));
    return {};
}

Result<void> recover_interrupted_work(Connection& conn) {
    TRY(interrupt_streaming_messages(conn));
    TRY(interrupt_running_tool_actions(conn));
    TRY(interrupt_running_tasks(conn));
    TRY(interrupt_running_team_jobs(conn));
    return {};
}

}  // namespace praxle::storage
