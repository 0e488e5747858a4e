#include "reply/agent_run.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/record_json.hpp"
#include "core/session_caches.hpp"
#include "reply/tests/reply_server_fixture.hpp"
#include "reply/tool_calls.hpp"

namespace praxle::desktop {
namespace {

using Kind = ReplyOutcome::Kind;
using test_support::Reply;
using test_support::ScriptedReply;
using testing::is_action_update;
using testing::json;
using namespace testing::served;
using AgentRunTest = ServedReplyTest;

TEST_F(AgentRunTest, AToolCallApprovedThroughDecideActionFromAnotherThread) {
    f.tools->plan_ok(agent::Tool::RunCommand, command_preview());
    script({sse(tool_call("run_command", R"({"program":"make"})")), sse(text("Built it."))});
    auto chat = f.add_chat(workspace, Access::Agent, Approval::Manual);
    auto request = f.start(chat, "build it");
    std::jthread user([&] {
        json waiting =
            f.sink.wait_for([](const json& e) { return is_action_update(e, "awaiting_approval"); });
        EXPECT_EQ(f.call("decide_action",
                         json{{"actionId", testing::action_id(waiting)}, {"approve", true}}.dump()),
                  "null");
    });
    ReplyOutcome outcome = run_reply(*request);
    user.join();
    EXPECT_EQ(outcome.kind, Kind::Completed);

    auto stored = messages(chat.id);
    ASSERT_EQ(stored.size(), 3u);  // the user's, one per step
    EXPECT_EQ(stored[1].status, MessageStatus::Complete);
    EXPECT_EQ(stored[2].content, "Built it.");
    auto finished = f.sink.of_type("chat_finished");
    ASSERT_EQ(finished.size(), 2u);
    EXPECT_EQ(finished[1]["message"]["content"], "Built it.");
    EXPECT_EQ(f.sink.of_type("chat_message_started").size(), 1u);
    auto bodies = chat_requests();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_TRUE(has_tool_message(bodies[1], "output of run_command {\"program\":\"make\"}"));
    EXPECT_FALSE(is_session_running(f.state(), chat.id));
    { EXPECT_EQ(f.state().live_replies.size(), 0u); }
}

TEST_F(AgentRunTest, TheSameReplyDenied) {
    f.tools->plan_ok(agent::Tool::RunCommand, command_preview());
    script({sse(tool_call("run_command", R"({"program":"make"})")), sse(text("Understood."))});
    auto chat = f.add_chat(workspace, Access::Agent, Approval::Manual);
    auto request = f.start(chat);
    std::jthread user([&] {
        json waiting =
            f.sink.wait_for([](const json& e) { return is_action_update(e, "awaiting_approval"); });
        f.call("decide_action",
               json{{"actionId", testing::action_id(waiting)}, {"approve", false}}.dump());
    });
    EXPECT_EQ(run_reply(*request).kind, Kind::Completed);
    user.join();
    auto bodies = chat_requests();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_TRUE(has_tool_message(bodies[1], kDeniedResult));
    EXPECT_EQ(f.sink.of_type("tool_action_updated").back()["action"]["status"], "denied");
}

TEST_F(AgentRunTest, CancelledMidStream) {
    auto gate = server.gate();
    // Reasoning in a field of its own reaches the window at once.
    ScriptedReply head = text("Hel");
    head.reasoning = {"thinking"};
    head.finish_reason.clear();
    head.end_marker = false;
    script({Reply::pieces(test_support::openai_sse(head))
                .wait(gate)
                .send(test_support::openai_sse(text("lo")).back())});
    auto chat = f.add_chat(workspace, Access::Agent);
    auto request = f.start(chat);
    std::jthread user([&] {
        f.sink.wait_for([](const json& e) { return e["type"] == "chat_delta"; });
        EXPECT_TRUE(cancel_session_run(f.state(), chat.id));
    });
    ReplyOutcome outcome = run_reply(*request);
    user.join();
    EXPECT_EQ(outcome.kind, Kind::Cancelled);
    auto stored = messages(chat.id);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].status, MessageStatus::Cancelled);
    EXPECT_EQ(stored[1].reasoning, "thinking");
    EXPECT_FALSE(is_session_running(f.state(), chat.id));
}

