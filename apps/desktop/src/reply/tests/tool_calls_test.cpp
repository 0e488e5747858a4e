#include "reply/tool_calls.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "praxle/storage/task.hpp"
#include "reply/approvals.hpp"
#include "reply/tests/reply_fixture.hpp"

namespace praxle::desktop {
namespace {

using testing::call;
using testing::is_action_update;
using testing::json;

storage::ActionPreview patch_of(std::string path) {
    storage::PatchPreview preview;
    FileDiff diff;
    diff.path = std::move(path);
    preview.files.push_back(diff);
    return preview;
}

storage::ActionPreview command_of(std::string program) {
    return storage::CommandPreview{std::move(program), {}, ".", std::nullopt};
}

struct ToolCallsTest : ::testing::Test {
    testing::ReplyFixture f;
    std::string workspace = f.add_workspace();

    storage::ToolAction only_action(const std::string& chat) {
        DatabaseLock lock = f.state().db.lock();
        auto actions = storage::list_session_actions(lock.connection(), chat);
        EXPECT_TRUE(actions);
        EXPECT_EQ(actions->size(), 1u);
        return actions->empty() ? storage::ToolAction{} : actions->front();
    }
    std::string model_result(const std::string& action_id) {
        return f.query<std::string>("SELECT model_result FROM tool_actions WHERE id = ?1",
                                    {action_id});
    }
    // Answers the action once it waits, from another thread, the way decide_action does.
    std::jthread answer_when_waiting(bool approve) {
        return std::jthread([this, approve] {
            json waiting = f.sink.wait_for(
                [](const json& e) { return is_action_update(e, "awaiting_approval"); });
            EXPECT_TRUE(answer_approval(f.state(), testing::action_id(waiting), approve));
        });
    }
};

TEST_F(ToolCallsTest, CallsThatCannotBePlannedAreRecordedAsFailed) {
    struct Case {
        bool with_workspace;
        providers::ToolCall tool_call;
        std::string summary;
        ToolCategory category;
        std::string text;
    };
    const Case cases[] = {
        {false, call("workspace_read"), "Call workspace_read", ToolCategory::Read,
         "this chat has no workspace"},
        {true, call("no_such_tool"), "Call no_such_tool", ToolCategory::Read,
         R"(Error (unknown_tool): unknown tool "no_such_tool")"},
        {true, call("run_command"), "Call run_command", ToolCategory::Execute,
         R"(Error (unknown_tool): unknown tool "run_command")"},
        {true, call("team_delegate", R"({"job_type":"code_task","x":1})"), "Delegate code_task",
         ToolCategory::Read, R"(Error (unknown_tool): unknown tool "team_delegate")"},
        {true, call("team_delegate", R"({"job_type":"coding"})"), "Call team_delegate",
         ToolCategory::Read, R"(Error (unknown_tool): unknown tool "team_delegate")"},
        {true, call("team_delegate", "not json"), "Call team_delegate", ToolCategory::Read,
         R"(Error (unknown_tool): unknown tool "team_delegate")"},
        {true, call("team_delegate", R"({"job_type":3})"), "Call team_delegate", ToolCategory::Read,
         R"(Error (unknown_tool): unknown tool "team_delegate")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.summary + " " + c.tool_call.arguments);
        f.sink.clear();
        auto chat =
            f.add_chat(c.with_workspace ? std::optional(workspace) : std::nullopt, Access::Agent);
        auto request = f.start(chat);
        auto result =
            run_tool_calls(*request, f.state(), request->assistant_message_id, c.tool_call);
        EXPECT_FALSE(result.changed);
        EXPECT_FALSE(result.cancelled);
        auto action = only_action(chat.id);
        EXPECT_EQ(action.tool, c.tool_call.name);
        EXPECT_EQ(action.summary, c.summary);
        EXPECT_EQ(action.category, c.category);
        EXPECT_EQ(action.arguments, c.tool_call.arguments);
        EXPECT_EQ(action.status, ActionStatus::Failed);
        EXPECT_EQ(action.error, c.text);
        EXPECT_EQ(action.decision, std::nullopt);
        EXPECT_EQ(action.preview, std::nullopt);
        EXPECT_EQ(model_result(action.id), c.text);
        auto updates = f.sink.of_type("tool_action_updated");
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_EQ(updates[0]["action"]["status"], "failed");
        EXPECT_FALSE(updates[0]["action"].contains("model_result"));
    }
}

TEST_F(ToolCallsTest, CancelledBeforeTheCallNothingIsRecorded) {
    f.tools->plan_ok(agent::Tool::WorkspaceRead);
    auto chat = f.add_chat(workspace, Access::Agent);
    auto request = f.start(chat);
    request->context.cancel.cancel();
    auto result =
        run_tool_calls(*request, f.state(), request->assistant_message_id, call("workspace_read"));
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(f.query<std::int64_t>("SELECT COUNT(*) FROM tool_actions"), 0);
    EXPECT_TRUE(f.tools->contexts().empty());
}

TEST_F(ToolCallsTest, CallsThatRunWithoutAskingCarryTheDecisionOfTheirMode) {
    f.tools->plan_ok(agent::Tool::WorkspaceRead);
    f.tools->plan_ok(agent::Tool::EditFile, patch_of("src\\main.rs"));
    struct Case {
        Approval mode;
        std::string tool;
        std::string decision;
        bool changed;
    };
    const Case cases[] = {
        {Approval::Manual, "workspace_read", "auto", false},
        {Approval::Bypass, "workspace_read", "auto", false},
        {Approval::AcceptEdits, "edit_file", "accept_edits", true},
        {Approval::Bypass, "edit_file", "bypass", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + std::string(to_word(c.mode)));
        f.sink.clear();
        auto chat = f.add_chat(workspace, Access::Agent, c.mode);
        auto request = f.start(chat);
        auto result = run_tool_calls(*request, f.state(), request->assistant_message_id,
                                     call(c.tool, R"({"path":"a"})"));
        EXPECT_EQ(result.changed, c.changed);
        auto action = only_action(chat.id);
        EXPECT_EQ(action.status, ActionStatus::Done);
        EXPECT_EQ(action.decision, c.decision);
        EXPECT_EQ(action.summary, c.tool + R"( {"path":"a"})");
        EXPECT_EQ(action.result, "ran " + action.summary);
        EXPECT_EQ(model_result(action.id), "output of " + action.summary);
        std::vector<std::string> expected = {"tool_action_updated", "tool_action_updated"};
        if (c.changed) {
            expected.push_back("files_changed");
            expected.push_back("git_changed");
        }
        EXPECT_EQ(f.sink.types(), expected);
        if (c.changed) {
            EXPECT_EQ(f.sink.of_type("files_changed")[0]["paths"],
                      json::parse(R"(["src/main.rs"])"));
        }
        EXPECT_EQ(f.sink.of_type("tool_action_updated")[0]["action"]["status"], "running");
    }
}

TEST_F(ToolCallsTest, ExecutionOutcomesAndTheEventsTheySend) {
    f.tools->plan_ok(agent::Tool::EditFile, patch_of("a.txt"));
    f.tools->plan_ok(agent::Tool::RunCommand, command_of("make"));
    f.tools->plan_ok(agent::Tool::GitCommit);
    static std::atomic<int> mode{0};
    f.tools->execute = [](const agent::PlannedAction&,
                          const StopFlag&) -> Expected<agent::ToolOutcome, agent::ToolError> {
        if (mode == 1)
            return unexpected(agent::ToolError{agent::ToolErrorKind::Failed, "disk full"});
        if (mode == 2)
            throw std::runtime_error("tool crashed");
        return agent::ToolOutcome{"ok", "done"};
    };
    struct Case {
        std::string tool;
        int outcome;  // 0 success, 1 tool error, 2 crash
        std::string model_result;
        std::vector<std::string> events_after_finish;
    };
    const Case cases[] = {
        {"edit_file", 1, "Error (failed): disk full", {}},
        {"edit_file", 2, "Error (failed): tool crashed", {}},
        {"run_command", 1, "Error (failed): disk full", {"git_changed"}},
        {"run_command", 0, "done", {"git_changed"}},
        {"git_commit", 0, "done", {"git_changed"}},
        {"git_commit", 1, "Error (failed): disk full", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + std::to_string(c.outcome));
        mode = c.outcome;
        f.sink.clear();
        auto chat = f.add_chat(workspace, Access::Agent, Approval::Bypass);
        auto request = f.start(chat);
        auto result =
            run_tool_calls(*request, f.state(), request->assistant_message_id, call(c.tool));
        // An edit, command or commit that ran counts as a change whether or not it worked.
        EXPECT_TRUE(result.changed);
        EXPECT_FALSE(result.cancelled);
        auto action = only_action(chat.id);
        EXPECT_EQ(action.status, c.outcome == 0 ? ActionStatus::Done : ActionStatus::Failed);
        EXPECT_EQ(model_result(action.id), c.model_result);
        std::vector<std::string> expected = {"tool_action_updated", "tool_action_updated"};
        expected.insert(expected.end(), c.events_after_finish.begin(), c.events_after_finish.end());
        EXPECT_EQ(f.sink.types(), expected);
    }
}

TEST_F(ToolCallsTest, ApprovedFromAnotherThreadThenRun) {
    f.tools->plan_ok(agent::Tool::RunCommand, command_of("make"));
    auto chat = f.add_chat(workspace, Access::Agent, Approval::Manual);
    auto request = f.start(chat);
    auto answer = answer_when_waiting(true);
    auto result =
        run_tool_calls(*request, f.state(), request->assistant_message_id, call("run_command"));
    answer.join();
    EXPECT_TRUE(result.changed);
    auto action = only_action(chat.id);
    EXPECT_EQ(action.status, ActionStatus::Done);
    EXPECT_EQ(action.decision, "approved");
    std::vector<std::string> statuses;
    for (auto& e : f.sink.of_type("tool_action_updated"))
        statuses.push_back(e["action"]["status"]);
    EXPECT_EQ(statuses, (std::vector<std::string>{"awaiting_approval", "running", "done"}));
    EXPECT_EQ(f.sink.of_type("tool_action_updated")[1]["action"]["decision"], "approved");
    // Answered once: the waiter is gone.
    EXPECT_EQ(answer_approval(f.state(), action.id, true).error().message, kNoLongerWaiting);
    EXPECT_TRUE(f.sink.of_type("task_updated").empty());
}

TEST_F(ToolCallsTest, DeniedEditOfADelegatedJobRejectsTheJobFirst) {
    auto chat = f.add_chat(workspace, Access::Agent, Approval::Manual);
    auto request = f.start(chat);
    f.exec(
        "INSERT INTO tool_actions (id, session_id, message_id, call_id, tool, category, summary, "
        "arguments, status, created_at) VALUES ('job1', ?1, ?2, 'c0', 'team_delegate', 'read', "
        "'Delegate code_task', '{}', 'done', '2025-01-01T00:00:00.000Z')",
        {chat.id, request->assistant_message_id});
    f.exec(
        "INSERT INTO team_jobs (id, session_id, job_type, provider_id, model_id, status, "
        "created_at) VALUES ('job1', ?1, 'code_task', 'p', 'worker', 'done', "
        "'2025-01-01T00:00:00.000Z')",
        {chat.id});
    f.tools->plans["edit_file"] = [](std::string_view, Access, Approval) {
        agent::PlannedAction planned;
        planned.tool = agent::Tool::EditFile;
        planned.category = ToolCategory::Write;
        planned.title = "Apply code_task from worker to a.txt";
        planned.preview = patch_of("a.txt");
        planned.provenance = storage::Provenance{"job1", JobType::CodeTask, "p", "worker"};
        return Expected<agent::PlannedAction, agent::ToolError>(std::move(planned));
    };
    auto answer = answer_when_waiting(false);
    auto result = run_tool_calls(*request, f.state(), request->assistant_message_id,
                                 call("edit_file", "{}", "call_9"));
    answer.join();
    EXPECT_FALSE(result.changed);
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(f.query<std::int64_t>("SELECT user_rejected FROM team_jobs WHERE id = 'job1'"), 1);
    auto types = f.sink.types();
    ASSERT_EQ(types.size(), 3u);
    EXPECT_EQ(types[1], "team_changed");
    EXPECT_TRUE(is_action_update(f.sink.events()[2], "denied"));
    auto denied = f.sink.events()[2]["action"];
    EXPECT_EQ(denied["decision"], "denied");
    EXPECT_EQ(denied["result"], nullptr);
    EXPECT_EQ(denied["error"], nullptr);
    EXPECT_EQ(model_result(denied["id"].get<std::string>()), kDeniedResult);
}

TEST_F(ToolCallsTest, CancelWhileWaitingStopsTheCallAndMovesTheTaskBack) {
    f.tools->plan_ok(agent::Tool::GitCommit);
    auto chat = f.add_chat(workspace, Access::Agent, Approval::Auto);
    const std::string task_id = f.add_task(workspace);
    {
        DatabaseLock lock = f.state().db.lock();
        ASSERT_TRUE(storage::start_queued_task(lock.connection(), task_id, "started"));
    }
    auto request = f.start(chat, "hi", task_id);
    std::jthread cancel([&] {
        f.sink.wait_for([](const json& e) { return is_action_update(e, "awaiting_approval"); });
        request->context.cancel.cancel();
    });
    auto result =
        run_tool_calls(*request, f.state(), request->assistant_message_id, call("git_commit"));
    cancel.join();
    EXPECT_TRUE(result.cancelled);
    auto action = only_action(chat.id);
    EXPECT_EQ(action.status, ActionStatus::Cancelled);
    EXPECT_EQ(action.decision, std::nullopt);
    EXPECT_EQ(model_result(action.id), kStoppedBeforeRun);
    { EXPECT_EQ(f.state().approvals.size(), 0u); }
    EXPECT_EQ(answer_approval(f.state(), action.id, true).error().message, kNoLongerWaiting);
    std::vector<std::string> task_statuses;
    for (auto& e : f.sink.of_type("task_updated"))
        task_statuses.push_back(e["task"]["status"]);
    EXPECT_EQ(task_statuses, (std::vector<std::string>{"waiting_for_approval", "running"}));
}

TEST_F(ToolCallsTest, AnAnswerArrivingWithTheCancellationEndsCancelled) {
    f.tools->plan_ok(agent::Tool::GitCommit);
    auto chat = f.add_chat(workspace, Access::Agent, Approval::Manual);
    auto request = f.start(chat);
    // Both arrive before the reply starts to wait.
    f.sink.on_event([&](const json& e) {
        if (is_action_update(e, "awaiting_approval")) {
            EXPECT_TRUE(answer_approval(f.state(), testing::action_id(e), true));
            request->context.cancel.cancel();
        }
    });
    auto result =
        run_tool_calls(*request, f.state(), request->assistant_message_id, call("git_commit"));
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(only_action(chat.id).status, ActionStatus::Cancelled);
}

TEST_F(ToolCallsTest, ADroppedAnswerCellCountsAsStopped) {
    f.tools->plan_ok(agent::Tool::GitCommit);
    auto chat = f.add_chat(workspace, Access::Agent, Approval::Manual);
    auto request = f.start(chat);
    f.sink.on_event([&](const json& e) {
        if (is_action_update(e, "awaiting_approval"))
            remove_approval_waiter(f.state(), testing::action_id(e));
    });
    auto result =
        run_tool_calls(*request, f.state(), request->assistant_message_id, call("git_commit"));
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(only_action(chat.id).status, ActionStatus::Cancelled);
}

TEST_F(ToolCallsTest, TheModeIsReadBeforePlanningEachCall) {
    f.tools->plan_ok(agent::Tool::EditFile, patch_of("a.txt"));
    auto chat = f.add_chat(workspace, Access::Agent, Approval::Manual);
    auto request = f.start(chat);
    std::jthread answer([&] {
        json waiting =
            f.sink.wait_for([](const json& e) { return is_action_update(e, "awaiting_approval"); });
        // Switching to bypass does not release the waiting call.
        f.set_approval(chat.id, Approval::Bypass);
        { EXPECT_TRUE(f.state().approvals.contains(testing::action_id(waiting))); }
        EXPECT_TRUE(answer_approval(f.state(), testing::action_id(waiting), true));
    });
    run_tool_calls(*request, f.state(), request->assistant_message_id, call("edit_file"));
    answer.join();
    // The next call plans under the new mode and runs without asking.
    run_tool_calls(*request, f.state(), request->assistant_message_id,
                   call("edit_file", "{}", "c2"));
    DatabaseLock lock = f.state().db.lock();
    auto actions = storage::list_session_actions(lock.connection(), chat.id);
    ASSERT_EQ(actions->size(), 2u);
    EXPECT_EQ((*actions)[0].decision, "approved");
    EXPECT_EQ((*actions)[1].decision, "bypass");
}

TEST_F(ToolCallsTest, PlanModeCapsTheAccessGivenToPlanning) {
    std::vector<Access> seen;
    f.tools->plans["workspace_read"] = [&seen](std::string_view, Access access, Approval) {
        seen.push_back(access);
        return Expected<agent::PlannedAction, agent::ToolError>(
            unexpected(agent::ToolError{agent::ToolErrorKind::NotAllowed, "no"}));
    };
    for (auto [approval, access] :
         {std::pair{Approval::Plan, Access::Agent}, std::pair{Approval::Plan, Access::None},
          std::pair{Approval::Auto, Access::Edit}}) {
        auto chat = f.add_chat(workspace, access, approval);
        auto request = f.start(chat);
        run_tool_calls(*request, f.state(), request->assistant_message_id, call("workspace_read"));
    }
    EXPECT_EQ(seen, (std::vector<Access>{Access::Ask, Access::None, Access::Edit}));
}

TEST_F(ToolCallsTest, ACrashOfPlanningIsTheCallsFailure) {
    f.tools->plans["workspace_read"] =
        [](std::string_view, Access, Approval) -> Expected<agent::PlannedAction, agent::ToolError> {
        throw std::runtime_error("boom");
    };
    auto chat = f.add_chat(workspace, Access::Agent);
    auto request = f.start(chat);
    auto result =
        run_tool_calls(*request, f.state(), request->assistant_message_id, call("workspace_read"));
    EXPECT_FALSE(result.cancelled);
    EXPECT_FALSE(result.changed);
    auto action = only_action(chat.id);
    EXPECT_EQ(action.status, ActionStatus::Failed);
    EXPECT_EQ(action.error, "Error (failed): boom");
}

TEST_F(ToolCallsTest, StopEndsTheWaitForAPlanThatNeverComes) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    f.tools->plans["workspace_read"] =
        [&entered, released](std::string_view, Access,
                             Approval) -> Expected<agent::PlannedAction, agent::ToolError> {
        entered.set_value();
        released.wait();
        return unexpected(agent::ToolError{agent::ToolErrorKind::Failed, "too late"});
    };
    auto chat = f.add_chat(workspace, Access::Agent);
    auto request = f.start(chat);
    auto ran = std::async(std::launch::async, [&] {
        return run_tool_calls(*request, f.state(), request->assistant_message_id,
                              call("workspace_read"));
    });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "planning never started";
    request->context.cancel.cancel();
    const bool ended = ran.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(ended) << "Stop did not end the wait for the plan";
    EXPECT_TRUE(ran.get().cancelled);
    DatabaseLock lock = f.state().db.lock();
    EXPECT_TRUE(storage::list_session_actions(lock.connection(), chat.id)->empty());
}

TEST_F(ToolCallsTest, StopFlagFollowsTheTokenOnlyWhileTheToolRuns) {
    f.tools->plan_ok(agent::Tool::RunCommand, command_of("make"));
    f.tools->plan_ok(agent::Tool::WorkspaceRead);
    static StopFlag last_flag;
    f.tools->execute = [](const agent::PlannedAction& action,
                          const StopFlag& stop) -> Expected<agent::ToolOutcome, agent::ToolError> {
        last_flag = stop;
        if (action.tool == agent::Tool::RunCommand) {
            while (!stop->load())
                std::this_thread::yield();
            return agent::ToolOutcome{
                .summary = "stopped", .text = "stopped\nthe command was ended", .stopped = true};
        }
        return agent::ToolOutcome{"read", "text"};
    };
    auto chat = f.add_chat(workspace, Access::Agent, Approval::Bypass);
    auto request = f.start(chat);

    // A read that ends before the cancellation never sees its flag raised.
    run_tool_calls(*request, f.state(), request->assistant_message_id, call("workspace_read"));
    StopFlag read_flag = last_flag;

    std::jthread cancel([&] {
        f.sink.wait_for([](const json& e) {
            return is_action_update(e, "running") && e["action"]["tool"] == "run_command";
        });
        request->context.cancel.cancel();
    });
    auto result = run_tool_calls(*request, f.state(), request->assistant_message_id,
                                 call("run_command", "{}", "c2"));
    cancel.join();
    EXPECT_TRUE(result.cancelled);
    EXPECT_FALSE(read_flag->load());
    DatabaseLock lock = f.state().db.lock();
    auto actions = storage::list_session_actions(lock.connection(), chat.id);
    EXPECT_EQ((*actions)[1].status, ActionStatus::Cancelled);
    EXPECT_EQ((*actions)[1].result, "stopped");
}

TEST_F(ToolCallsTest, LoadingTheBrainstormingSkillSwitchesTheMode) {
    for (auto [name, keep_mode, expected] :
         {std::tuple{"brainstorming", false, SessionMode::Brainstorm},
          std::tuple{"brainstorming", true, SessionMode::Chat},
          std::tuple{"Brainstorming", false, SessionMode::Chat}}) {
        f.tools->plans["skill_load"] = [name](std::string_view, Access, Approval) {
            agent::PlannedAction planned;
            planned.tool = agent::Tool::SkillLoad;
            planned.payload = agent::SkillLoadPayload{name};
            return Expected<agent::PlannedAction, agent::ToolError>(std::move(planned));
        };
        auto chat = f.add_chat(workspace, Access::Ask);
        auto request = f.start(chat);
        request->keep_mode = keep_mode;
        run_tool_calls(*request, f.state(), request->assistant_message_id, call("skill_load"));
        DatabaseLock lock = f.state().db.lock();
        EXPECT_EQ((*storage::load_session(lock.connection(), chat.id))->mode, expected) << name;
    }
}

TEST_F(ToolCallsTest, ToolContextOfAChat) {
    f.tools->plan_ok(agent::Tool::WorkspaceRead);
    auto chat = f.add_chat(workspace, Access::Ask);
    f.exec("UPDATE workspaces SET git_enabled = 0");
    f.exec(
        "INSERT INTO settings (key, value, updated_at) VALUES ('app.settings', "
        "'{\"agent_confine_commands\": false}', '2025-01-01T00:00:00.000Z')");
    auto request = f.start(chat);
    run_tool_calls(*request, f.state(), request->assistant_message_id, call("workspace_read"));
    f.exec("UPDATE workspaces SET git_enabled = 1");
    f.exec("UPDATE settings SET value = 'not json'");
    run_tool_calls(*request, f.state(), request->assistant_message_id, call("workspace_read"));
    auto contexts = f.tools->contexts();
    ASSERT_EQ(contexts.size(), 2u);
    EXPECT_EQ(contexts[0].root, std::filesystem::canonical(f.workspace_dirs[0]->path()));
    EXPECT_EQ(contexts[0].skills_dir, f.state().data_dir / "skills");
    EXPECT_FALSE(contexts[0].git_enabled);
    EXPECT_FALSE(contexts[0].confine_commands);
    EXPECT_TRUE(contexts[0].may_ask);
    EXPECT_FALSE(contexts[0].leads_team);
    EXPECT_TRUE(contexts[1].git_enabled);
    EXPECT_TRUE(contexts[1].confine_commands);
}

}  // namespace
}  // namespace praxle::desktop
