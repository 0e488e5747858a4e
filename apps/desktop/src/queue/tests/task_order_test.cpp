#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "queue/tests/queue_fixture.hpp"

namespace praxle::desktop::testing {
namespace {

using TaskOrder = QueueFixture;

std::vector<std::string> ids_of(const std::vector<Json>& updates) {
    std::vector<std::string> ids;
    for (const Json& update : updates)
        ids.push_back(update["task"]["id"]);
    return ids;
}

TEST_F(TaskOrder, PriorityIsCutToAHundredAndAnUnknownIdHasVanished) {
    std::string w = add_folder_workspace();
    add_task_row("a", w, 1, "completed");
    EXPECT_EQ(ok("set_task_priority", {{"id", "a"}, {"priority", 150}})["priority"], 100);
    EXPECT_EQ(failure("set_task_priority", {{"id", "zz"}, {"priority", 1}}),
              error("storage", "task zz vanished"));
    Json refused = failure("set_task_priority", {{"id", "a"}, {"priority", 300}});
    EXPECT_TRUE(refused.is_string()) << refused;
    EXPECT_EQ(ids_of(events("task_updated")), std::vector<std::string>{"a"});
}

TEST_F(TaskOrder, MoveSwapsWithTheNearestTaskOfItsWorkspaceWhateverItsStatus) {
    std::string w = add_folder_workspace("w");
    std::string other = add_folder_workspace("other");
    add_task_row("first", w, 1, "completed");
    add_task_row("between", other, 2);
    add_task_row("second", w, 3, "running");
    add_task_row("third", w, 4);
    EXPECT_EQ(ok("move_task", {{"id", "second"}, {"up", true}})["position"], 1);
    EXPECT_EQ(task("first").position, 3);
    EXPECT_EQ(task("first").updated_at, "2026-01-01T00:00:00.000Z");
    // First of its workspace: nothing moves, the event still goes out.
    EXPECT_EQ(ok("move_task", {{"id", "second"}, {"up", true}})["position"], 1);
    EXPECT_EQ(ok("move_task", {{"id", "third"}, {"up", false}})["position"], 4);
    EXPECT_EQ(ids_of(events("task_updated")),
              (std::vector<std::string>{"second", "second", "third"}));
    EXPECT_EQ(failure("move_task", {{"id", "gone"}, {"up", true}}),
              error("storage", "task gone vanished"));
}

TEST_F(TaskOrder, ReorderHandsTheListedTasksTheirOwnSlotsInTheListedOrder) {
    std::string w = add_folder_workspace("w");
    std::string other = add_folder_workspace("other");
    add_task_row("first", w, 7);
    add_task_row("second", w, 3);
    add_task_row("third", w, 12);
    add_task_row("unlisted", w, 5);
    add_task_row("foreign", other, 1);
    Json board =
        ok("reorder_tasks",
           {{"workspaceId", w}, {"ids", {"third", "nope", "first", "foreign", "third", "second"}}});
    EXPECT_EQ(task("third").position, 3);
    EXPECT_EQ(task("first").position, 7);
    EXPECT_EQ(task("second").position, 12);
    EXPECT_EQ(task("unlisted").position, 5);
    EXPECT_EQ(task("foreign").position, 1);
    EXPECT_NE(task("third").updated_at, "2026-01-01T00:00:00.000Z");
    EXPECT_EQ(task("unlisted").updated_at, "2026-01-01T00:00:00.000Z");
    ASSERT_EQ(board.size(), 5u);
    EXPECT_EQ(ids_of(events("task_updated")),
              (std::vector<std::string>{"third", "unlisted", "first", "second"}));

    ok("reorder_tasks", {{"workspaceId", w}, {"ids", Json::array()}});
    EXPECT_EQ(events("task_updated").size(), 8u);
    EXPECT_EQ(task("third").position, 3);
}

TEST_F(TaskOrder, PinningUnpinsTheWorkspacesOtherPinFirstAndRefusesWhatItMust) {
    std::string w = add_folder_workspace("w");
    std::string other = add_folder_workspace("other");
    add_task_row("old", w, 1);
    add_task_row("new", w, 2);
    add_task_row("draft", w, 3, "draft");
    add_task_row("done", w, 4, "completed");
    add_task_row("elsewhere", other, 5);
    ok("pin_task", {{"id", "old"}, {"pinned", true}});
    ok("pin_task", {{"id", "elsewhere"}, {"pinned", true}});
    exec("UPDATE tasks SET pinned = 1 WHERE id = 'done'");
    std::size_t before = events("task_updated").size();
    Json pinned = ok("pin_task", {{"id", "new"}, {"pinned", true}});
    EXPECT_EQ(pinned["pinned"], true);
    auto updates = events("task_updated");
    updates.erase(updates.begin(), updates.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(ids_of(updates), (std::vector<std::string>{"old", "done", "new"}));
    EXPECT_FALSE(task("old").pinned);
    EXPECT_TRUE(task("elsewhere").pinned);

    EXPECT_EQ(ok("pin_task", {{"id", "done"}, {"pinned", false}})["pinned"], false);
    EXPECT_EQ(failure("pin_task", {{"id", "draft"}, {"pinned", true}}),
              error("invalid_input", "only a queued task can be pinned"));
    EXPECT_EQ(failure("pin_task", {{"id", "zz"}, {"pinned", true}}),
              error("not_found", "task not found"));
    exec("UPDATE tasks SET job_type = 'summarize_file' WHERE id = 'old'");
    EXPECT_EQ(failure("pin_task", {{"id", "old"}, {"pinned", false}}),
              error("invalid_input",
                    "a delegated job can't be queued again; ask the leader to delegate it again"));
}

}  // namespace
}  // namespace praxle::desktop::testing