TEST_F(AgentRunTest, CutAtTheStepLimit) {
    f.tools->plan_ok(agent::Tool::WorkspaceRead);
    std::vector<Reply> replies;
    for (int i = 0; i < 8; ++i)
        replies.push_back(
            sse(tool_call("workspace_read", "{\"path\":\"f" + std::to_string(i) + "\"}")));
    script(std::move(replies));
    set_max_steps(3);  // raised to the minimum of 5
    auto chat = f.add_chat(workspace, Access::Ask);
    auto request = f.start(chat);
    EXPECT_EQ(run_reply(*request).kind, Kind::StepLimit);
    EXPECT_EQ(chat_requests().size(), 5u);
    EXPECT_EQ(notices(chat.id),
              std::vector<std::string>{"Stopped after 5 steps, the limit set in Settings."});
}

constexpr std::string_view kRepeatNudge = "You have made the same call 3 times";

TEST_F(AgentRunTest, RepeatGuardStopsIdenticalStepsAndNudgesAtThree) {
    f.tools->plan_ok(agent::Tool::WorkspaceRead);
    f.tools->plan_ok(agent::Tool::RunCommand, command_preview());
    std::size_t before = 0;
    for (auto [tool, limit] : {std::pair{"workspace_read", 6u}, std::pair{"run_command", 15u}}) {
        SCOPED_TRACE(tool);
        std::vector<Reply> replies;
        // Only the call ids differ, which does not count.
        for (int i = 0; i < 20; ++i)
            replies.push_back(sse(tool_call(tool, "{}", "call_" + std::to_string(i))));
        script(std::move(replies));
        auto chat = f.add_chat(workspace, Access::Agent, Approval::Bypass);
        auto request = f.start(chat);
        EXPECT_EQ(run_reply(*request).kind, Kind::RepeatedCall);
        auto bodies = chat_requests();
        bodies.erase(bodies.begin(), bodies.begin() + static_cast<std::ptrdiff_t>(before));
        before += bodies.size();
        ASSERT_EQ(bodies.size(), limit);
        for (std::size_t i = 0; i < bodies.size(); ++i)
            EXPECT_EQ(mentions(bodies[i], kRepeatNudge), i == 3) << i;
        EXPECT_EQ(notices(chat.id),
                  std::vector<std::string>{fmt::format(
                      "Stopped after {0} steps: the model made the same call {0} times and got the "
                      "same result each time.",
                      limit)});
    }
}

TEST_F(AgentRunTest, AStepWithoutCallsOrWithTeamWaitStartsCountingAfresh) {
    f.tools->plan_ok(agent::Tool::WorkspaceRead);
    f.tools->plan_ok(agent::Tool::TeamWait);
    auto same = [] { return sse(tool_call("workspace_read", "{}")); };
    // 5 identical, a team_wait, 5 identical, an empty answer (one more chance), 5 identical, done.
    std::vector<Reply> replies;
    for (int i = 0; i < 5; ++i)
        replies.push_back(same());
    replies.push_back(sse(tool_call("team_wait", "{}")));
    for (int i = 0; i < 5; ++i)
        replies.push_back(same());
    replies.push_back(sse(text("   ")));
    for (int i = 0; i < 5; ++i)
        replies.push_back(same());
    replies.push_back(sse(text("done")));
    script(std::move(replies));
    auto chat = f.add_chat(workspace, Access::Agent, Approval::Bypass);
    auto request = f.start(chat);
    EXPECT_EQ(run_reply(*request).kind, Kind::Completed);
    EXPECT_EQ(chat_requests().size(), 18u);
}

