// Delegated jobs end to end against fake model servers on loopback: delegation with its rows,
// the run and its moves, the worker request's limits, and the leader's collection.
#include "team/team_run.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "praxle/test_support/wait.hpp"
#include "team/tests/team_run_fixture.hpp"
#include "team/worker_request.hpp"

namespace praxle::desktop {
namespace {

using std::chrono::milliseconds;
using test_support::FakeModel;
using test_support::FakeModelServer;
using test_support::RecordedRequest;
using test_support::Reply;
using test_support::ScriptedReply;
using test_support::ScriptedToolCall;
using test_support::ServerFlavor;
using testing::TeamRunFixture;

FakeModel chat_model(std::string id) {
    FakeModel model;
    model.id = std::move(id);
    model.context_length = 32768;
    return model;
}

ScriptedReply answer(std::string text) {
    ScriptedReply reply;
    reply.content = {std::move(text)};
    return reply;
}

class TeamRunTest : public TeamRunFixture {
  protected:
    TeamRunTest() {
        add_worker_provider("w1", w1, "m1");
        w1.set_reply(answer(R"({"summary":"the file parses the menu"})"));
    }

    agent::JobSpec summary_spec() {
        agent::JobSpec spec;
        spec.job_type = JobType::SummarizeFile;
        spec.instructions = "Summarize src/menu.js";
        return spec;
    }

    // Collects the job once it has finished.
    std::optional<CollectedJob> collect(const std::string& job_id) {
        std::optional<CollectedJob> job;
        EXPECT_TRUE(test_support::wait_until(
            "job " + job_id + " to finish",
            [&] {
                auto collected =
                    mark_jobs_collected(state(), chat.id, std::vector<std::string>{job_id});
                if (!collected.empty())
                    job = collected.front();
                return job.has_value();
            },
            [&] { return describe_entry(job_id); }));
        return job;
    }

    WorkerRequest request_for(FakeModelServer& server, std::string provider,
                              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        (void)server;
        WorkerRequest request;
        request.provider_id = std::move(provider);
        request.model_id = "m1";
        request.title = "m1 on w1 box";
        request.workspace_id = workspace;
        request.prompt = {"system text", "user text"};
        request.time_limit = limit;
        return request;
    }

    FakeModelServer w1{ServerFlavor::Vllm, {chat_model("m1")}};
};

TEST_F(TeamRunTest, ADelegatedJobRunsToAResultTheLeaderCollectsOnce) {
    const std::string job_id = add_action();
    auto started = delegate_team_job(f.app, state(), leader_reply(), job_id, summary_spec());
    ASSERT_TRUE(started) << started.error().text;
    EXPECT_EQ(*started, job_id);

    auto collected = collect(job_id);
    ASSERT_TRUE(collected);
    const auto& done = std::get<TeamJobDone>(collected->outcome);
    EXPECT_TRUE(done.result.starts_with("m1 on w1 box · ")) << done.result;
    EXPECT_TRUE(done.result.ends_with(" s · 5 words")) << done.result;
    EXPECT_TRUE(done.model_result.starts_with("Job " + job_id +
                                              " (summarize_file) done by m1 on w1 box in "))
        << done.model_result;
    EXPECT_TRUE(mark_jobs_collected(state(), chat.id, std::nullopt).empty());

    auto row = job_row(job_id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "done");
    EXPECT_TRUE(row->collected);
    EXPECT_EQ(row->result,
              std::optional<std::string>(R"({"summary":"the file parses the menu","symbols":[]})"));
    EXPECT_EQ(f.query<std::string>(
                  "SELECT title || '|' || access || '|' || priority || '|' || attempt || '|' || "
                  "status || '|' || job_type || '|' || parent_session_id FROM tasks WHERE id = ?1",
                  {*row->task_id}),
              "summarize_file for the leader|ask|50|1|completed|summarize_file|" + chat.id);
    EXPECT_EQ(
        f.query<std::string>("SELECT note FROM task_events WHERE task_id = ?1 ORDER BY id LIMIT 1",
                             {*row->task_id}),
        "delegated by the leader");
    EXPECT_EQ(f.query<std::string>("SELECT provenance FROM tool_actions WHERE id = ?1", {job_id}),
              R"({"job_id":")" + job_id +
                  R"(","job_type":"summarize_file","provider_id":"w1","model_id":"m1"})");
    // The run's slot was given back.
    EXPECT_TRUE(state().runs.snapshot().empty());
    EXPECT_EQ(f.query<std::int64_t>("SELECT runs FROM trust_records WHERE model_id = 'm1'"), 1);
}

