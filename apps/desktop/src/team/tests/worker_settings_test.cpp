// set_worker_jobs and set_worker_direct through the dispatcher, on a real database file and
// against a fake model server on loopback.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "praxle/test_support/fake_model_server.hpp"
#include "team/tests/team_fixture.hpp"

namespace praxle::desktop {
namespace {

using nlohmann::json;
using test_support::FakeModel;
using test_support::FakeModelServer;
using test_support::Reply;
using test_support::ServerFlavor;
using testing::error_json;

class WorkerSettings : public testing::TeamFixture {
  protected:
    WorkerSettings() {
        add_provider("p1", "Box", server.base_url());
        FakeModel tested;
        tested.id = "w1";
        FakeModel failed;
        failed.id = "w2";
        server.set_models({tested, failed});
        exec(
            "INSERT INTO model_checks (provider_id, model_id, tools_passed, detail, tested_at) "
            "VALUES ('p1', 'w1', 1, 'ok', '2026-01-01T00:00:00.000Z'), "
            "('p1', 'w2', 0, 'no tool call', '2026-01-01T00:00:00.000Z'), "
            "('p1', 'gone', 1, 'ok', '2026-01-01T00:00:00.000Z')");
    }

    // The stored row as (nickname, assigned_jobs, direct_edits), or "none".
    std::string row(const std::string& model_id) {
        DatabaseLock lock = state().db.lock();
        auto found = storage::query_one(
            lock.connection(),
            "SELECT coalesce(nickname, 'NULL') || '|' || coalesce(assigned_jobs, 'NULL') || '|' "
            "|| direct_edits FROM model_profiles WHERE provider_id = 'p1' AND model_id = ?1",
            {model_id}, [](const storage::Row& r) { return storage::row_get_text(r, 0); });
        EXPECT_TRUE(found) << found.error().display();
        return found && *found ? **found : std::string("none");
    }

    testing::Answer jobs(const std::string& model_id, const json& jobs) {
        json args = {{"providerId", "p1"}, {"modelId", model_id}};
        if (!jobs.is_discarded())
            args["jobs"] = jobs;
        return call("set_worker_jobs", args);
    }

    testing::Answer direct(const std::string& model_id, bool on,
                           const std::string& provider_id = "p1") {
        return call("set_worker_direct",
                    {{"providerId", provider_id}, {"modelId", model_id}, {"on", on}});
    }

    std::size_t listings() const { return server.count("/v1/models"); }

