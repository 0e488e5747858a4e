// The worker choice, the team roster and the membership check against fake model servers of both
// kinds on loopback, with the team stored in a real database file.
#include "team/worker_choice.hpp"

#include <atomic>
#include <cfloat>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/team_runtime_ops.hpp"
#include "praxle/storage/provider.hpp"
#include "praxle/test_support/fake_model_server.hpp"
#include "providers/provider_service.hpp"
#include "team/job_ops.hpp"
#include "team/tests/team_fixture.hpp"
#include "workers/team_roster.hpp"

namespace praxle::desktop {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using storage::ModelRef;
using test_support::FakeModel;
using test_support::FakeModelServer;
using test_support::Reply;
using test_support::ServerFlavor;

FakeModel chat_model(std::string id, std::optional<std::uint32_t> context = 32768,
                     std::vector<std::string> capabilities = {"completion"}) {
    FakeModel m;
    m.id = std::move(id);
    m.context_length = context;
    m.capabilities = std::move(capabilities);
    return m;
}

std::vector<std::string> ids_of(const WorkerChoice& choice) {
    std::vector<std::string> out;
    for (const WorkerCandidate& c : choice.candidates)
        out.push_back(c.worker.model_id);
    return out;
}

class WorkerChoiceTest : public testing::TeamFixture {
  protected:
    WorkerChoiceTest() { add_provider("lead", "Lead box"); }

    // A stored provider for the fake server, named after it.
    void serve(const std::string& id, const FakeModelServer& server) {
        add_provider(id, id + " box", server.base_url(),
                     server.is_ollama() ? ProviderKind::Ollama : ProviderKind::OpenAiCompatible);
    }

    void trust(const std::string& provider_id, const std::string& model_id, JobType job,
               const std::string& columns, const std::string& values) {
        exec("INSERT INTO trust_records (provider_id, model_id, job_type" +
             (columns.empty() ? "" : ", " + columns) + ") VALUES ('" + provider_id + "', '" +
             model_id + "', '" + std::string(to_word(job)) + "'" +
             (values.empty() ? "" : ", " + values) + ")");
    }

    void assign(const std::string& provider_id, const std::string& model_id,
                const std::string& jobs_json) {
        exec("INSERT INTO model_profiles (provider_id, model_id, assigned_jobs) VALUES ('" +
             provider_id + "', '" + model_id + "', '" + jobs_json +
             "') ON CONFLICT DO UPDATE SET assigned_jobs = excluded.assigned_jobs");
    }

    Expected<WorkerChoice, PickRefusal> pick(JobType job_type,
                                             std::optional<std::string> worker = std::nullopt,
                                             std::uint64_t bytes = 100) {
        return pick_worker(state(), commands.executor, leader,
                           PickJob{job_type, worker, bytes, CancellationToken()});
    }

    std::string refusal(JobType job_type, std::optional<std::string> worker = std::nullopt) {
        auto choice = pick(job_type, std::move(worker));
        EXPECT_FALSE(choice);
        if (choice)
            return "(chosen " + choice->candidates[0].worker.model_id + ")";
        EXPECT_EQ(choice.error().code, TeamFailureCode::NoEligibleWorker);
        return choice.error().message;
    }