TEST_F(TeamRunTest, ARefusedDelegationLeavesNothingBehind) {
    // The first job holds the file.
    JobRunInput holder = add_job(JobType::WriteUnitTest, "w1", "m1", {"tests/menu_test.js"});
    agent::JobSpec spec;
    spec.job_type = JobType::WriteUnitTest;
    spec.instructions = "Write a test";
    spec.owned_files = {"tests/menu_test.js"};
    const std::string job_id = add_action();
    auto refused = delegate_team_job(f.app, state(), leader_reply(), job_id, spec);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              (TeamToolFailure{"tests/menu_test.js belongs to job " + holder.job_id +
                                   "; wait for it with team_wait or reject it first",
                               TeamFailureCode::FilesBusy}));
    EXPECT_FALSE(job_row(job_id));
    EXPECT_FALSE(entry_state(job_id));
    state().share_credits.with([](ShareCreditMap& credits) {
        for (const auto& [key, credit] : credits)
            EXPECT_EQ(credit, 0.0) << key;
    });

    // The same id twice.
    auto again = delegate_team_job(f.app, state(), leader_reply(), holder.job_id, summary_spec());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "job " + holder.job_id + " is already on the board");
}

TEST_F(TeamRunTest, AReplyCancelledDuringTheChoiceLeavesNothing) {
    // The worker's server holds its model list until the reply has given up.
    // The abandoned choice goes on after the test's end, so the handler owns what it uses.
    auto gate = w1.gate();
    w1.on("GET", "/v1/models", [gate](const RecordedRequest&) {
        Reply reply = Reply::json(R"({"object":"list","data":[{"id":"m1","object":"model"}]})");
        reply.hold(gate);
        return reply;
    });
    CancellationToken cancel;
    std::thread stop([&] {
        (void)w1.wait_for_requests("/v1/models", 1);
        cancel.cancel();
    });
    const std::string job_id = add_action();
    auto started = delegate_team_job(f.app, state(), leader_reply(cancel), job_id, summary_spec());
    stop.join();
    gate->open();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), (TeamToolFailure{"stopped", TeamFailureCode::Cancelled}));
    EXPECT_FALSE(job_row(job_id));
    EXPECT_FALSE(entry_state(job_id));
    EXPECT_EQ(f.query<std::int64_t>("SELECT COUNT(*) FROM tasks"), 0);
}

TEST_F(TeamRunTest, AMoveRewritesTheJobAndItsWorker) {
    FakeModelServer w2{ServerFlavor::Vllm, {chat_model("m2")}};
    add_worker_provider("w2", w2, "m2");
    w2.set_reply(answer(R"({"summary":"moved and done"})"));
    ASSERT_TRUE(register_run(state(), "other-chat", testing::provider_run("w1")));

    JobRunInput input = add_job(JobType::SummarizeFile, "w1", "m1");
    WorkerCandidate other;
    other.worker = {"w2", "m2"};
    input.candidates = {other};
    input.spec = summary_spec();
    input.prompt = agent::build_worker_prompt(input.spec);
    const std::string job_id = input.job_id;
    const std::string task_id = input.task.id;
    f.sink.clear();
    spawn_team_run(f.app, std::move(input));

    auto collected = collect(job_id);
    ASSERT_TRUE(collected);
    EXPECT_TRUE(std::get<TeamJobDone>(collected->outcome).result.starts_with("m2 on w2 box · "));
    EXPECT_EQ(job_row(job_id)->provider_id, "w2");
    EXPECT_EQ(job_row(job_id)->model_id, "m2");
    EXPECT_EQ(f.query<std::string>("SELECT provider_id || '/' || model_id FROM tasks WHERE id = ?1",
                                   {task_id}),
              "w2/m2");
    EXPECT_NE(f.query<std::string>("SELECT provenance FROM tool_actions WHERE id = ?1", {job_id})
                  .find(R"("model_id":"m2")"),
              std::string::npos);
    EXPECT_FALSE(f.sink.of_type("task_updated").empty());
    EXPECT_FALSE(f.sink.of_type("tool_action_updated").empty());
    EXPECT_EQ(w1.count("/v1/chat/completions"), 0U);
    (void)unregister_run(state(), "other-chat");
}

