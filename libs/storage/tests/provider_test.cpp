// Providers and model facts, and the stored compatibility report.

#include "praxle/storage/provider.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "test_db.hpp"

namespace praxle::storage {
namespace {

using testing::ok;
using V = std::vector<std::string>;

class ProviderTest : public testing::StorageTest {};

TEST_F(ProviderTest, ListsByNameIgnoringCaseAndReadsKeyPresence) {
    EXPECT_TRUE(ok(load_providers(conn)).empty());
    add_provider("b", "beta");
    add_provider("a", "Alpha");
    add_provider("c", "alpha2");
    ok(update_credential_ref(conn, "a", ""));
    V names;
    for (const auto& p : ok(load_providers(conn)))
        names.push_back(p.name + (p.has_api_key ? "+key" : ""));
    EXPECT_EQ(names, (V{"Alpha+key", "alpha2", "beta"}))
        << "an empty account text still counts as a key";
    EXPECT_EQ(ok(load_provider(conn, "nope")), std::nullopt);
}

TEST_F(ProviderTest, UnknownWordsAreInvalid) {
    add_provider("p");
    exec(
        "PRAGMA ignore_check_constraints = 1; UPDATE providers SET kind = 'OLLAMA'; PRAGMA "
        "ignore_check_constraints = 0;");
    EXPECT_EQ(load_provider(conn, "p").error().display(),
              "stored value is invalid: unknown provider kind \"OLLAMA\"");
    exec(
        "PRAGMA ignore_check_constraints = 1; UPDATE providers SET kind = 'ollama', scope = "
        "'moon'; "
        "PRAGMA ignore_check_constraints = 0;");
    EXPECT_EQ(load_providers(conn).error().display(),
              "stored value is invalid: unknown endpoint scope \"moon\"");
}

TEST_F(ProviderTest, CredentialReferenceAndDeletion) {
    add_provider("p");
    EXPECT_EQ(ok(load_credential_ref(conn, "p")), std::nullopt);
    EXPECT_EQ(ok(load_credential_ref(conn, "nope")), std::nullopt);
    exec("UPDATE providers SET updated_at = 'old'");
    ok(update_credential_ref(conn, "p", "provider:p"));
    EXPECT_EQ(ok(load_credential_ref(conn, "p")), std::optional<std::string>("provider:p"));
    ok(update_credential_ref(conn, "p", std::nullopt));
    EXPECT_EQ(ok(load_credential_ref(conn, "p")), std::nullopt);
    EXPECT_NE(texts("SELECT updated_at FROM providers"), V{"old"});
    ok(update_credential_ref(conn, "nope", "x"));

    EXPECT_EQ(ok(delete_provider_record(conn, "nope")), std::nullopt);
    auto deleted = ok(delete_provider_record(conn, "p"));
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->credential_ref, std::nullopt);
    add_provider("k");
    ok(update_credential_ref(conn, "k", "provider:k"));
    EXPECT_EQ(ok(delete_provider_record(conn, "k"))->credential_ref,
              std::optional<std::string>("provider:k"));
    EXPECT_EQ(count("providers"), 0);
}

struct ListedModel {
    std::string id;
    std::optional<ModelCheck> tool_test;
    std::string reasoning = "unknown";
};

TEST_F(ProviderTest, ModelFactsAttachToListedModels) {
    add_provider("p");
    ok(save_model_check(conn, "p", "a", false, "no tool call"));
    const ModelCheck second = ok(save_model_check(conn, "p", "a", true, "passed"));
    EXPECT_EQ(count("model_checks"), 1);
    EXPECT_EQ(ok(load_model_checks(conn, "p")).at("a"), second);
    exec("INSERT INTO model_reasoning_seen VALUES ('p', 'r', 't')");

    std::vector<ListedModel> models = {
        {"a", std::nullopt, "unknown"},
        {"stale", ModelCheck{true, "old", "t"}, "unknown"},
        {"r", std::nullopt, "no"},
        {"a", std::nullopt, "unknown"},
    };
    ok(attach_model_facts(conn, "p", std::span<ListedModel>(models),
                          [](ListedModel& m) { m.reasoning = "yes"; }));
    EXPECT_EQ(models[0].tool_test, second);
    EXPECT_EQ(models[1].tool_test, std::nullopt)
        << "a model without a stored check loses its tool test";
    EXPECT_EQ(models[2].reasoning, "yes");
    EXPECT_EQ(models[3].tool_test, std::nullopt)
        << "a model listed twice gets the check at its first place";

    std::vector<ListedModel> none;
    ok(attach_model_facts(conn, "p", std::span<ListedModel>(none), [](ListedModel&) {}));
}

TEST_F(ProviderTest, ThinkStartIsRewrittenOnlyWhenItChanges) {
    add_provider("p");
    ok(save_think_start(conn, "p", "m", ThinkStart::Open));
    EXPECT_EQ(texts("SELECT start FROM model_think_start"), V{"open"});
    exec("UPDATE model_think_start SET learned_at = 'kept'");
    ok(save_think_start(conn, "p", "m", ThinkStart::Open));
    EXPECT_EQ(texts("SELECT learned_at FROM model_think_start"), V{"kept"});
    ok(save_think_start(conn, "p", "m", ThinkStart::Plain));
    EXPECT_EQ(texts("SELECT start FROM model_think_start"), V{"plain"});
    EXPECT_NE(texts("SELECT learned_at FROM model_think_start"), V{"kept"});
}

TEST_F(ProviderTest, ThinkStartsAndForgettingFacts) {
    add_provider("p");
    add_provider("q");
    exec(
        "INSERT INTO model_think_start VALUES ('p', 'b', 'plain', 't'), ('p', 'a', 'open', 't'), "
        "('q', 'z', 'open', 't');"
        "INSERT INTO model_reasoning_seen VALUES ('p', 'a', 't');"
        "INSERT INTO model_compat_reports VALUES ('p', 'a', '{}', 't');");
    ok(save_model_check(conn, "p", "a", true, "ok"));
    EXPECT_EQ(ok(load_think_starts(conn, "p")),
              (std::vector<std::pair<std::string, std::string>>{{"a", "open"}, {"b", "plain"}}));
    ok(forget_model_facts(conn, "p"));
    for (const char* table :
         {"model_checks", "model_reasoning_seen", "model_compat_reports", "model_think_start"}) {
        EXPECT_EQ(count(std::string(table) + " WHERE provider_id = 'p'"), 0) << table;
    }
    EXPECT_EQ(count("model_think_start"), 1);
    ok(forget_model_facts(conn, "p"));
}

TEST(CompatReportJson, WrittenCompactWithShortestSpeeds) {
    CompatReport r;
    r.server = "llama.cpp";
    r.prompt_tokens_per_s = 42.0f;
    r.output_tokens_per_s = 17.3f;
    r.checks = {{CheckId::ToolCalls, CheckState::Ok, "called the tool", std::nullopt},
                {CheckId::Speed, CheckState::NotRun, "", "try a smaller model"}};
    r.tested_at = "2026-03-01T09:05:07.123Z";
    const std::string text = encode_compat_report(r);
    EXPECT_EQ(
        text,
        R"({"server":"llama.cpp","prompt_tokens_per_s":42.0,"output_tokens_per_s":17.3,"checks":[)"
        R"({"id":"tool_calls","state":"ok","detail":"called the tool","advice":null},)"
        R"({"id":"speed","state":"not_run","detail":"","advice":"try a smaller model"}],)"
        R"("tested_at":"2026-03-01T09:05:07.123Z"})");
    EXPECT_EQ(decode_compat_report(text), r);

    r.prompt_tokens_per_s = std::numeric_limits<float>::infinity();
    r.output_tokens_per_s = std::nullopt;
    const std::string unmeasured = encode_compat_report(r);
    EXPECT_NE(unmeasured.find(R"("prompt_tokens_per_s":null,"output_tokens_per_s":null)"),
              std::string::npos);
    EXPECT_EQ(decode_compat_report(unmeasured)->prompt_tokens_per_s, std::nullopt);
}

TEST(CompatReportJson, ReadingRules) {
    const std::string checks = R"("checks":[{"detail":"d","state":"missing","id":"reasoning"}])";
    auto lenient =
        decode_compat_report(R"({ "tested_at":"t", "extra":1, )" + checks + R"(, "server":"" })");
    ASSERT_TRUE(lenient) << lenient.error();
    EXPECT_EQ(lenient->checks.at(0).advice, std::nullopt);
    EXPECT_EQ(lenient->prompt_tokens_per_s, std::nullopt);
    for (
        const char* bad : {
            R"({"server":"","tested_at":"t"})",
            R"({"server":"","tested_at":"t","checks":[{"id":"reasoning","state":"passed","detail":""}]})",
            R"({"server":"","tested_at":"t","checks":[{"id":"vision","state":"ok","detail":""}]})",
            R"({"server":"","server":"","tested_at":"t","checks":[]})",
            R"({"server":1,"tested_at":"t","checks":[]})",
        }) {
        EXPECT_FALSE(decode_compat_report(bad)) << bad;
    }
}

}  // namespace
}  // namespace praxle::storage
