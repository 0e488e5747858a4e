#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include <fmt/format.h>

#include "dispatch/commands.hpp"
#include "praxle/base/json_read.hpp"
#include "queue/task_create.hpp"
#include "queue/tests/queue_fixture.hpp"

namespace praxle::desktop::testing {
namespace {

using Tasks = QueueFixture;

TEST(TaskInputReading, ObjectAndArrayFormsAndTheirRefusals) {
    const std::string base =
        R"("workspace_id":"w","title":"","prompt":"p","provider_id":"p","model_id":"m",)"
        R"("access":"edit","approval":"auto","depends_on":[],"draft":false)";
    struct Case {
        std::string text;
        std::string error;  // empty: read
    };
    const Case cases[] = {
        {"{" + base + R"(,"priority":100,"pinned":true})", ""},
        {"{" + base + R"(,"priority":7,"branch":null})", ""},
        {"{" + base + "}", "missing field `priority`"},
        {"{" + base + R"(,"priority":1,"priority":2})", "duplicate field `priority`"},
        {"{" + base + R"(,"priority":256})", "invalid value: integer `256`, expected u8"},
        {"{" + base + R"(,"priority":-1})", "invalid value: integer `-1`, expected u8"},
        {"{" + base + R"(,"priority":2.0})", "invalid type"},
        {"{" + base + R"(,"priority":1e2})", "invalid type"},
        {R"(["w","","p","p","m",{"agent":null},"plan",3,["a"],true,"main"])", ""},
        {R"(["w","","p","p","m","agent","plan",3,["a"],true])", "invalid length 10"},
        {R"(["w","","p","p","m","agent","plan",3,["a"],true,null,1])", "invalid length"},
        {R"(["w","","p","p","m","admin","plan",3,[],true,null])", "unknown variant `admin`"},
    };
    for (const Case& c : cases) {
        auto read = json::parse<TaskInput>(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(read) << c.text << ": " << read.error().text();
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_NE(read.error().message.find(c.error), std::string::npos)
                << c.text << ": " << read.error().message;
        }
    }
    auto array = json::parse<TaskInput>(
        R"(["w","t","p","p","m",{"agent":null},"plan",3,["a"],true,"main"])");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->access, Access::Agent);
    EXPECT_EQ(array->approval, Approval::Plan);
    EXPECT_EQ(array->branch, "main");
    EXPECT_TRUE(array->draft);
}

TEST(TaskTitle, DerivedFromTheFirstNonBlankLineClippedToSixtyCharacters) {
    const std::string sixty(60, 'a');
    const std::string wide = [] {
        std::string s;
        for (int i = 0; i < 60; ++i)
            s += "\u00e9";
        return s;
    }();
    struct Case {
        std::string title, prompt, expected;
    };
    const Case cases[] = {
        {"", "\n \r\n   Fix the build  \r\nmore", "Fix the build"},
        {"", sixty, sixty},
        {"", sixty + "b", sixty + "\u2026"},
        {"", wide + "\n", wide},
        {"  Kept as given  ", "prompt", "  Kept as given  "},
        {std::string(300, 'x'), "prompt", std::string(300, 'x')},
        {" \t", "Second\nline", "Second"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(task_title(c.title, c.prompt), c.expected) << c.prompt;
}

TEST_F(Tasks, CreateStoresAQueuedTaskWithItsEventAndAnnouncesIt) {
    std::string a = add_folder_workspace("a");
    std::string b = add_folder_workspace("b");
    Json first = create(a, "Run the tests", {{"priority", 250}, {"pinned", true}});
    EXPECT_EQ(first["status"], "queued");
    EXPECT_EQ(first["priority"], 100);
    EXPECT_EQ(first["position"], 1);
    EXPECT_EQ(first["pinned"], false);
    EXPECT_EQ(first["title"], "Run the tests");
    EXPECT_TRUE(first["branch"].is_null());
    exec("UPDATE tasks SET position = 40");
    Json second = create(b, "Other", {{"draft", true}, {"depends_on", {first["id"]}}});
    EXPECT_EQ(second["status"], "draft");
    EXPECT_EQ(second["position"], 41);
    EXPECT_EQ(notes(first["id"]), std::vector<std::string>{"created"});
    auto updates = events("task_updated");
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[1]["task"]["id"], second["id"]);
}

// Creating a task runs on the executor: a caller that holds the database gets its call back
// unanswered at once, and the answer once it lets go.
TEST_F(Tasks, CreateAnswersOffTheCallingThread) {
    const CommandTable::Entry* entry = commands.app.commands().find("create_task");
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->runs, Runs::async);

    std::string workspace = add_folder_workspace();
    std::promise<CommandOutcome> answered;
    std::future<CommandOutcome> outcome = answered.get_future();
    {
        DatabaseLock held = state().db.lock();
        CommandCall call{
            "create_task", Json{{"input", input(workspace, "Held")}}.dump(),
            Responder([&answered](CommandOutcome got) { answered.set_value(std::move(got)); })};
        ASSERT_TRUE(dispatch_command(commands.app.commands(), commands.app, call));
        EXPECT_NE(outcome.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    }
    CommandOutcome got = outcome.get();
    const std::string* result = std::get_if<std::string>(&got);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(Json::parse(*result)["title"], "Held");
}

TEST_F(Tasks, CreateRefusalsStoreNothingAndSendNothing) {
    std::string w = add_folder_workspace();
    struct Case {
        Json extra;
        Json error;
    };
    const Case cases[] = {
        {{{"prompt", " \n\t"}, {"access", "none"}},
         error("invalid_input", "describe what the task should do")},
        {{{"access", "none"}}, error("invalid_input", "a task needs Ask, Edit or Agent access")},
        {{{"workspace_id", "nope"}}, error("not_found", "workspace not found")},
        {{{"provider_id", ""}, {"model_id", ""}}, error("not_found", "provider not found")},
        {{{"depends_on", {"gone"}}},
         error("invalid_input", "a task it depends on no longer exists")},
    };
    for (const Case& c : cases) {
        Json in = input(w, "do it", c.extra);
        EXPECT_EQ(failure("create_task", {{"input", in}}), c.error) << c.extra.dump();
    }
    Json missing = input(w, "do it");
    missing.erase("draft");
    Json refused = failure("create_task", {{"input", missing}});
    ASSERT_TRUE(refused.is_string());
    EXPECT_NE(refused.get<std::string>().find("invalid args `input` for command `create_task`: "
                                              "missing field `draft`"),
              std::string::npos)
        << refused;
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
    EXPECT_TRUE(events("task_updated").empty());
}

TEST_F(Tasks, WithALeaderEveryTaskIsStoredOnTheLeadersModel) {
    std::string w = add_folder_workspace();
    exec("INSERT INTO team_leader (id, provider_id, model_id) VALUES (1, 'p', 'lead')");
    Json task = create(w, "x", {{"provider_id", ""}, {"model_id", ""}});
    EXPECT_EQ(task["provider_id"], "p");
    EXPECT_EQ(task["model_id"], "lead");
}

TEST_F(Tasks, TheBoardKeepsTheLatestHundredFinishedPerWorkspaceInPositionOrder) {
    std::string w = add_folder_workspace();
    EXPECT_EQ(ok("list_tasks", Json::object()), Json::array());
    for (int i = 0; i < 150; ++i) {
        exec(
            "INSERT INTO tasks (id, workspace_id, title, prompt, provider_id, model_id, access, "
            "approval, priority, position, depends_on, status, created_at, updated_at, "
            "finished_at) VALUES (?1, ?2, 't', 'p', 'p', 'm', 'ask', 'manual', 50, ?3, '[]', "
            "'completed', 'x', 'x', ?4)",
            {"done-" + std::to_string(i), w, static_cast<long long>(100 + i),
             fmt::format("2026-01-01T00:00:{:02}.{:03}Z", i / 10, i % 10)});
    }
    exec("UPDATE tasks SET position = 3 WHERE id = 'done-149'");
    Json open = create(w, "still to do");
    exec("UPDATE tasks SET position = 5 WHERE id = ?1", {open["id"].get<std::string>()});
    Json board = ok("list_tasks", Json::object());
    ASSERT_EQ(board.size(), 101u);
    EXPECT_EQ(board[0]["id"], "done-149");
    EXPECT_EQ(board[1]["id"], open["id"]);
    for (const Json& t : board)
        EXPECT_NE(t["id"], "done-0");
}

}  // namespace
}  // namespace praxle::desktop::testing