TEST_F(AgentRunTest, AnEmptyAnswerGetsOneMoreTurn) {
    struct Case {
        std::vector<std::string> answers;
        Kind outcome;
        std::size_t requests;
    };
    const Case cases[] = {
        {{" \n ", "ok"}, Kind::Completed, 2},
        {{"", "\t"}, Kind::EmptyReply, 2},
        {{"", "", ""}, Kind::EmptyReply, 2},
    };
    std::size_t before = 0;
    for (const auto& c : cases) {
        std::vector<Reply> replies;
        for (const auto& a : c.answers)
            replies.push_back(sse(text(a)));
        script(std::move(replies));
        auto chat = f.add_chat(workspace, Access::Ask);
        auto request = f.start(chat);
        EXPECT_EQ(run_reply(*request).kind, c.outcome);
        EXPECT_EQ(chat_requests().size() - before, c.requests);
        before = chat_requests().size();
        if (c.outcome == Kind::EmptyReply) {
            EXPECT_EQ(notices(chat.id), std::vector<std::string>{"The model returned nothing. Send "
                                                                 "a message to try again, or "
                                                                 "switch to another model."});
        }
    }
}

TEST_F(AgentRunTest, AMessageQueuedDuringTheReplyIsAnsweredByAnotherPass) {
    script({sse(text("first")), sse(text("second"))});
    auto chat = f.add_chat(workspace, Access::Ask);
    auto request = f.start(chat);
    std::atomic<bool> queued{false};
    f.sink.on_event([&](const json& e) {
        if (e["type"] == "chat_delta" && !queued.exchange(true)) {
            auto outcome = queue_into_run(f.state(), chat.id, [&](storage::Database& db) {
                return storage::insert_message(db.connection, chat.id, ChatRole::User, "and more?",
                                               false)
                    .has_value();
            });
            EXPECT_EQ(outcome, QueueOutcome::Stored);
        }
    });
    EXPECT_EQ(run_reply(*request).kind, Kind::Completed);
    auto stored = messages(chat.id);
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[1].content, "first");
    EXPECT_EQ(stored[2].content, "and more?");
    EXPECT_EQ(stored[3].content, "second");
    auto bodies = chat_requests();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_TRUE(mentions(bodies[1], "and more?"));
    EXPECT_FALSE(is_session_running(f.state(), chat.id));
}

TEST_F(AgentRunTest, AMessageQueuedDuringACancelledReplyGetsANotice) {
    auto gate = server.gate();
    ScriptedReply head = text("x");
    head.reasoning = {"hmm"};
    head.finish_reason.clear();
    head.end_marker = false;
    script({Reply::pieces(test_support::openai_sse(head)).wait(gate)});
    auto chat = f.add_chat(workspace, Access::Ask);
    auto request = f.start(chat);
    // A compaction asked for meanwhile does not run after a cancel, but the window hears that
    // nothing is pending any more.
    f.sink.on_event([&](const json& e) {
        if (e["type"] == "chat_delta") {
            queue_into_run(f.state(), chat.id, [&](storage::Database& db) {
                return storage::insert_message(db.connection, chat.id, ChatRole::User, "more",
                                               false)
                    .has_value();
            });
            { f.state().pending_compactions.insert(chat.id); }
            request->context.cancel.cancel();
        }
    });
    EXPECT_EQ(run_reply(*request).kind, Kind::Cancelled);
    EXPECT_EQ(notices(chat.id),
              std::vector<std::string>{
                  "The message you sent during this reply was not read, because the reply was "
                  "stopped. The model will see it with your next message."});
    auto contexts = f.sink.of_type("context_changed");
    ASSERT_FALSE(contexts.empty());
    EXPECT_EQ(contexts.back()["state"]["pending"], false);
    EXPECT_EQ(chat_requests().size(), 1u);
}