TEST_F(TeamRunTest, ARunThatEndsAbnormallyStillFreesItsSlotAndLocks) {
    f.tools->plans["workspace_read"] =
        [](std::string_view, Access, Approval) -> Expected<agent::PlannedAction, agent::ToolError> {
        throw std::runtime_error("planner broke");
    };
    ScriptedReply call;
    call.tool_calls = {ScriptedToolCall{"c1", "workspace_read", {R"({"path":"a.txt"})"}}};
    call.finish_reason = "tool_calls";
    w1.set_reply(call);
    JobRunInput input = add_job(JobType::WriteUnitTest, "w1", "m1", {"tests/menu_test.js"});
    input.worker.use_tools = true;
    input.prompt = {"system", "user"};
    const std::string job_id = input.job_id;
    spawn_team_run(f.app, std::move(input));

    auto collected = collect(job_id);
    ASSERT_TRUE(collected);
    EXPECT_EQ(std::get<TeamJobFailed>(collected->outcome).failure,
              (TeamToolFailure{"the job's run stopped unexpectedly", TeamFailureCode::Failed}));
    EXPECT_EQ(job_row(job_id)->status, "failed");
    EXPECT_TRUE(state().runs.snapshot().empty());
    state().team_runtime.with(
        [&](TeamRuntimeData& runtime) { EXPECT_FALSE(runtime.lock_owners.contains(job_id)); });
}

TEST_F(TeamRunTest, CollectionHandsEachFinishedJobToOneCollector) {
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) {
        JobRunInput input = add_job(JobType::SummarizeFile, "w1", "m1");
        state().team_runtime.with([&](TeamRuntimeData& runtime) {
            set_job_state(runtime, input.job_id, TeamJobDone{"r", "m"}, "t");
        });
        ids.push_back(input.job_id);
    }
    // A job still waiting, and another chat's finished job.
    JobRunInput waiting = add_job(JobType::SummarizeFile, "w1", "m1");
    state().team_runtime.with([&](TeamRuntimeData& runtime) {
        TeamJobEntry foreign;
        foreign.state = TeamJobDone{"r", "m"};
        foreign.job_id = "foreign";
        foreign.session_id = "another chat";
        runtime.jobs.push_back(foreign);
    });
    EXPECT_TRUE(mark_jobs_collected(state(), chat.id, std::vector<std::string>{}).empty());
    EXPECT_TRUE(mark_jobs_collected(state(), chat.id, std::vector<std::string>{"foreign"}).empty());

    std::vector<CollectedJob> first, second;
    std::thread a([&] { first = mark_jobs_collected(state(), chat.id, std::nullopt); });
    std::thread b([&] { second = mark_jobs_collected(state(), chat.id, std::nullopt); });
    a.join();
    b.join();
    std::vector<std::string> got;
    for (const auto* list : {&first, &second})
        for (const CollectedJob& job : *list)
            got.push_back(job.job_id);
    std::ranges::sort(got);
    std::vector<std::string> want = ids;
    std::ranges::sort(want);
    EXPECT_EQ(got, want);
    // Each collector's jobs come in the order they entered the runtime.
    for (const auto* list : {&first, &second})
        for (std::size_t i = 1; i < list->size(); ++i)
            EXPECT_LT(std::ranges::find(ids, (*list)[i - 1].job_id),
                      std::ranges::find(ids, (*list)[i].job_id));
    EXPECT_EQ(f.query<std::int64_t>("SELECT COUNT(*) FROM team_jobs WHERE collected = 1"), 6);
    EXPECT_TRUE(entry_state(waiting.job_id));
    EXPECT_TRUE(entry_state("foreign"));
}

// ---- The worker request ----

TEST_F(TeamRunTest, ARefusedJsonRequestIsRepeatedOnceWithoutIt) {
    int calls = 0;
    w1.on("POST", "/v1/chat/completions", [&](const RecordedRequest&) {
        if (++calls == 1)
            return Reply::json(R"({"error":{"message":"response_format is not supported"}})", 422);
        return Reply::pieces(test_support::openai_sse(answer("{}")));
    });
    WorkerRequest request = request_for(w1, "w1");
    auto outcome = run_worker_request(f.app, state(), request);
    ASSERT_TRUE(outcome) << outcome.error().text;
    auto sent = w1.requests_to("/v1/chat/completions");
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_TRUE(sent[0].json().contains("response_format"));
    EXPECT_FALSE(sent[1].json().contains("response_format"));

    // A second refusal fails the job with the server's text.
    calls = 0;
    w1.on("POST", "/v1/chat/completions", [&](const RecordedRequest&) {
        return Reply::json(R"({"error":{"message":"no"}})", 422);
    });
    auto refused = run_worker_request(f.app, state(), request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, TeamFailureCode::Failed);
}

