// Auto mode end to end: a model turn against the fake model server calls run_command, and only
// the commands the safe-command rules accept run without an approval request.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>

#include "praxle/agent/confine.hpp"
#include "reply/agent_run.hpp"
#include "reply/tests/reply_server_fixture.hpp"

namespace praxle::desktop {
namespace {

using namespace testing::served;
using Words = std::vector<std::string>;

struct Command {
    std::string program;
    Words args;
};

struct Stored {
    ActionStatus status;
    std::optional<std::string> decision;
    bool asked;
};

struct AutoApprovalTest : ServedReplyTest {
    AutoApprovalTest() {
        // Each call's preview is built from its own program and arguments, with Git's output
        // guards added, as the planner does.
        f.tools->plans["run_command"] = [](std::string_view arguments, Access, Approval) {
            const json call = json::parse(arguments);
            const std::string program = call["program"];
            const Words args = call["args"];
            agent::PlannedAction planned;
            planned.tool = agent::Tool::RunCommand;
            planned.category = agent::tool_info(agent::Tool::RunCommand).category;
            planned.title = program;
            planned.preview =
                storage::CommandPreview{program, agent::add_git_diff_guards(program, args), "", {}};
            return Expected<agent::PlannedAction, agent::ToolError>(std::move(planned));
        };
    }

    // One reply of an Auto chat whose first turn calls run_command once per command; every call
    // that waits for the user is denied. The stored actions, by command.
    std::map<std::string, Stored> run(const std::vector<Command>& commands) {
        ScriptedReply turn;
        turn.finish_reason = "tool_calls";
        for (std::size_t i = 0; i < commands.size(); ++i) {
            const json arguments{{"program", commands[i].program}, {"args", commands[i].args}};
            turn.tool_calls.push_back(test_support::ScriptedToolCall{
                "call_" + std::to_string(i), "run_command", {arguments.dump()}});
        }
        script({sse(turn), sse(text("Done."))});

        std::mutex mutex;
        std::set<std::string> asked;
        std::vector<std::future<void>> answers;
        f.sink.on_event([&](const json& event) {
            if (!is_action_update(event, "awaiting_approval"))
                return;
            const std::string id = testing::action_id(event);
            std::lock_guard lock(mutex);
            asked.insert(id);
            answers.push_back(std::async(std::launch::async, [this, id] {
                f.call("decide_action", json{{"actionId", id}, {"approve", false}}.dump());
            }));
        });
        auto chat = f.add_chat(workspace, Access::Agent, Approval::Auto);
        auto request = f.start(chat, "check the project");
        EXPECT_EQ(run_reply(*request).kind, ReplyOutcome::Kind::Completed);
        f.sink.on_event({});
        {
            std::lock_guard lock(mutex);
            for (auto& answer : answers)
                answer.wait();
        }

        std::map<std::string, Stored> stored;
        DatabaseLock lock = f.state().db.lock();
        auto actions = storage::list_session_actions(lock.connection(), chat.id);
        EXPECT_TRUE(actions);
        for (const auto& action : actions.value_or(std::vector<storage::ToolAction>{})) {
            const std::size_t index = std::stoul(action.call_id.substr(5));
            std::string shown = commands[index].program;
            for (const auto& arg : commands[index].args)
                shown += " " + arg;
            stored[shown] = {action.status, action.decision, asked.contains(action.id)};
        }
        EXPECT_EQ(stored.size(), commands.size());
        return stored;
    }
};

TEST_F(AutoApprovalTest, RecognisedCommandsRunAndOthersWaitForTheUser) {
    const auto stored = run({
        {"cargo", {"test", "--release"}},
        {"npm", {"test"}},
        {"git", {"log", "--oneline"}},
        {"cargo", {"run"}},
        {"npm", {"install", "x"}},
        {"git", {"log", "--", ".env"}},
        {"git", {"push"}},
        {"Cargo", {"test"}},
    });
    for (const char* ran : {"cargo test --release", "npm test", "git log --oneline"}) {
        SCOPED_TRACE(ran);
        ASSERT_TRUE(stored.contains(ran));
        EXPECT_FALSE(stored.at(ran).asked);
        EXPECT_EQ(stored.at(ran).status, ActionStatus::Done);
        EXPECT_EQ(stored.at(ran).decision, "auto");
    }
    for (const char* waited :
         {"cargo run", "npm install x", "git log -- .env", "git push", "Cargo test"}) {
        SCOPED_TRACE(waited);
        ASSERT_TRUE(stored.contains(waited));
        EXPECT_TRUE(stored.at(waited).asked);
        EXPECT_EQ(stored.at(waited).status, ActionStatus::Denied);
        EXPECT_EQ(stored.at(waited).decision, "denied");
    }
}

}  // namespace
}  // namespace praxle::desktop