TEST_F(AgentRunTest, ConnectionFailuresBeforeAnyChange) {
    // Nothing listens here.
    testing::ReplyFixture closed("http://127.0.0.1:9");
    auto chat = closed.add_chat(std::nullopt, Access::Ask);
    auto request = closed.start(chat);
    ReplyOutcome outcome = run_reply(*request);
    EXPECT_EQ(outcome.kind, Kind::Failed);
    EXPECT_TRUE(outcome.message.starts_with("could not reach the server")) << outcome.message;
    EXPECT_TRUE(outcome.connection_failed_before_change);

    auto paused = closed.start(closed.add_chat(std::nullopt, Access::Ask));
    paused->pause->store(true);
    EXPECT_EQ(run_reply(*paused).kind, Kind::Paused);

    // After an edit in the same reply the failure is no longer "before any change".
    f.tools->plan_ok(agent::Tool::EditFile);
    script({sse(tool_call("edit_file", "{}")), Reply::json("{}", 200).drop()});
    auto edited = f.start(f.add_chat(workspace, Access::Agent, Approval::Bypass));
    outcome = run_reply(*edited);
    EXPECT_EQ(outcome.kind, Kind::Failed);
    EXPECT_FALSE(outcome.connection_failed_before_change);
    auto stored = messages(edited->context.session_id);
    EXPECT_EQ(stored.back().status, MessageStatus::Error);
    EXPECT_EQ(stored.back().error, outcome.message);
}

// The step's final text must not be lost without a word: a refused update fails the reply; a
// message deleted meanwhile (its chat removed) is simply not announced.
TEST_F(AgentRunTest, StepSavesThatFailOrFindTheMessageGone) {
    struct Case {
        const char* how;
        Kind outcome;
    };
    const Case cases[] = {
        {"CREATE TRIGGER refuse BEFORE UPDATE OF content ON chat_messages BEGIN "
         "SELECT RAISE(ABORT, 'disk I/O error'); END",
         Kind::Failed},
        {"the row is deleted while the reply streams", Kind::Completed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        script({sse(text("the answer"))});
        auto chat = f.add_chat(workspace, Access::Ask);
        auto request = f.start(chat);
        if (c.outcome == Kind::Failed) {
            f.exec(c.how);
        } else {
            f.sink.on_event([&](const json& event) {
                if (event["type"] == "chat_delta")
                    f.exec("DELETE FROM chat_messages WHERE id = ?1",
                           {request->assistant_message_id});
            });
        }
        const std::size_t finished_before = f.sink.of_type("chat_finished").size();
        ReplyOutcome outcome = run_reply(*request);
        f.sink.on_event(nullptr);
        f.exec("DROP TRIGGER IF EXISTS refuse");
        EXPECT_EQ(outcome.kind, c.outcome);
        if (c.outcome == Kind::Failed) {
            EXPECT_EQ(outcome.message, kCouldNotSaveReply);
            EXPECT_FALSE(outcome.connection_failed_before_change);
        }
        EXPECT_EQ(f.sink.of_type("chat_finished").size(), finished_before);
        EXPECT_FALSE(is_session_running(f.state(), chat.id));
        EXPECT_FALSE(f.state().live_replies.get(request->assistant_message_id));
    }
}

// Each step announces its message as written, without reading it back: the event's message is
// the stored row, for a step with tool calls, the answer after it and a reply that broke off.
TEST_F(AgentRunTest, EachFinishedMessageIsItsStoredRow) {
    f.tools->plan_ok(agent::Tool::WorkspaceRead);
    ScriptedReply look = tool_call("workspace_read", "{}");
    look.content = {"Let me look."};
    look.reasoning = {"the file ", "first 🙂"};
    look.usage = std::pair<std::uint32_t, std::uint32_t>{1200, 9};
    ScriptedReply answer = text("Found it 😀.");
    answer.usage = std::pair<std::uint32_t, std::uint32_t>{1300, 4};
    ScriptedReply broke = text("half");
    broke.finish_reason = "error";
    script({sse(look), sse(answer), sse(broke)});
    auto chat = f.add_chat(workspace, Access::Agent, Approval::Bypass);
    EXPECT_EQ(run_reply(*f.start(chat)).kind, Kind::Completed);
    EXPECT_EQ(run_reply(*f.start(chat, "again")).kind, Kind::Failed);

    const auto finished = f.sink.of_type("chat_finished");
    ASSERT_EQ(finished.size(), 3u);
    std::vector<std::string> statuses;
    for (const json& event : finished) {
        DatabaseLock lock = f.state().db.lock();
        auto row =
            storage::load_message(lock.connection(), event["message"]["id"].get<std::string>());
        ASSERT_TRUE(row && *row);
        std::string stored;
        serialize_chat_message(**row, stored);
        EXPECT_EQ(event["message"], json::parse(stored));
        statuses.push_back(event["message"]["status"]);
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"complete", "complete", "error"}));
    EXPECT_EQ(finished[0]["message"]["reasoning"], "the file first 🙂");
    EXPECT_EQ(finished[0]["message"]["prompt_tokens"], 1200);
}

