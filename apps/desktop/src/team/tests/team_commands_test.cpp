// The team setup, nickname and trust commands through the dispatcher, on a real database file.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "team/tests/team_fixture.hpp"

namespace praxle::desktop {
namespace {

using nlohmann::json;
using testing::error_json;

class TeamCommands : public testing::TeamFixture {
  protected:
    TeamCommands() {
        add_provider("p1", "Box");
        add_provider("p2", "Other");
    }

    json profiles() {
        testing::Answer answer = call("model_profiles");
        EXPECT_TRUE(answer.ok) << answer.json;
        return json::parse(answer.json);
    }

    // The listed profile of the model, or null.
    json profile(const std::string& provider_id, const std::string& model_id) {
        for (const json& entry : profiles()) {
            if (entry["provider_id"] == provider_id && entry["model_id"] == model_id)
                return entry;
        }
        return nullptr;
    }
};

TEST_F(TeamCommands, NicknameRules) {
    set_nickname("p2", "qwen", "Coder");
    add_worker("p1", "llama3");
    exec("INSERT INTO team_leader (id, provider_id, model_id) VALUES (1, 'p1', 'big')");
    // A profile whose server row is gone.
    exec("PRAGMA foreign_keys = OFF");
    exec(
        "INSERT INTO model_profiles (provider_id, model_id, nickname) VALUES ('gone', 'old', "
        "'Ghost')");
    exec("PRAGMA foreign_keys = ON");

    const std::string e_acute = "\xC3\xA9";
    std::string thirty_two;
    for (int i = 0; i < 32; ++i)
        thirty_two += e_acute;
    struct Case {
        json nickname;
        std::optional<std::string> refusal;  // none: accepted
        std::optional<std::string> stored;   // the nickname stored afterwards
    };
    const std::string control = "a nickname can't contain control characters";
    const std::string invisible = "a nickname can't contain invisible or text-direction characters";
    const std::vector<Case> cases = {
        {"  Scout  ", {}, "Scout"},
        {"\tScout\n", {}, "Scout"},
        {thirty_two, {}, thirty_two},
        {thirty_two + "x", "a nickname can be at most 32 characters", {}},
        {"  " + thirty_two + " ", {}, thirty_two},
        {"a\tb", control, {}},
        {"a\x7F"
         "b",
         control,
         {}},
        {"a\xC2\x85"
         "b",
         control,
         {}},
        // Both kinds: the control scan ends first.
        {"a\xE2\x80\x8D"
         "b\xC2\x9F",
         control,
         {}},
        {"a\xE2\x80\x8D"
         "b",
         invisible,
         {}},
        {"heart\xEF\xB8\x8F", invisible, {}},
        {"tag\xF3\xA0\x80\x81", invisible, {}},
        {"coder", "qwen on Other is already called Coder", {}},
        {"GHOST", "old on a removed server is already called Ghost", {}},
        {"LLAMA3", "LLAMA3 is another model's id", {}},
        {"Big", "Big is another model's id", {}},
        {" QWEN ", "QWEN is another model's id", {}},
        {"M1", {}, "M1"},
        {"gpt-4o", {}, "gpt-4o"},
        {"", {}, {}},
        {"   ", {}, {}},
        {nullptr, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nickname.dump());
        set_nickname("p1", "m1", "Before");
        const std::size_t events = team_changes();
        testing::Answer answer =
            call("set_model_nickname",
                 {{"providerId", "p1"}, {"modelId", "m1"}, {"nickname", c.nickname}});
        if (c.refusal) {
            EXPECT_EQ(answer.json, error_json("storage", *c.refusal));
            EXPECT_EQ(team_changes(), events);
            EXPECT_EQ(profile("p1", "m1")["nickname"], "Before");
            continue;
        }
        EXPECT_TRUE(answer.ok) << answer.json;
        EXPECT_EQ(answer.json, "null");
        EXPECT_EQ(team_changes(), events + 1);
        if (c.stored) {
            EXPECT_EQ(profile("p1", "m1").dump(), json({{"provider_id", "p1"},
                                                        {"model_id", "m1"},
                                                        {"nickname", *c.stored},
                                                        {"assigned_jobs", nullptr},
                                                        {"direct_edits", false}})
                                                      .dump());
        } else {
            // A cleared nickname on an otherwise empty profile leaves no row.
            EXPECT_EQ(profile("p1", "m1"), nullptr);
        }
    }

    // An absent nickname clears too; a row with a job list survives the clearing.
    exec("UPDATE model_profiles SET assigned_jobs = '[\"review_diff\"]' WHERE model_id = 'qwen'");
    ASSERT_TRUE(call("set_model_nickname", {{"providerId", "p2"}, {"modelId", "qwen"}}).ok);
    EXPECT_EQ(
        call("model_profiles").json,
        R"([{"provider_id":"gone","model_id":"old","nickname":"Ghost","assigned_jobs":null,"direct_edits":false},)"
        R"({"provider_id":"p2","model_id":"qwen","nickname":null,"assigned_jobs":["review_diff"],"direct_edits":false}])");
}

TEST_F(TeamCommands, NicknameOfAnUnknownServerOrWithoutItsModel) {
    const std::size_t events = team_changes();
    EXPECT_EQ(
        call("set_model_nickname", {{"providerId", "nope"}, {"modelId", "m"}, {"nickname", "a\tb"}})
            .json,
        error_json("not_found", "provider not found"));
    EXPECT_EQ(call("set_model_nickname", {{"providerId", "p1"}, {"nickname", "x"}}).json,
              json("invalid args `modelId` for command `set_model_nickname`: command "
                   "set_model_nickname missing required key modelId")
                  .dump());
    EXPECT_EQ(team_changes(), events);
    EXPECT_EQ(profiles().dump(), "[]");
}

TEST_F(TeamCommands, LeaderChanges) {
    // No leader yet, and none given.
    testing::Answer none = call("set_team_leader", {{"leader", nullptr}});
    EXPECT_EQ(none.json, R"({"leader":null,"workers":[],"profiles":[]})");
    EXPECT_EQ(team_changes(), 1u);

    add_worker("p1", "x");
    add_worker("p2", "y");
    // Given as a two-element array: x leaves the workers.
    testing::Answer first = call("set_team_leader", {{"leader", {"p1", "x"}}});
    EXPECT_EQ(first.json, R"({"leader":{"provider_id":"p1","model_id":"x"},)"
                          R"("workers":[{"provider_id":"p2","model_id":"y"}],"profiles":[]})");
    // y takes over; x goes to the end of the workers.
    add_worker("p1", "z");
    testing::Answer second = call(
        "set_team_leader", {{"leader", {{"model_id", "y"}, {"provider_id", "p2"}, {"extra", 1}}}});
    EXPECT_EQ(
        second.json,
        R"({"leader":{"provider_id":"p2","model_id":"y"},"workers":[{"provider_id":"p1","model_id":"z"},{"provider_id":"p1","model_id":"x"}],"profiles":[]})");
    // The same leader again: no worker added, still an event.
    const std::size_t events = team_changes();
    EXPECT_EQ(call("set_team_leader", {{"leader", {"p2", "y"}}}).json, second.json);
    EXPECT_EQ(team_changes(), events + 1);
    // A leader that also stands among the workers keeps that row and its place when replaced.
    add_worker("p2", "y");
    EXPECT_EQ(
        call("set_team_leader", {{"leader", {"p1", "z"}}}).json,
        R"({"leader":{"provider_id":"p1","model_id":"z"},"workers":[{"provider_id":"p1","model_id":"x"},{"provider_id":"p2","model_id":"y"}],"profiles":[]})");
    // Clearing the leader makes no worker of it.
    EXPECT_EQ(
        call("set_team_leader").json,
        R"({"leader":null,"workers":[{"provider_id":"p1","model_id":"x"},{"provider_id":"p2","model_id":"y"}],"profiles":[]})");
}

TEST_F(TeamCommands, LeaderAndWorkerRefusalsWriteNothing) {
    set_nickname("p2", "qwen", "Coder");
    add_worker("p1", "coder2");
    const storage::TeamSetup before = setup();
    const std::size_t events = team_changes();
    struct Case {
        std::string command;
        json args;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"set_team_leader",
         {{"leader", {"nope", "m"}}},
         error_json("not_found", "provider not found")},
        {"set_team_leader",
         {{"leader", {"p1", "CODER"}}},
         error_json("storage", "CODER is qwen's nickname; change that nickname first")},
        {"set_team_leader",
         {{"leader", {"p1", "m", "x"}}},
         json("invalid args `leader` for command `set_team_leader`: invalid length 3, expected "
              "struct ModelRef with 2 elements")
             .dump()},
        {"set_team_leader",
         {{"leader", "p1"}},
         json("invalid args `leader` for command `set_team_leader`: invalid type: string \"p1\", "
              "expected struct ModelRef")
             .dump()},
        {"set_team_worker",
         {{"providerId", "nope"}, {"modelId", "m"}, {"available", true}},
         error_json("not_found", "provider not found")},
        {"set_team_worker",
         {{"providerId", "nope"}, {"modelId", "coder2"}, {"available", false}},
         error_json("not_found", "provider not found")},
        {"set_team_worker",
         {{"providerId", "p2"}, {"modelId", "coder"}, {"available", true}},
         error_json("storage", "coder is qwen's nickname; change that nickname first")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(call(c.command, c.args).json, c.answer);
    }
    EXPECT_EQ(setup(), before);
    EXPECT_EQ(team_changes(), events);
}

TEST_F(TeamCommands, WorkersJoinOnceAndLeave) {
    set_nickname("p2", "qwen", "Coder");
    auto set_worker = [&](const std::string& provider, const std::string& model, bool available) {
        testing::Answer answer =
            call("set_team_worker",
                 {{"providerId", provider}, {"modelId", model}, {"available", available}});
        EXPECT_EQ(answer.json, "null");
    };
    set_worker("p1", "a", true);
    set_worker("p2", "b", true);
    set_worker("p1", "a", true);      // already a worker: keeps its place
    set_worker("p1", "gone", false);  // no worker: nothing to remove
    EXPECT_EQ(setup().workers, (std::vector<storage::ModelRef>{{"p1", "a"}, {"p2", "b"}}));
    // A member never hits the name check, even when its id is a nickname now.
    exec("UPDATE model_profiles SET nickname = 'A' WHERE model_id = 'qwen'");
    set_worker("p1", "a", true);
    set_worker("p1", "a", false);
    EXPECT_EQ(setup().workers, (std::vector<storage::ModelRef>{{"p2", "b"}}));
    EXPECT_EQ(team_changes(), 6u);
}

TEST_F(TeamCommands, TrustRecordsAndTheirReset) {
    EXPECT_EQ(call("trust_records").json, "[]");
    exec(
        "INSERT INTO trust_records (provider_id, model_id, job_type, level, runs, "
        "accepted_by_leader, "
        "rejected_by_leader, rejected_by_user, declined, invalid, total_latency_ms, timed_runs, "
        "last_run_at, pinned_by_user, streak, failed_tests, share) VALUES "
        "('p1', 'm', 'review_diff', 'untrusted', 9, 1, 2, 3, 4, 5, 2501, 2, "
        "'2026-03-01T00:00:00.000Z', 1, 6, 7, 5), "
        "('p1', 'm', 'code_task', 'trusted', 3, 3, 0, 0, 0, 0, 2500, 2, NULL, 0, 4, 0, 250), "
        "('p1', 'm', 'summarize_file', 'autonomous', 1, 1, 0, 0, 0, 0, 0, 0, NULL, 0, 20, 0, 100), "
        "('p2', 'm', 'review_diff', 'trusted', 1, 1, 0, 0, 0, 0, 0, 0, NULL, 0, 8, 0, 50)");
    const std::string other =
        R"({"provider_id":"p2","model_id":"m","job_type":"review_diff","level":"trusted","runs":1,"accepted_by_leader":1,"rejected_by_leader":0,"rejected_by_user":0,"declined":0,"invalid":0,"avg_latency_ms":null,"last_run_at":null,"pinned_by_user":false,"streak":8,"failed_tests":0,"share":50})";
    EXPECT_EQ(
        call("trust_records").json,
        R"([{"provider_id":"p1","model_id":"m","job_type":"code_task","level":"trusted","runs":3,"accepted_by_leader":3,"rejected_by_leader":0,"rejected_by_user":0,"declined":0,"invalid":0,"avg_latency_ms":1250,"last_run_at":null,"pinned_by_user":false,"streak":4,"failed_tests":0,"share":100},)"
        R"({"provider_id":"p1","model_id":"m","job_type":"review_diff","level":"untrusted","runs":9,"accepted_by_leader":1,"rejected_by_leader":2,"rejected_by_user":3,"declined":4,"invalid":5,"avg_latency_ms":1250,"last_run_at":"2026-03-01T00:00:00.000Z","pinned_by_user":true,"streak":6,"failed_tests":7,"share":10},)"
        R"({"provider_id":"p1","model_id":"m","job_type":"summarize_file","level":"autonomous","runs":1,"accepted_by_leader":1,"rejected_by_leader":0,"rejected_by_user":0,"declined":0,"invalid":0,"avg_latency_ms":null,"last_run_at":null,"pinned_by_user":false,"streak":20,"failed_tests":0,"share":100},)" +
            other + "]");

    // Level, streak and share reset on every record of p1/m, pinned or not; the rest stays, and
    // the same model id on p2 is spared.
    const std::size_t events = team_changes();
    testing::Answer reset = call("reset_trust", {{"providerId", "p1"}, {"modelId", "m"}});
    EXPECT_EQ(
        reset.json,
        R"([{"provider_id":"p1","model_id":"m","job_type":"code_task","level":"probation","runs":3,"accepted_by_leader":3,"rejected_by_leader":0,"rejected_by_user":0,"declined":0,"invalid":0,"avg_latency_ms":1250,"last_run_at":null,"pinned_by_user":false,"streak":0,"failed_tests":0,"share":100},)"
        R"({"provider_id":"p1","model_id":"m","job_type":"review_diff","level":"probation","runs":9,"accepted_by_leader":1,"rejected_by_leader":2,"rejected_by_user":3,"declined":4,"invalid":5,"avg_latency_ms":1250,"last_run_at":"2026-03-01T00:00:00.000Z","pinned_by_user":true,"streak":0,"failed_tests":7,"share":100},)"
        R"({"provider_id":"p1","model_id":"m","job_type":"summarize_file","level":"probation","runs":1,"accepted_by_leader":1,"rejected_by_leader":0,"rejected_by_user":0,"declined":0,"invalid":0,"avg_latency_ms":null,"last_run_at":null,"pinned_by_user":false,"streak":0,"failed_tests":0,"share":100},)" +
            other + "]");
    EXPECT_EQ(team_changes(), events + 1);

    // A model without records: the list unchanged, no record made, still an event.
    EXPECT_EQ(call("reset_trust", {{"providerId", "p9"}, {"modelId", "none"}}).json, reset.json);
    EXPECT_EQ(team_changes(), events + 2);
    EXPECT_EQ(call("reset_trust", {{"providerId", "p1"}}).json,
              json("invalid args `modelId` for command `reset_trust`: command reset_trust missing "
                   "required key modelId")
                  .dump());
    EXPECT_EQ(team_changes(), events + 2);
}

}  // namespace
}  // namespace praxle::desktop
