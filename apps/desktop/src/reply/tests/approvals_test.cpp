#include "reply/approvals.hpp"

#include <gtest/gtest.h>

#include "praxle/agent/paths.hpp"
#include "praxle/storage/recovery.hpp"
#include "reply/tests/reply_fixture.hpp"

namespace praxle::desktop {
namespace {

using testing::json;

TEST(ApprovalWaiters, EachActionIsAnsweredAtMostOnce) {
    testing::ReplyFixture f;
    auto first = register_approval_waiter(f.state(), "a1");
    // A second waiter for the same action drops the first one's cell.
    auto second = register_approval_waiter(f.state(), "a1");
    EXPECT_EQ(first.wait(CancellationToken{}).error(), RecvError::closed);
    EXPECT_TRUE(answer_approval(f.state(), "a1", false));
    EXPECT_EQ(second.wait(CancellationToken{}), false);
    auto again = answer_approval(f.state(), "a1", true);
    EXPECT_EQ(again.error(), (CommandError{ErrorCode::NotFound, std::string(kNoLongerWaiting)}));

    // The waiting side is gone (the reply ended) while the cell is still listed.
    { auto dropped = register_approval_waiter(f.state(), "a2"); }
    EXPECT_EQ(answer_approval(f.state(), "a2", true).error().code, ErrorCode::NotFound);
    EXPECT_EQ(answer_approval(f.state(), "never", true).error().code, ErrorCode::NotFound);
}

TEST(ApprovalWaiters, ChangedPathsOfAPatch) {
    storage::PatchPreview patch;
    for (const char* path : {"src\\main.rs", "./a//b.txt", " c "}) {
        FileDiff diff;
        diff.path = path;
        patch.files.push_back(diff);
    }
    EXPECT_EQ(changed_file_paths(storage::ActionPreview{patch}),
              (std::vector<std::string>{"src/main.rs", "a/b.txt", "c"}));
    EXPECT_TRUE(changed_file_paths(storage::ActionPreview{storage::CommitPreview{}}).empty());
    EXPECT_TRUE(changed_file_paths(std::nullopt).empty());
}

TEST(ActionCommands, ListAndDecide) {
    testing::ReplyFixture f;
    auto chat = f.add_chat(std::nullopt, Access::Agent);
    EXPECT_EQ(f.call("list_actions", R"({"sessionId":"nobody"})"), "[]");
    auto request = f.start(chat);
    for (auto [call_id, status] : {std::pair{"c1", ActionStatus::Running},
                                   std::pair{"c2", ActionStatus::AwaitingApproval}}) {
        storage::NewToolAction action;
        action.session_id = chat.id;
        action.message_id = request->assistant_message_id;
        action.call_id = call_id;
        action.tool = "run_command";
        action.category = ToolCategory::Execute;
        action.summary = "Run make";
        action.arguments = R"({"program":"make"})";
        action.status = status;
        action.provider_id = "p";
        action.model_id = "model";
        DatabaseLock lock = f.state().db.lock();
        ASSERT_TRUE(storage::insert_tool_action(lock.connection(), action));
    }
    // Left from an earlier run of the program.
    {
        DatabaseLock lock = f.state().db.lock();
        ASSERT_TRUE(storage::interrupt_running_tool_actions(lock.connection()));
    }
    json listed = json::parse(f.call("list_actions", json{{"sessionId", chat.id}}.dump()));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["call_id"], "c1");
    EXPECT_EQ(listed[1]["call_id"], "c2");
    EXPECT_EQ(listed[0]["status"], "interrupted");
    EXPECT_FALSE(listed[0].contains("model_result"));
    EXPECT_EQ(listed[0].size(), 18u);

    auto waiting = register_approval_waiter(f.state(), "a1");
    EXPECT_EQ(f.call("decide_action", R"({"actionId":"a1","approve":true})"), "null");
    EXPECT_EQ(waiting.wait(CancellationToken{}), true);
    EXPECT_EQ(
        f.call("decide_action", R"({"actionId":"a1","approve":true})"),
        R"(error {"code":"not_found","message":"this action is no longer waiting for approval"})");
    EXPECT_EQ(f.call("decide_action", R"({"actionId":"a1"})"),
              "error \"invalid args `approve` for command `decide_action`: command decide_action "
              "missing required key approve\"");
    unregister_run(f.state(), chat.id);
}

}  // namespace
}  // namespace praxle::desktop