// Where the model's reasoning starts, learned from its answer, is stored after the answer: the
// write does not hold back the finished message.
TEST_F(AgentRunTest, ALearnedThinkStartIsStoredAfterTheMessage) {
    script({sse(text("<think>the user greets</think>Hello."))});
    auto chat = f.add_chat(workspace, Access::Ask);
    const auto stored_starts = [&] {
        DatabaseLock lock = f.state().db.lock();
        auto starts = storage::load_think_starts(lock.connection(), "p");
        EXPECT_TRUE(starts);
        return starts.value_or(std::vector<std::pair<std::string, std::string>>{});
    };
    std::optional<std::size_t> at_finish;
    f.sink.on_event([&](const json& event) {
        if (event["type"] == "chat_finished")
            at_finish = stored_starts().size();
    });
    EXPECT_EQ(run_reply(*f.start(chat)).kind, Kind::Completed);
    f.sink.on_event(nullptr);
    EXPECT_EQ(at_finish, 0u);
    EXPECT_EQ(stored_starts(),
              (std::vector<std::pair<std::string, std::string>>{{"model", "plain"}}));
    EXPECT_EQ(messages(chat.id).back().content, "Hello.");
}

TEST_F(AgentRunTest, OutputLimitNoticeDependsOnTheRoomLeft) {
    ScriptedReply cut = tool_call("workspace_read", "{}");
    cut.finish_reason = "length";
    f.tools->plan_ok(agent::Tool::WorkspaceRead);
    script({sse(cut)});
    auto chat = f.add_chat(workspace, Access::Ask);
    auto request = f.start(chat);
    // No window known: the context is the likely cause.
    EXPECT_EQ(run_reply(*request).kind, Kind::CutOff);
    EXPECT_EQ(notices(chat.id),
              std::vector<std::string>{"The reply was cut off before it finished, most likely "
                                       "because the model ran out of context. Any tool call in it "
                                       "was not run. Send a message to carry on."});
    EXPECT_EQ(f.query<std::int64_t>("SELECT COUNT(*) FROM tool_actions"), 0);
}

struct KnownWindowTest : ServedReplyTest {
    KnownWindowTest() : ServedReplyTest(32768) {}
};

TEST_F(KnownWindowTest, OutputLimitWithRoomLeftBlamesTheServersLimit) {
    ScriptedReply cut = text("partial");
    cut.finish_reason = "length";
    script({sse(cut)});
    auto chat = f.add_chat(workspace, Access::Ask);
    auto request = f.start(chat);
    EXPECT_EQ(run_reply(*request).kind, Kind::CutOff);
    auto found = notices(chat.id);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].starts_with("The reply was cut off by the server's output limit"));
}

TEST_F(AgentRunTest, TurnOutcomes) {
    ScriptedReply broke = text("half");
    broke.finish_reason = "error";
    script({sse(broke)});
    auto chat = f.add_chat(workspace, Access::Ask);
    ReplyOutcome outcome = run_reply(*f.start(chat));
    EXPECT_EQ(outcome.kind, Kind::Failed);
    EXPECT_EQ(outcome.message, "the server reported an error: the reply broke off partway");
    EXPECT_FALSE(outcome.connection_failed_before_change);

    // Tool calls of a chat without access are an answer.
    ScriptedReply calls = tool_call("workspace_read", "{}");
    calls.content = {"Here is what I found."};
    script({sse(calls)});
    auto none = f.add_chat(workspace, Access::None);
    EXPECT_EQ(run_reply(*f.start(none)).kind, Kind::Completed);
    EXPECT_EQ(f.query<std::int64_t>("SELECT COUNT(*) FROM tool_actions"), 0);
}