    ModelRef leader{"lead", "boss"};
};

TEST_F(WorkerChoiceTest, JobNeedsByTypeAndSize) {
    struct Case {
        JobType job;
        std::uint64_t bytes;
        agent::JobNeeds needs;
    };
    const std::vector<Case> cases = {
        {JobType::SummarizeFile, 0, {1024, false, false}},
        {JobType::SummarizeFile, 1, {1025, false, false}},
        {JobType::SummarizeFile, 3, {1025, false, false}},
        {JobType::SummarizeFile, 4, {1026, false, false}},
        {JobType::FindUsages, 100, {8192, true, false}},
        {JobType::FindUsages, 30000, {12048, true, false}},
        {JobType::WriteDocstrings, 3, {2050, false, false}},
        {JobType::DraftCommitMessage, 9300, {4124, false, false}},
        {JobType::DraftCommitMessage, 10, {4096, false, false}},
        {JobType::ReviewDiff, 6, {2050, false, true}},
        {JobType::WriteUnitTest, 10, {8192, false, false}},
        {JobType::MechanicalEdit, 30, {2068, false, false}},
        {JobType::CodeTask, 30000, {22048, false, false}},
        // T saturates at the largest 32-bit number, and so does every sum built on it.
        {JobType::CodeTask, std::uint64_t{1} << 40, {4294967295u, false, false}},
        {JobType::SummarizeFile, 3ull * 4294967295u, {4294967295u, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(to_word(c.job)) + " " + std::to_string(c.bytes));
        EXPECT_EQ(job_needs(c.job, c.bytes), c.needs);
    }
}

TEST_F(WorkerChoiceTest, RefusalsBeforeAnyServerIsAsked) {
    EXPECT_EQ(refusal(JobType::SummarizeFile),
              "no worker can take summarize_file: the team has no workers besides the leader. Do "
              "the job yourself.");
    add_worker("lead", "boss");
    EXPECT_EQ(refusal(JobType::SummarizeFile, " Boss"),
              " Boss is not a worker on this team; leave worker out to let Praxle choose");

    add_provider("p", "Box");
    add_worker("p", "rev");
    add_worker("p", "sum");
    set_nickname("p", "rev", "Reviewer");
    set_nickname("p", "sum", "Summer");
    assign("p", "rev", R"(["review_diff"])");
    EXPECT_EQ(refusal(JobType::SummarizeFile, "reviewer"),
              "Reviewer is assigned to review_diff only. Give it a job it is assigned to, or leave "
              "worker out to let Praxle choose");
    assign("p", "sum", R"(["summarize_file"])");
    EXPECT_EQ(refusal(JobType::SummarizeFile, "REVIEWER "),
              "Reviewer is assigned to review_diff only (Summer (sum) is assigned to "
              "summarize_file). Give it a job it is assigned to, or leave worker out to let Praxle "
              "choose");
    add_worker("p", "third");
    assign("p", "third", R"(["code_task","summarize_file"])");
    // Named by its model id, the worker's refusal still names it by its nickname.
    EXPECT_EQ(refusal(JobType::SummarizeFile, "rev"),
              "Reviewer is assigned to review_diff only (Summer (sum), third are assigned to "
              "summarize_file). Give it a job it is assigned to, or leave worker out to let "
              "Praxle choose");
}

TEST_F(WorkerChoiceTest, EachServerListedOnceAndAtTheSameTime) {
    FakeModelServer openai(ServerFlavor::OpenAi);
    FakeModelServer ollama(ServerFlavor::Ollama,
                           {chat_model("h1"), chat_model("h2"), chat_model("h3")});
    serve("oa", openai);
    serve("ol", ollama);
    // Each listing answers only once the other server has been asked.
    std::atomic<bool> openai_saw_ollama{false};
    std::atomic<bool> ollama_saw_openai{false};
    openai.on("GET", "/v1/models", [&](const test_support::RecordedRequest&) {
        openai_saw_ollama = ollama.wait_for_requests("/api/tags", 1);
        return Reply::json(
            R"({"object":"list","data":[{"id":"a","object":"model","owned_by":"me"},)"
            R"({"id":"b","object":"model","owned_by":"me"}]})");
    });
    ollama.on("GET", "/api/tags", [&](const test_support::RecordedRequest&) {
        ollama_saw_openai = openai.wait_for_requests("/v1/models", 1);
        return Reply::json(
            R"({"models":[{"name":"h1","details":{"family":"llama"}},)"
            R"({"name":"h2","details":{"family":"llama"}},{"name":"h3","details":{"family":"llama"}}]})");
    });
    for (const auto& [provider, model] : std::vector<std::pair<std::string, std::string>>{
             {"oa", "a"}, {"ol", "h1"}, {"oa", "b"}, {"ol", "h2"}})
        add_worker(provider, model);

    auto choice = pick(JobType::SummarizeFile);
    ASSERT_TRUE(choice) << choice.error().message;
    EXPECT_TRUE(openai_saw_ollama);
    EXPECT_TRUE(ollama_saw_openai);
    EXPECT_EQ(openai.count("/v1/models"), 1u);
    EXPECT_EQ(ollama.count("/api/tags"), 1u);
    EXPECT_EQ(ollama.count("/api/show"), 3u);
    EXPECT_EQ(choice->candidates.size(), 4u);
    EXPECT_TRUE(choice->share_changes.empty());

    // Every choice asks again; the roster cache is not used.
    ASSERT_TRUE(pick(JobType::SummarizeFile));
    EXPECT_EQ(openai.count("/v1/models"), 2u);
    EXPECT_EQ(ollama.count("/api/tags"), 2u);
}

TEST_F(WorkerChoiceTest, NicknamesBeforeIdsAndWhyWorkersAreRejected) {
    FakeModel embedding = chat_model("emb");
    embedding.family = "nomic-bert";
    const std::vector<std::string> thinks = {"completion", "thinking"};
    FakeModelServer ollama(
        ServerFlavor::Ollama,
        {chat_model("scout", 32768, thinks), chat_model("qwen"), chat_model("twin"),
         chat_model("small", 2048), chat_model("thinker", 32768, thinks), embedding});
    serve("ol", ollama);
    for (const char* model : {"scout", "qwen", "twin", "small", "thinker", "emb", "gone"})
        add_worker("ol", model);
    set_nickname("ol", "qwen", "Scout");
    set_nickname("ol", "twin", "scout");

    // The nickname wins over the other worker's id; two workers of one nickname both go on.
    auto named = pick(JobType::SummarizeFile, "  SCOUT ");
    ASSERT_TRUE(named) << named.error().message;
    EXPECT_EQ(ids_of(*named), (std::vector<std::string>{"qwen", "twin"}));
    // The id matches once no nickname does.
    set_nickname("ol", "qwen", "Q");
    set_nickname("ol", "twin", "T");
    EXPECT_EQ(ids_of(*pick(JobType::SummarizeFile, "Scout")), (std::vector<std::string>{"scout"}));

    trust("ol", "scout", JobType::ReviewDiff, "level", "'untrusted'");
    assign("ol", "qwen", R"(["code_task"])");
    const std::string hint =
        "the job needs reasoning and the server does not report it (assign Code review to it on "
        "the Team page to use it anyway)";
    auto review = pick(JobType::ReviewDiff);
    ASSERT_TRUE(review) << review.error().message;
    EXPECT_EQ(ids_of(*review), (std::vector<std::string>{"thinker"}));

    // Without the reasoning worker, the refusal names every worker with its reason.
    add_worker("lead", "boss");
    exec("DELETE FROM team_workers WHERE model_id = 'thinker'");
    EXPECT_EQ(refusal(JobType::ReviewDiff),
              "no worker can take review_diff: scout: it is untrusted for review_diff; Q (qwen): "
              "it is assigned to code_task only; T (twin): " +
                  hint + "; small: " + hint +
                  "; emb: it is not a chat model; gone: its server no longer lists it. Do the job "
                  "yourself.");
    // Assigned the job, a worker passes without reported reasoning.
    assign("ol", "twin", R"(["review_diff"])");
    auto assigned = pick(JobType::ReviewDiff);
    ASSERT_TRUE(assigned) << assigned.error().message;
    EXPECT_EQ(ids_of(*assigned), (std::vector<std::string>{"twin"}));
    EXPECT_TRUE(assigned->candidates[0].assigned);

    // Too small a context, and the tool test for a job that needs tools.
    EXPECT_EQ(refusal(JobType::FindUsages, "small"),
              "no worker can take find_usages: small: the job needs tools and it has not passed "
              "the tool test. Do the job yourself.");
    {
        DatabaseLock lock = state().db.lock();
        ASSERT_TRUE(storage::save_model_check(lock.connection(), "ol", "small", true, "fine"));
    }
    EXPECT_EQ(refusal(JobType::FindUsages, "small"),
              "no worker can take find_usages: small: the job needs about 8192 tokens of context "
              "and it has 2048. Do the job yourself.");
}

TEST_F(WorkerChoiceTest, SilentServerRejectsItsWorkersOnly) {
    FakeModelServer quiet(ServerFlavor::OpenAi, {chat_model("q1"), chat_model("q2")});
    FakeModelServer ollama(ServerFlavor::Ollama, {chat_model("h")});
    serve("quiet", quiet);
    serve("ol", ollama);
    add_worker("quiet", "q1");
    add_worker("quiet", "q2");
    add_worker("ol", "h");
    providers::ProviderLimits limits;
    limits.server_models_deadline = milliseconds(300);
    state().provider_client = providers::ProviderClient(limits);
    quiet.script("GET", "/v1/models", {Reply::silent()});

    auto choice = pick(JobType::SummarizeFile);
    ASSERT_TRUE(choice) << choice.error().message;
    EXPECT_EQ(ids_of(*choice), (std::vector<std::string>{"h"}));
    EXPECT_EQ(quiet.count("/v1/models"), 1u);

    exec("DELETE FROM team_workers WHERE model_id = 'h'");
    EXPECT_EQ(refusal(JobType::SummarizeFile),
              "no worker can take summarize_file: q1: its server did not answer in time; q2: its "
              "server did not answer in time. Do the job yourself.");
}

TEST_F(WorkerChoiceTest, OrderOfPreference) {
    FakeModelServer main(ServerFlavor::OpenAi,
                         {chat_model("a"), chat_model("b"), chat_model("c"), chat_model("d"),
                          chat_model("e"), chat_model("f"), chat_model("g")});
    FakeModelServer marked(ServerFlavor::Ollama, {chat_model("h")});
    serve("main", main);
    serve("marked", marked);
    add_worker("marked", "h");
    for (const char* model : {"a", "g", "f", "e", "d", "c", "b"})
        add_worker("main", model);
    const JobType job = JobType::SummarizeFile;
    assign("main", "b", R"(["summarize_file"])");
    trust("main", "c", job, "level", "'autonomous'");
    trust("main", "d", job, "level", "'trusted'");
    trust("main", "e", job, "total_latency_ms, timed_runs", "100, 1");
    trust("main", "g", job, "invalid, total_latency_ms, timed_runs", "1, 1, 1");
    // f has no record: probation, no rejections, no latency (last among equals).
    state().team_runtime.with([&](TeamRuntimeData& runtime) {
        mark_server(runtime, "marked", state().clock.now() - seconds(299));
        TeamJobEntry busy;
        busy.job_id = "busy";
        busy.provider_id = "main";
        busy.model_id = "a";
        busy.state = TeamJobRunning{};
        runtime.jobs.push_back(busy);
        // A finished job does not count against its worker.
        busy.job_id = "done";
        busy.model_id = "b";
        busy.state = TeamJobDone{};
        runtime.jobs.push_back(busy);
    });
    auto choice = pick(job);
    ASSERT_TRUE(choice) << choice.error().message;
    EXPECT_EQ(ids_of(*choice), (std::vector<std::string>{"b", "c", "d", "e", "f", "g", "a", "h"}));

    // With every server marked the whole list is the pool and the choice still goes ahead.
    exec("DELETE FROM team_workers WHERE provider_id = 'main'");
    auto only_marked = pick(job);
    ASSERT_TRUE(only_marked);
    EXPECT_EQ(ids_of(*only_marked), (std::vector<std::string>{"h"}));
}

TEST_F(WorkerChoiceTest, SharesRotateTheChoice) {
    FakeModelServer server(ServerFlavor::OpenAi,
                           {chat_model("a"), chat_model("b"), chat_model("c")});
    serve("s", server);
    add_worker("s", "a");
    add_worker("s", "b");
    const JobType job = JobType::ReviewDiff;
    assign("s", "a", R"(["review_diff"])");
    assign("s", "b", R"(["review_diff"])");
    trust("s", "a", job, "share", "50");
    trust("s", "b", job, "share", "50");
    const std::string key_a = share_key({"s", "a"}, job);
    const std::string key_b = share_key({"s", "b"}, job);
    EXPECT_EQ(key_a, std::string("s\0a\0review_diff", 15));

    using Changes = std::vector<std::pair<std::string, double>>;
    auto first = pick(job);
    ASSERT_TRUE(first);
    EXPECT_EQ(ids_of(*first), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(first->share_changes, (Changes{{key_a, -0.5}, {key_b, 0.5}}));
    auto second = pick(job);
    EXPECT_EQ(ids_of(*second), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(second->share_changes, (Changes{{key_a, 0.5}, {key_b, -0.5}}));
    EXPECT_EQ(ids_of(*pick(job)), (std::vector<std::string>{"a", "b"}));

    // One worker of share 10 takes every job, and its credit comes back where it was.
    exec("DELETE FROM team_workers");
    add_worker("s", "c");
    assign("s", "c", R"(["review_diff"])");
    trust("s", "c", job, "share", "10");
    for (int i = 0; i < 3; ++i) {
        auto alone = pick(job);
        ASSERT_TRUE(alone);
        EXPECT_EQ(ids_of(*alone), (std::vector<std::string>{"c"}));
        EXPECT_TRUE(alone->share_changes.empty());
    }
}

TEST(ShareChoice, WholeCreditAndTieAreExact) {
    const std::vector<SharePoolEntry> pool = {{"A", 50}, {"B", 50}};
    struct Case {
        double a, b;
        std::size_t chosen;
        double a_after, b_after;
    };
    const std::vector<Case> cases = {
        // 1 - 2^-52 is a whole credit; one step less is not.
        {0.5 - DBL_EPSILON, 0.0, 0, -DBL_EPSILON, 0.0},
        {0.5 - 2 * DBL_EPSILON, 0.5 - DBL_EPSILON, 1, 1.0 - 2 * DBL_EPSILON, -DBL_EPSILON},
        // B must lead by more than 2^-52 to win the second walk.
        {-0.25, -0.25 + DBL_EPSILON, 0, 0.25 - 1.0, 0.25 + DBL_EPSILON},
        {-0.25, -0.25 + 2 * DBL_EPSILON, 1, 0.25, 0.25 + 2 * DBL_EPSILON - 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b));
        ShareCreditMap credits{{"A", c.a}, {"B", c.b}};
        EXPECT_EQ(choose_by_share(credits, pool), c.chosen);
        EXPECT_EQ(credits["A"], c.a_after);
        EXPECT_EQ(credits["B"], c.b_after);
    }
    // A full share is chosen at once, leaving its own credit; those before it stay raised.
    ShareCreditMap credits;
    const std::vector<SharePoolEntry> mixed = {{"A", 30}, {"B", 100}};
    EXPECT_EQ(choose_by_share(credits, mixed), 1u);
    EXPECT_EQ(credits, (ShareCreditMap{{"A", 0.3}}));
    const std::vector<double> before = {0.0, 0.0};
    EXPECT_EQ(collect_share_changes(credits, mixed, before),
              (std::vector<std::pair<std::string, double>>{{"A", 0.3}}));
}

TEST_F(WorkerChoiceTest, StillOnTeam) {
    add_provider("p", "Box");
    add_worker("p", "a");
    add_worker("p", "b");
    exec("INSERT INTO team_leader (id, provider_id, model_id) VALUES (1, 'p', 'lead')");
    auto check = still_on_team(state(), JobType::SummarizeFile);
    EXPECT_TRUE(check({"p", "a"}));
    EXPECT_TRUE(check({"p", "b"}));
    EXPECT_FALSE(check({"p", "lead"}));
    EXPECT_FALSE(check({"p", "stranger"}));

    ASSERT_TRUE(
        call("set_team_worker", {{"providerId", "p"}, {"modelId", "a"}, {"available", false}}).ok);
    EXPECT_FALSE(check({"p", "a"}));
    // A worker made leader (even while it still stands among the workers).
    exec("UPDATE team_leader SET model_id = 'b'");
    EXPECT_FALSE(check({"p", "b"}));
    exec("UPDATE team_leader SET model_id = 'lead'");
    assign("p", "b", R"(["code_task"])");
    EXPECT_FALSE(check({"p", "b"}));
    EXPECT_EQ(worker_unfit_reason(setup(), {"p", "a"}, JobType::SummarizeFile),
              "a is no longer a worker on this team");
    EXPECT_EQ(worker_unfit_reason(setup(), {"p", "b"}, JobType::SummarizeFile),
              "b is assigned to code_task only");
    // An unreadable setup lets everyone go on.
    exec("DROP TABLE team_workers");
    EXPECT_TRUE(check({"p", "stranger"}));
}

TEST_F(WorkerChoiceTest, StopEndsTheWaitForAServerThatNeverAnswers) {
    FakeModelServer quick(ServerFlavor::OpenAi, {chat_model("a1")});
    FakeModelServer silent(ServerFlavor::OpenAi, {chat_model("z1")});
    serve("a", quick);
    serve("z", silent);
    add_worker("a", "a1");
    add_worker("z", "z1");
    silent.script("GET", "/v1/models", {Reply::silent()});
    // Only Stop can end the wait: the listing's own limit is far away.
    providers::ProviderLimits limits;
    limits.server_models_deadline = std::chrono::hours(1);
    state().provider_client = providers::ProviderClient(limits);
    const std::vector<ModelRef> workers = {{"a", "a1"}, {"z", "z1"}};

    struct Case {
        const char* name;
        std::function<void(const CancellationToken&)> call;
    };
    const std::vector<Case> cases = {
        {"the team roster",
         [&](const CancellationToken& cancel) {
             TeamRoster roster = load_team_roster(state(), commands.executor, workers, cancel);
             EXPECT_EQ(roster.at("a")->at(0).id, "a1");
             EXPECT_FALSE(roster.at("z"));
         }},
        {"the worker choice",
         [&](const CancellationToken& cancel) {
             auto choice = pick_worker(state(), commands.executor, leader,
                                       PickJob{JobType::SummarizeFile, std::nullopt, 100, cancel});
             ASSERT_FALSE(choice);
             EXPECT_EQ(choice.error(), (PickRefusal{TeamFailureCode::Cancelled, "stopped"}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forget_server_models(state(), "a");
        forget_server_models(state(), "z");
        const std::size_t asked = silent.count("/v1/models");
        CancellationToken cancel;
        auto done = std::async(std::launch::async, [&] { c.call(cancel); });
        ASSERT_TRUE(silent.wait_for_requests("/v1/models", asked + 1, seconds(60)))
            << "the silent server was never asked for its models";
        cancel.cancel();
        ASSERT_EQ(done.wait_for(seconds(60)), std::future_status::ready)
            << "Stop did not end the wait for the silent server's listing";
        done.get();
    }
}

TEST_F(WorkerChoiceTest, DescribingWorkersAndTheirFailures) {
    add_provider("p", "Box");
    set_nickname("p", "m", "Scout");
    EXPECT_EQ(describe_worker(state(), "p", "m"), (WorkerDescription{"Scout (m) on Box", "Box"}));
    EXPECT_EQ(describe_worker(state(), "p", "other"), (WorkerDescription{"other on Box", "Box"}));
    exec("DELETE FROM providers WHERE id = 'p'");
    EXPECT_EQ(describe_worker(state(), "p", "m"),
              (WorkerDescription{"m on a removed server", "a removed server"}));

    EXPECT_EQ(files_busy_failure({agent::FilesBusy::Running, "src/a.js", "j1"}),
              (TeamToolFailure{"src/a.js belongs to job j1; wait for it with team_wait or reject "
                               "it first",
                               TeamFailureCode::FilesBusy, false}));
    EXPECT_EQ(storage_failure(storage::StorageError::refused("no")),
              (TeamToolFailure{"no", TeamFailureCode::Failed, false}));
    EXPECT_EQ(worker_tool_context(state(), "nope").error(),
              (CommandError{ErrorCode::NotFound, "workspace not found"}));
}

}  // namespace
}  // namespace praxle::desktop
