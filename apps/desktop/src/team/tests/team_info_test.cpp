// The team information commands through the dispatcher on a real database file: a job's stored
// result and state, what each team member is doing, and which job types workers cannot take
// (against a fake Ollama on loopback).
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/run_registry.hpp"
#include "praxle/storage/provider.hpp"
#include "praxle/test_support/fake_model_server.hpp"
#include "team/team_info.hpp"
#include "team/tests/team_job_fixture.hpp"

namespace praxle::desktop {
namespace {

using testing::Json;

class TeamInfo : public testing::TeamJobFixture {
  protected:
    // The compact answer text of a successful call.
    std::string answer(const std::string& name, const Json& args = Json::object()) {
        testing::Answer result = commands.call(name, args.dump());
        EXPECT_TRUE(result.ok) << name << ": " << result.json;
        return result.json;
    }
};

TEST_F(TeamInfo, JobResultIsTheStoredTextAsAJsonString) {
    add_job("j", "write_unit_test");
    exec(R"(UPDATE team_jobs SET result = '{"path":"t.js","content":"a\"b"}' WHERE id = 'j')");
    EXPECT_EQ(answer("team_job_result", {{"jobId", "j"}}),
              R"("{\"path\":\"t.js\",\"content\":\"a\\\"b\"}")");
    add_job("running", "summarize_file", "running");
    for (const char* id : {"running", "", "nope"})
        EXPECT_EQ(answer("team_job_result", {{"jobId", id}}), "null") << id;
    EXPECT_EQ(failure("team_job_result", Json::object()),
              "invalid args `jobId` for command `team_job_result`: command team_job_result missing "
              "required key jobId");
}

TEST_F(TeamInfo, JobInfoAndWhatMayBeSentBack) {
    add_job("run", "summarize_file", "running");
    add_entry("run", TeamJobWaiting{"Big box"});
    EXPECT_EQ(answer("team_job_info", {{"jobId", "run"}}),
              R"({"status":"running","tries":1,"decision":null,"owned_files":[],)"
              R"("waiting_for":"Big box","failed_tests":false,"reworkable":false,"direct":false,)"
              R"("direct_note":null,"changed_files":[],"overran":false})");

    add_job("code", "code_task");
    exec(
        "UPDATE team_jobs SET tries = 2, decision = 'accepted', owned_files = '[\"a.js\"]', "
        "failed_tests = 1, direct_note = 'not direct', overran = 1 WHERE id = 'code'");
    add_entry("code", TeamJobRunning{});
    EXPECT_EQ(answer("team_job_info", {{"jobId", "code"}}),
              R"({"status":"done","tries":2,"decision":"accepted","owned_files":["a.js"],)"
              R"("waiting_for":null,"failed_tests":true,"reworkable":true,"direct":false,)"
              R"("direct_note":"not direct","changed_files":[],"overran":true})");

    // reworkable: the kind of job only, never its state.
    const struct {
        const char* type;
        bool direct;
        bool reworkable;
    } cases[] = {
        {"summarize_file", false, false},  {"review_diff", false, false},
        {"write_docstrings", false, true}, {"mechanical_edit", false, true},
        {"write_unit_test", false, true},  {"code_task", true, false},
    };
    for (const auto& c : cases) {
        const std::string id = std::string(c.type) + (c.direct ? "-direct" : "");
        add_job(id, c.type, "failed");
        exec(
            "UPDATE team_jobs SET direct = ?2, changed_files = ?3, decision = 'rejected' "
            "WHERE id = ?1",
            {id, static_cast<long long>(c.direct), c.direct ? "[\"a.js\"]" : "[]"});
        Json info = ok("team_job_info", {{"jobId", id}});
        EXPECT_EQ(info["reworkable"], c.reworkable) << id;
        EXPECT_EQ(info["direct"], c.direct) << id;
    }
    EXPECT_EQ(answer("team_job_info", {{"jobId", ""}}), "null");
}

TEST_F(TeamInfo, ActivityOfEachMember) {
    EXPECT_EQ(answer("team_activity", {{"workspaceId", workspace}}), "[]");

    set_team({"w1", "w2", "w3", "model"});
    // w1 runs a job elsewhere; w2 waits here and runs elsewhere; w3's job is finished.
    add_entry("e1", TeamJobRunning{}, std::nullopt, JobType::FindUsages, "w1", "w-else");
    add_entry("e2", TeamJobRunning{}, std::nullopt, JobType::CodeTask, "w2", "w-else");
    add_entry("h2", TeamJobWaiting{"Local"}, std::nullopt, JobType::SummarizeFile, "w2");
    add_entry("f3", TeamJobDone{}, std::nullopt, JobType::SummarizeFile, "w3");
    const std::string idle_leader =
        R"({"provider_id":"p","model_id":"model","state":"idle","job_type":null,"job_id":null,)"
        R"("since":null,"elsewhere":false})";
    const std::string workers =
        R"({"provider_id":"p","model_id":"w1","state":"running","job_type":"find_usages",)"
        R"("job_id":"e1","since":"2025-01-01T00:00:01.000Z","elsewhere":true},)"
        R"({"provider_id":"p","model_id":"w2","state":"waiting","job_type":"summarize_file",)"
        R"("job_id":"h2","since":"2025-01-01T00:00:01.000Z","elsewhere":false},)"
        R"({"provider_id":"p","model_id":"w3","state":"idle","job_type":null,"job_id":null,)"
        R"("since":null,"elsewhere":false})";
    EXPECT_EQ(answer("team_activity", {{"workspaceId", workspace}}),
              "[" + idle_leader + "," + workers + "]");

    // The leader's replies here: two chats on its model, and one chat on another model that
    // does not count.
    storage::ChatSession later = add_chat(workspace, Access::Agent);
    storage::ChatSession other = add_chat(workspace, Access::Agent);
    exec("UPDATE chat_sessions SET model_id = 'someone' WHERE id = ?1", {other.id});
    RunInput input{"p", workspace, std::nullopt, false, false};
    ASSERT_TRUE(register_run(state(), other.id, input));
    commands.clock().advance(std::chrono::seconds(5));
    const std::string first_start = now_rfc3339(state().clock);
    ASSERT_TRUE(register_run(state(), leader.id, input));
    commands.clock().advance(std::chrono::seconds(5));
    ASSERT_TRUE(register_run(state(), later.id, input));
    // A reply outside any workspace is passed over.
    storage::ChatSession loose = add_chat(std::nullopt, Access::Agent);
    ASSERT_TRUE(register_run(state(), loose.id, RunInput{"p", std::nullopt, {}, false, false}));
    EXPECT_EQ(answer("team_activity", {{"workspaceId", workspace}}),
              R"([{"provider_id":"p","model_id":"model","state":"running","job_type":null,)"
              R"("job_id":null,"since":")" +
                  first_start + R"(","elsewhere":false},)" + workers + "]");
    // Seen from another workspace the leader is idle and the workers' jobs here are elsewhere.
    Json elsewhere = ok("team_activity", {{"workspaceId", "w-else"}});
    EXPECT_EQ(elsewhere[0]["state"], "idle");
    EXPECT_EQ(elsewhere[2]["job_id"], "e2");
    EXPECT_EQ(elsewhere[2]["state"], "running");
    EXPECT_EQ(elsewhere[2]["elsewhere"], false);
}