// Team jobs the chat's database still holds: a delegated job's action and its row.
void add_team_job(testing::ReplyFixture& f, const std::string& chat, const std::string& message,
                  const std::string& id, std::string_view job_type, bool direct,
                  std::optional<std::string_view> decision, std::string_view changed_files) {
    f.exec(
        "INSERT INTO tool_actions (id, session_id, message_id, call_id, tool, category, "
        "summary, arguments, status, created_at) VALUES (?1, ?2, ?3, ?1, 'team_delegate', "
        "'read', 'Delegate', '{}', 'done', '2025-01-01T00:00:00.000Z')",
        {id, chat, message});
    f.exec(
        "INSERT INTO team_jobs (id, session_id, job_type, provider_id, model_id, status, "
        "created_at, direct, decision, changed_files) VALUES (?1, ?2, ?3, 'p', 'worker', "
        "'done', '2025-01-01T00:00:00.000Z', ?4, ?5, ?6)",
        {id, chat, job_type, direct, decision, changed_files});
}

TEST_F(AgentRunTest, OpenTeamJobsAreRemindedTwiceThenSettled) {
    script({sse(text("all done"))});
    auto chat = f.add_chat(workspace, Access::Ask);
    auto request = f.start(chat);
    // A direct job is open once it changed files.
    add_team_job(f, chat.id, request->assistant_message_id, "job-b", "code_task", true,
                 std::nullopt, R"(["x.rs"])");
    add_team_job(f, chat.id, request->assistant_message_id, "job-a", "mechanical_edit", false,
                 std::nullopt, "[]");
    add_team_job(f, chat.id, request->assistant_message_id, "job-c", "summarize_file", false,
                 std::nullopt, "[]");
    EXPECT_EQ(run_reply(*request).kind, Kind::Completed);
    auto bodies = chat_requests();
    ASSERT_EQ(bodies.size(), 3u);
    const std::string nudge =
        "You still have jobs job-a, job-b open. Collect them with team_wait and accept "
        "(edit_file/write_file with from_job, or team_review accept a direct job) or team_review "
        "reject them before you finish.";
    EXPECT_FALSE(mentions(bodies[0], nudge));
    EXPECT_TRUE(mentions(bodies[1], nudge));
    EXPECT_TRUE(mentions(bodies[2], nudge));
}

// A reply that ends stops the chat's jobs, and those still under way are named in its notice.
TEST_F(AgentRunTest, JobsStillUnderWayWhenTheReplyEndsAreNamed) {
    const std::vector<std::string> one{
        "The end of the reply stopped 1 worker job that was still running. Its result won't "
        "reach the leader; ask again if you still need that work."};
    const struct {
        TeamJobState job;
        bool stopped;  // by the user before the first turn; else answered past the reminders
        std::vector<std::string> notices;
    } cases[] = {
        {TeamJobRunning{}, true, one},
        {TeamJobWaiting{"Local"}, false, one},
        {TeamJobDone{"line", "text"}, true, {}},
    };
    for (const auto& c : cases) {
        auto chat = f.add_chat(workspace, Access::Ask);
        auto request = f.start(chat);
        CancellationToken job_cancel;
        f.state().team_runtime.with([&](TeamRuntimeData& runtime) {
            TeamJobEntry entry;
            entry.state = c.job;
            entry.job_id = "job-" + chat.id;
            entry.session_id = chat.id;
            entry.provider_id = "p";
            entry.model_id = "worker";
            entry.cancel = job_cancel;
            runtime.jobs.push_back(std::move(entry));
        });
        if (c.stopped) {
            request->context.cancel.cancel();
            EXPECT_EQ(run_reply(*request).kind, Kind::Cancelled);
        } else {
            script({sse(text("all done"))});
            EXPECT_EQ(run_reply(*request).kind, Kind::Completed);
        }
        EXPECT_EQ(notices(chat.id), c.notices);
        EXPECT_TRUE(job_cancel.is_cancelled());
        EXPECT_EQ(team_jobs_under_way(f.state(), chat.id), 0u);
    }
}

