// The agent tools through the whole reply loop: a model on the loopback fake server reads,
// searches, edits, runs the tests and commits in a Git workspace, each change approved by the
// user from another thread; what each request carries and what lands on disk and in Git.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "context/prompt_sources.hpp"
#include "praxle/agent/tool_definitions.hpp"
#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/git_fixtures.hpp"
#include "reply/agent_run.hpp"
#include "reply/tests/reply_server_fixture.hpp"
#include "reply/tool_calls.hpp"

namespace praxle::desktop {
namespace {

namespace fs = std::filesystem;
using testing::json;
using namespace testing::served;

struct AgentToolsEndToEnd : ServedReplyTest {
    test_support::TempDir home;
    test_support::IsolatedGitConfig git_config{fs::canonical(home.path())};
    fs::path root;

    AgentToolsEndToEnd() {
        f.app.manage<agent::ToolPlanner>(agent_tools_planner(no_skill_lookup()));
        root = f.query<std::string>("SELECT root_path FROM workspaces WHERE id = ?1", {workspace});
        test_support::make_repository(root,
                                      {{"src/greeting.txt", "Hello, world\n"},
                                       {"run_tests.sh", "#!/bin/sh\necho all tests passed\n"}});
        fs::permissions(root / "run_tests.sh", fs::perms::owner_all);
        test_support::git_in(root, {"update-index", "--chmod=+x", "run_tests.sh"});
        test_support::git_in(root, {"commit", "-qm", "executable"});
        f.exec("UPDATE workspaces SET git_enabled = 1 WHERE id = ?1", {workspace});
    }

    // Answers the next `count` approvals the reply waits for with `approve`.
    std::jthread answer(int count, bool approve) {
        return std::jthread([this, count, approve] {
            std::set<std::string> answered;
            for (int i = 0; i < count; ++i) {
                json waiting = f.sink.wait_for([&](const json& e) {
                    return is_action_update(e, "awaiting_approval") &&
                           !answered.contains(testing::action_id(e));
                });
                if (waiting.is_null())
                    return;
                answered.insert(testing::action_id(waiting));
                f.call(
                    "decide_action",
                    json{{"actionId", testing::action_id(waiting)}, {"approve", approve}}.dump());
            }
        });
    }

    std::vector<json> finished_actions() {
        std::vector<json> done;
        for (const json& event : f.sink.of_type("tool_action_updated")) {
            const std::string status = event["action"]["status"];
            if (status != "running" && status != "awaiting_approval")
                done.push_back(event["action"]);
        }
        return done;
    }
};

TEST_F(AgentToolsEndToEnd, ReadSearchEditRunAndCommit) {
    script({
        sse(tool_call("workspace_read", R"({"path":"src/greeting.txt"})", "c1")),
        sse(tool_call("workspace_search", R"({"query":"Hello"})", "c2")),
        sse(tool_call("edit_file",
                      R"({"path":"src/greeting.txt","old_text":"world","new_text":"Praxle"})",
                      "c3")),
        sse(tool_call("run_command", R"({"program":"./run_tests.sh"})", "c4")),
        sse(tool_call("git_commit", R"({"message":"Greet Praxle","paths":["src/greeting.txt"]})",
                      "c5")),
        sse(text("Done.")),
    });
    auto chat = f.add_chat(workspace, Access::Agent, Approval::Manual);
    auto request = f.start(chat, "change the greeting");
    std::jthread user = answer(3, true);
    ReplyOutcome outcome = run_reply(*request);
    user.join();
    EXPECT_EQ(outcome.kind, ReplyOutcome::Kind::Completed);

    EXPECT_EQ(test_support::read_file(root / "src/greeting.txt"), "Hello, Praxle\n");
    EXPECT_EQ(test_support::git_in(root, {"log", "-1", "--format=%s"}), "Greet Praxle\n");
    EXPECT_FALSE(f.sink.of_type("files_changed").empty());
    EXPECT_FALSE(f.sink.of_type("git_changed").empty());

    auto bodies = chat_requests();
    ASSERT_EQ(bodies.size(), 6u);
    json offered = json::array();
    for (std::size_t index = 0; index <= 9; ++index)
        offered.push_back(agent::build_tool_definition(index));
    for (const json& body : bodies)
        EXPECT_EQ(body["tools"], offered);
    EXPECT_TRUE(has_tool_message(bodies[1], "src/greeting.txt (1 line)\nHello, world"));
    EXPECT_TRUE(mentions(bodies[2], "src/greeting.txt:1: Hello, world"));
    EXPECT_TRUE(has_tool_message(bodies[3], "Applied: src/greeting.txt (+1 −1)"));
    EXPECT_TRUE(has_tool_message(bodies[4], "exit code 0\n--- stdout ---\nall tests passed\n\n"));
    const std::string short_hash = test_support::git_in(root, {"log", "-1", "--format=%h"});
    EXPECT_TRUE(has_tool_message(
        bodies[5],
        "Committed " + short_hash.substr(0, short_hash.size() - 1) + " \"Greet Praxle\""));

    auto done = finished_actions();
    ASSERT_EQ(done.size(), 5u);
    EXPECT_TRUE(done[3]["result"].get<std::string>().starts_with("exit code 0 in "));
    EXPECT_EQ(done[2]["decision"], "approved");
}

TEST_F(AgentToolsEndToEnd, ADeniedEditLeavesTheFileAlone) {
    script({
        sse(tool_call("edit_file",
                      R"({"path":"src/greeting.txt","old_text":"world","new_text":"x"})")),
        sse(text("Understood.")),
    });
    auto chat = f.add_chat(workspace, Access::Agent, Approval::Manual);
    auto request = f.start(chat);
    std::jthread user = answer(1, false);
    run_reply(*request);
    user.join();
    EXPECT_EQ(test_support::read_file(root / "src/greeting.txt"), "Hello, world\n");
    EXPECT_TRUE(has_tool_message(chat_requests()[1], kDeniedResult));
}

TEST_F(AgentToolsEndToEnd, AnOutsideReadWaitsEvenInBypassMode) {
    test_support::write_file(root.parent_path() / "outside.txt", "out there\n");
    script({sse(tool_call("workspace_read", R"({"path":"../outside.txt"})")), sse(text("Ok."))});
    auto chat = f.add_chat(workspace, Access::Agent, Approval::Bypass);
    auto request = f.start(chat);
    std::jthread user([&] {
        json waiting =
            f.sink.wait_for([](const json& e) { return is_action_update(e, "awaiting_approval"); });
        const std::string full = (root.parent_path() / "outside.txt").string();
        EXPECT_EQ(waiting["action"]["preview"]["reason"], full + " is outside the project");
        f.call("decide_action",
               json{{"actionId", testing::action_id(waiting)}, {"approve", true}}.dump());
    });
    run_reply(*request);
    user.join();
    EXPECT_TRUE(mentions(chat_requests()[1], "out there"));
}

}  // namespace
}  // namespace praxle::desktop