    FakeModelServer server{ServerFlavor::OpenAi};
};

TEST_F(WorkerSettings, JobListsAreStoredInTheFixedOrderOnce) {
    struct Case {
        json jobs;  // discarded: the member is left out
        std::string stored;
    };
    const std::vector<Case> cases = {
        {{"code_task", "summarize_file", "code_task"}, R"(none|["summarize_file","code_task"]|0)"},
        {{"code_task", "mechanical_edit", "write_unit_test", "review_diff", "draft_commit_message",
          "write_docstrings", "find_usages", "summarize_file"},
         R"(none|["summarize_file","find_usages","write_docstrings","draft_commit_message",)"
         R"("review_diff","write_unit_test","mechanical_edit","code_task"]|0)"},
        {nullptr, "none"},
        {{"review_diff"}, R"(none|["review_diff"]|0)"},
        {json(json::value_t::discarded), "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jobs.dump());
        const std::size_t events = team_changes();
        testing::Answer answer = jobs("m1", c.jobs);
        EXPECT_EQ(answer.json, "null");
        EXPECT_EQ(team_changes(), events + 1);
        // "none" in the nickname place means the row has no nickname: NULL.
        std::string expected = c.stored;
        if (expected != "none")
            expected.replace(0, 4, "NULL");
        EXPECT_EQ(row("m1"), expected);
    }

    // Any job keeps a row that still holds a nickname or the direct switch.
    set_nickname("p1", "named", "Scout");
    ASSERT_EQ(jobs("named", {"find_usages"}).json, "null");
    ASSERT_EQ(jobs("named", nullptr).json, "null");
    EXPECT_EQ(row("named"), "Scout|NULL|0");
    EXPECT_EQ(call("model_profiles").json,
              R"([{"provider_id":"p1","model_id":"named","nickname":"Scout","assigned_jobs":null,)"
              R"("direct_edits":false}])");
}

TEST_F(WorkerSettings, JobListRefusals) {
    ASSERT_EQ(jobs("m1", {"code_task"}).json, "null");
    const std::size_t events = team_changes();
    const std::string words =
        "expected one of `summarize_file`, `find_usages`, `write_docstrings`, "
        "`draft_commit_message`, `review_diff`, `write_unit_test`, `mechanical_edit`, `code_task`";
    struct Case {
        std::string provider_id;
        json jobs;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"p1", json::array(),
         error_json("storage", "choose at least one job, or let it take any job")},
        // The provider check comes first.
        {"nope", json::array(), error_json("not_found", "provider not found")},
        {"p1",
         {"Code_task"},
         json("invalid args `jobs` for command `set_worker_jobs`: unknown variant `Code_task`, " +
              words)
             .dump()},
        {"nope",
         {"code_task", "coding"},
         json("invalid args `jobs` for command `set_worker_jobs`: unknown variant `coding`, " +
              words)
             .dump()},
        {"p1", "code_task",
         json("invalid args `jobs` for command `set_worker_jobs`: invalid type: string "
              "\"code_task\", expected a sequence")
             .dump()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jobs.dump());
        testing::Answer answer =
            call("set_worker_jobs",
                 {{"providerId", c.provider_id}, {"modelId", "m1"}, {"jobs", c.jobs}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.json, c.answer);
        EXPECT_EQ(row("m1"), R"(NULL|["code_task"]|0)");
    }
    EXPECT_EQ(team_changes(), events);
}

TEST_F(WorkerSettings, DirectEditsNeedAListedModelThatPassedTheToolTest) {
    const std::string refused = error_json(
        "invalid_input", "it can only change files directly after passing the tool test");
    struct Case {
        std::string model_id;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"w2", refused},    // its probe failed
        {"gone", refused},  // passed, but the server no longer lists it
        {"new", refused},   // listed nowhere, never tested
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model_id);
        const std::size_t events = team_changes();
        EXPECT_EQ(direct(c.model_id, true).json, c.answer);
        EXPECT_EQ(row(c.model_id), "none");
        EXPECT_EQ(team_changes(), events);
    }

    EXPECT_EQ(direct("w1", true).json, "null");
    EXPECT_EQ(row("w1"), "NULL|NULL|1");
    EXPECT_EQ(call("team_config").json,
              R"({"leader":null,"workers":[],"profiles":[{"provider_id":"p1","model_id":"w1",)"
              R"("nickname":null,"assigned_jobs":null,"direct_edits":true}]})");

    // An unknown provider is refused before any server is asked.
    const std::size_t asked = listings();
    EXPECT_EQ(direct("w1", true, "nope").json, error_json("not_found", "provider not found"));
    EXPECT_EQ(listings(), asked);
}

TEST_F(WorkerSettings, TurningDirectEditsOffNeverAsksTheServer) {
    ASSERT_EQ(direct("w1", true).json, "null");
    ASSERT_EQ(jobs("w1", {"code_task"}).json, "null");
    server.script("GET", "/v1/models", {Reply::text("down", 503)});
    const std::size_t asked = listings();
    const std::size_t events = team_changes();

    EXPECT_EQ(direct("w1", false).json, "null");
    EXPECT_EQ(row("w1"), R"(NULL|["code_task"]|0)");
    ASSERT_EQ(jobs("w1", nullptr).json, "null");
    EXPECT_EQ(row("w1"), "none");
    // Off for a model without a row leaves none behind.
    EXPECT_EQ(direct("never", false).json, "null");
    EXPECT_EQ(row("never"), "none");
    EXPECT_EQ(listings(), asked);
    EXPECT_EQ(team_changes(), events + 3);
}

TEST_F(WorkerSettings, DirectEditsRefusedWhileTheServerIsSilent) {
    providers::ProviderLimits limits;
    limits.server_models_deadline = std::chrono::milliseconds(300);
    state().provider_client = providers::ProviderClient(limits);
    server.script("GET", "/v1/models", {Reply::silent()});

    EXPECT_EQ(direct("w1", true).json,
              error_json("invalid_input", "its server did not answer in time"));
    EXPECT_EQ(row("w1"), "none");
}

}  // namespace
}  // namespace praxle::desktop