TEST_F(AgentRunTest, UnreviewedDirectChangesAreNamedUntilATurnSucceeds) {
    auto chat = f.add_chat(workspace, Access::Ask);
    auto first = f.start(chat);
    add_team_job(f, chat.id, first->assistant_message_id, "job-d", "code_task", true, "unreviewed",
                 R"(["src/a.rs","b.txt"])");
    unregister_run(f.state(), chat.id);
    const std::string note_line = "- job job-d (worker): src/a.rs, b.txt";

    // A failed turn leaves the jobs to the next reply.
    script({overflow("model not loaded")});
    run_reply(*f.start(chat));
    EXPECT_EQ(f.query<std::int64_t>("SELECT reported FROM team_jobs WHERE id = 'job-d'"), 0);
    script({sse(text("ok"))});
    run_reply(*f.start(chat, "again"));
    auto bodies = chat_requests();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_TRUE(bodies[0].dump().find("Workers changed these files directly") != std::string::npos);
    EXPECT_TRUE(bodies[1].dump().find(note_line) != std::string::npos);
    EXPECT_EQ(f.query<std::int64_t>("SELECT reported FROM team_jobs WHERE id = 'job-d'"), 1);
}

TEST_F(AgentRunTest, TheThinkingNoticeComesOncePerReply) {
    f.tools->plan_ok(agent::Tool::WorkspaceRead);
    const Reply refused = overflow("unknown field reasoning_effort");
    script({refused, sse(tool_call("workspace_read", "{}")), refused, sse(text("ok"))});
    auto chat = f.add_chat(workspace, Access::Ask);
    f.exec("UPDATE chat_sessions SET thinking = 'high' WHERE id = ?1", {chat.id});
    EXPECT_EQ(run_reply(*f.start(chat)).kind, Kind::Completed);
    EXPECT_EQ(chat_requests().size(), 4u);
    EXPECT_EQ(notices(chat.id),
              std::vector<std::string>{"This model's server didn't take the Thinking setting, so "
                                       "the model thinks as it would by itself."});
}

// A task whose connection failed before any change is retried by its runner; its queued message
// is mentioned only from the third attempt on.
TEST(AgentRunTask, QueuedMessageOfAFailedTaskIsMentionedFromTheThirdAttempt) {
    for (auto [attempts, noticed] : {std::pair{1, false}, std::pair{3, true}}) {
        testing::ReplyFixture f("http://127.0.0.1:9");
        std::string workspace = f.add_workspace();
        const std::string task_id = f.add_task(workspace);
        f.exec("UPDATE tasks SET attempt = ?2 WHERE id = ?1", {task_id, attempts});
        auto chat = f.add_chat(workspace, Access::Ask);
        auto request = f.start(chat, "do it", task_id);
        ASSERT_EQ(queue_into_run(f.state(), chat.id,
                                 [&](storage::Database& db) {
                                     return storage::insert_message(db.connection, chat.id,
                                                                    ChatRole::User, "also", false)
                                         .has_value();
                                 }),
                  QueueOutcome::Stored);
        ReplyOutcome outcome = run_reply(*request);
        EXPECT_EQ(outcome.kind, Kind::Failed);
        EXPECT_TRUE(outcome.connection_failed_before_change);
        DatabaseLock lock = f.state().db.lock();
        auto stored = *storage::load_session_messages(lock.connection(), chat.id);
        EXPECT_EQ(stored.back().notice, noticed) << attempts;
    }
}

}  // namespace
}  // namespace praxle::desktop