TEST(EarliestRunStart, PicksTheSmallestTextAmongTheRunsWithTheFlag) {
    const std::vector<LeaderRun> runs = {
        {"2025-01-01T00:00:09.000Z", false},
        {"2025-01-01T00:00:02.000Z", true},
        {"2025-01-01T00:00:05.000Z", false},
        {"2025-01-01T00:00:01.000Z", true},
    };
    EXPECT_EQ(earliest_run_start(runs, false), "2025-01-01T00:00:05.000Z");
    EXPECT_EQ(earliest_run_start(runs, true), "2025-01-01T00:00:01.000Z");
    EXPECT_EQ(earliest_run_start({}, true), std::nullopt);
    EXPECT_EQ(earliest_run_start({{"2025", false}, {"2025-01", false}}, false), "2025");
}

TEST_F(TeamInfo, BarriersFromTheWorkersServers) {
    EXPECT_EQ(answer("team_barriers"), "[]");

    auto model = [](std::string id, std::vector<std::string> capabilities) {
        test_support::FakeModel m;
        m.id = std::move(id);
        m.capabilities = std::move(capabilities);
        return m;
    };
    test_support::FakeModelServer server(
        test_support::ServerFlavor::Ollama,
        {model("emb", {"embedding"}), model("plain", {"completion"}),
         model("thinker", {"completion", "thinking"}), model("assigned", {"completion"}),
         model("nothing", {"completion"})});
    exec(
        "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) "
        "VALUES ('ol', 'Ollama box', 'ollama', ?1, 'loopback', '2025-01-01T00:00:00.000Z', "
        "'2025-01-01T00:00:00.000Z')",
        {server.base_url()});
    exec("INSERT INTO team_leader (id, provider_id, model_id) VALUES (1, 'ol', 'plain')");
    for (const char* worker : {"emb", "plain", "thinker", "assigned", "nothing", "unlisted"}) {
        exec(
            "INSERT INTO team_workers (provider_id, model_id, added_at) VALUES ('ol', ?1, "
            "'2025-01-01T00:00:00.000Z')",
            {worker});
    }
    // A worker whose server is down.
    exec(
        "INSERT INTO team_workers (provider_id, model_id, added_at) VALUES ('q', 'far', "
        "'2025-01-01T00:00:00.000Z')");
    exec(
        "INSERT INTO model_profiles (provider_id, model_id, assigned_jobs) VALUES "
        "('ol', 'assigned', '[\"review_diff\"]'), ('ol', 'nothing', '[]')");
    {
        DatabaseLock lock = state().db.lock();
        ASSERT_TRUE(storage::save_model_check(lock.connection(), "ol", "thinker", true, "fine"));
    }

    std::string expected = "[";
    for (const char* job :
         {"summarize_file", "find_usages", "write_docstrings", "draft_commit_message",
          "review_diff", "write_unit_test", "mechanical_edit", "code_task"}) {
        expected += R"({"provider_id":"ol","model_id":"emb","job_type":")" + std::string(job) +
                    R"(","kind":"not_chat","reason":"it is not a chat model"},)";
    }
    expected += "]";
    expected.erase(expected.size() - 2, 1);
    EXPECT_EQ(answer("team_barriers"), expected);

    // With the leader a worker again, it is left out; without its leader row it counts.
    exec("DELETE FROM team_leader");
    Json barriers = ok("team_barriers", Json::object());
    std::vector<std::string> plain;
    for (const Json& barrier : barriers) {
        if (barrier["model_id"] == "plain")
            plain.push_back(barrier["job_type"].get<std::string>() + " " +
                            barrier["kind"].get<std::string>() + ": " +
                            barrier["reason"].get<std::string>());
    }
    EXPECT_EQ(plain, (std::vector<std::string>{
                         "find_usages needs_tools: the job needs tools and it has not passed the "
                         "tool test",
                         "review_diff needs_reasoning: the job needs reasoning and the server does "
                         "not report it "
                         "(assign Code review to it on the Team page to use it anyway)"}));
    EXPECT_EQ(barriers.size(), 10u);
}

}  // namespace
}  // namespace praxle::desktop