TEST_F(TeamRunTest, AWorkerThatKeepsCallingToolsRunsOutOfRounds) {
    f.tools->plan_ok(agent::Tool::WorkspaceRead);
    ScriptedReply call;
    call.tool_calls = {ScriptedToolCall{"c1", "workspace_read", {R"({"path":"a.txt"})"}}};
    call.finish_reason = "tool_calls";
    w1.set_reply(call);
    WorkerRequest request = request_for(w1, "w1");
    request.use_tools = true;
    auto outcome = run_worker_request(f.app, state(), request);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), (TeamToolFailure{"the worker did not answer within 6 tool rounds",
                                                TeamFailureCode::BudgetExceeded}));
    auto sent = w1.requests_to("/v1/chat/completions");
    ASSERT_EQ(sent.size(), 7U);
    EXPECT_TRUE(sent[5].json().contains("tools"));
    EXPECT_FALSE(sent[6].json().contains("tools"));
    // Each call's result went back to the worker.
    EXPECT_NE(sent[1].body.find("output of"), std::string::npos);
}

TEST_F(TeamRunTest, OnlyTheReadToolsRunForAWorker) {
    ScriptedReply call;
    call.tool_calls = {ScriptedToolCall{"c1", "run_command", {R"({"program":"ls"})"}}};
    call.finish_reason = "tool_calls";
    int calls = 0;
    w1.set_reply_handler([&](const RecordedRequest&) {
        return ++calls == 1 ? call : answer(R"({"summary":"done"})");
    });
    WorkerRequest request = request_for(w1, "w1");
    request.use_tools = true;
    auto outcome = run_worker_request(f.app, state(), request);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, R"({"summary":"done"})");
    auto sent = w1.requests_to("/v1/chat/completions");
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_NE(sent[1].body.find("Error (not_allowed): workers can only use workspace_list, "
                                "workspace_read and workspace_search, not run_command"),
              std::string::npos);
}

TEST_F(TeamRunTest, AnAnswerOverTheSizeLimitStopsTheJob) {
    struct Case {
        std::size_t bytes;
        bool accepted;
    };
    for (const Case& c : {Case{65536, true}, Case{65537, false}}) {
        SCOPED_TRACE(c.bytes);
        w1.set_reply(answer(std::string(c.bytes, 'a')));
        WorkerRequest request = request_for(w1, "w1");
        auto outcome = run_worker_request(f.app, state(), request);
        EXPECT_EQ(outcome.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(outcome.error(), (TeamToolFailure{"the worker's answer was too long",
                                                        TeamFailureCode::BudgetExceeded}));
        }
    }
}

TEST_F(TeamRunTest, TheTimeLimitIsOverranOnlyWhenTheServerSaidSomething) {
    struct Case {
        const char* name;
        bool says_something;
        TeamFailureCode code;
        bool overran;
    };
    const std::vector<Case> cases = {
        {"silent", false, TeamFailureCode::ServerSilent, false},
        {"went quiet after reasoning", true, TeamFailureCode::BudgetExceeded, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w1.on("POST", "/v1/chat/completions", [&](const RecordedRequest&) {
            if (!c.says_something)
                return Reply::silent();
            ScriptedReply thinking;
            thinking.reasoning = {"let me think"};
            thinking.finish_reason = "";
            thinking.end_marker = false;
            Reply reply = Reply::pieces(test_support::openai_sse(thinking));
            reply.hang();
            return reply;
        });
        std::atomic<bool> received{false};
        WorkerRequest request = request_for(w1, "w1", milliseconds(400));
        request.received = &received;
        auto outcome = run_worker_request(f.app, state(), request);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().code, c.code);
        EXPECT_EQ(outcome.error().overran, c.overran);
        EXPECT_EQ(received.load(), c.says_something);
    }
}

TEST(WorkerRequestTexts, TheTimeLimitIsWrittenInMinutesOrSeconds) {
    using std::chrono::seconds;
    EXPECT_EQ(describe_time_limit(seconds(60)), "1 minute");
    EXPECT_EQ(describe_time_limit(seconds(90)), "90 seconds");
    EXPECT_EQ(describe_time_limit(seconds(120)), "2 minutes");
    EXPECT_EQ(answer_failure("m on Box", {agent::AnswerError::Kind::Declined, "too big"}),
              (TeamToolFailure{"m on Box declined: too big", TeamFailureCode::WorkerDeclined}));
    EXPECT_EQ(
        answer_failure("m on Box", {agent::AnswerError::Kind::Invalid, "no summary"}),
        (TeamToolFailure{"m on Box answered, but no summary", TeamFailureCode::InvalidResult}));
}

}  // namespace
}  // namespace praxle::desktop
