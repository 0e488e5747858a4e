#include <gtest/gtest.h>

#include <string>

#include "queue/tests/queue_fixture.hpp"

namespace praxle::desktop::testing {
namespace {

using QueueFlow = QueueFixture;

// The scheduler on its own thread, with a tick of an hour: every start below comes from a
// wake-up (a command, a run's end).
TEST_F(QueueFlow, TheRightTasksRunWithinTheLimitsAsSlotsAndDependenciesFree) {
    test_support::GatePtr on_p = hold_replies("p");
    test_support::GatePtr on_q = hold_replies("q");
    set_queue_limits(2, 1);
    std::string w1 = add_folder_workspace("w1");
    std::string w2 = add_folder_workspace("w2");
    add_task_row("failed", w2, 100, "failed");
    QueueScheduler& scheduler = start_scheduler();

    std::string a = create(w1, "a")["id"];
    ASSERT_TRUE(wait_for_status(a, TaskStatus::Running));
    std::string b = create(w1, "b", {{"provider_id", "q"}})["id"];
    std::string d = create(w2, "d", {{"provider_id", "q"}})["id"];
    ASSERT_TRUE(wait_for_status(d, TaskStatus::Running));
    std::string c = create(w2, "c")["id"];
    std::string after_b = create(w2, "after b", {{"depends_on", {b}}})["id"];
    std::string after_failed = create(w1, "after failed", {{"depends_on", {"failed"}}})["id"];
    std::string draft = create(w1, "draft", {{"draft", true}})["id"];
    for (const std::string& id : {b, c, after_b})
        EXPECT_EQ(task(id).status, TaskStatus::Queued) << id;

    on_p->open();
    ASSERT_TRUE(wait_for_status(a, TaskStatus::Completed));
    EXPECT_EQ(task(b).status, TaskStatus::Queued) << "q is taken by d";
    EXPECT_EQ(task(c).status, TaskStatus::Queued) << "w2 is taken by d";
    on_q->open();
    for (const std::string& id : {d, b, c, after_b})
        ASSERT_TRUE(wait_for_status(id, TaskStatus::Completed)) << id;
    EXPECT_GE(*task(after_b).started_at, *task(b).finished_at);

    // A chat reply holds its workspace; its end starts the resumed draft.
    RunInput reply;
    reply.provider_id = "q";
    reply.workspace_id = w1;
    ASSERT_TRUE(register_run(state(), "a-chat", reply));
    std::uint64_t passes = scheduler.passes();
    ok("resume_task", {{"id", draft}});
    ASSERT_TRUE(
        wait_for_task(draft, [&](const storage::Task&) { return scheduler.passes() > passes; }));
    EXPECT_EQ(task(draft).status, TaskStatus::Queued);
    (void)unregister_run(state(), "a-chat");
    ASSERT_TRUE(wait_for_status(draft, TaskStatus::Completed));
    EXPECT_EQ(task(after_failed).status, TaskStatus::Queued);
}

}  // namespace
}  // namespace praxle::desktop::testing
