#include "providers/provider_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/state.hpp"
#include "dispatch/tests/command_fixture.hpp"
#include "praxle/platform/credential_store.hpp"
#include "praxle/providers/think.hpp"
#include "praxle/storage/credentials.hpp"
#include "praxle/storage/provider.hpp"
#include "praxle/test_support/fake_model_server.hpp"

namespace praxle::desktop {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using test_support::FakeModel;
using test_support::FakeModelServer;
using test_support::Reply;
using test_support::ScriptedReply;
using test_support::ScriptedToolCall;
using test_support::ServerFlavor;

constexpr std::string_view kProvidersChanged =
    R"({"version":1,"event":{"type":"providers_changed"}})";

json input(std::string name, std::string base_url, std::optional<std::string> key = std::nullopt,
           std::string kind = "ollama", bool allow_public = false) {
    json in = {
        {"name", name}, {"kind", kind}, {"base_url", base_url}, {"allow_public", allow_public}};
    if (key)
        in["api_key"] = *key;
    return in;
}

std::string error_json(std::string_view code, std::string_view message,
                       std::string_view detail = "") {
    nlohmann::ordered_json error{{"code", code}, {"message", message}};
    if (!detail.empty())
        error["detail"] = detail;
    return error.dump();
}

class ProviderCommands : public ::testing::Test {
  protected:
    ProviderCommands() { state().credentials = &credentials; }

    AppState& state() { return fixture.state(); }
    // The connection, locked for the expression that uses it.
    DatabaseLock conn() { return state().db.lock(); }

    testing::Answer call(std::string name, const json& args) {
        return fixture.call(std::move(name), args.dump());
    }

    // Creates a provider and returns its id.
    std::string create(const json& in) {
        testing::Answer answer = call("create_provider", {{"input", in}});
        EXPECT_TRUE(answer.ok) << answer.json;
        return json::parse(answer.json)["id"];
    }

    json provider(const std::string& id) {
        DatabaseLock lock = state().db.lock();
        auto stored = storage::load_provider(lock.connection(), id);
        if (!stored || !*stored)
            return nullptr;
        return json{{"base_url", (*stored)->base_url},
                    {"kind", to_word((*stored)->kind)},
                    {"has_api_key", (*stored)->has_api_key},
                    {"updated_at", (*stored)->updated_at}};
    }

    // A stored tool check, a model seen to reason, a think start, a trust record and a cached
    // window: everything that belongs to the provider's server.
    void remember_facts(const std::string& id, const std::string& base_url) {
        {
            DatabaseLock lock = state().db.lock();
            ASSERT_TRUE(storage::save_model_check(lock.connection(), id, "m", true, "fine"));
            ASSERT_TRUE(
                lock->execute("INSERT INTO model_reasoning_seen (provider_id, model_id, seen_at) "
                              "VALUES (?1, 'm', 'x')",
                              {id}));
            ASSERT_TRUE(
                lock->execute("INSERT INTO trust_records (provider_id, model_id, job_type) VALUES "
                              "(?1, 'm', 'review_diff')",
                              {id}));
        }
        state().provider_client.think_starts().learn(providers::think_key(base_url, "m"),
                                                     providers::ThinkStart::Open);
        (void)state().model_windows.put({id, "m"}, ModelWindow{4096, std::nullopt});
    }

    struct Facts {
        int checks = 0;
        int trust = 0;
        bool think_start = false;
        bool window = false;
        bool operator==(const Facts&) const = default;
    };
    Facts facts(const std::string& id, const std::string& old_base_url) {
        Facts f;
        {
            DatabaseLock lock = state().db.lock();
            auto count = [&](std::string_view sql) {
                auto stmt = lock->prepare(sql);
                EXPECT_TRUE(stmt->bind({id}));
                EXPECT_TRUE(*stmt->step());
                return static_cast<int>(*storage::row_get_i64(stmt->row(), 0));
            };
            f.checks = count("SELECT COUNT(*) FROM model_checks WHERE provider_id = ?1");
            f.trust = count("SELECT COUNT(*) FROM trust_records WHERE provider_id = ?1");
        }
        f.think_start = state()
                            .provider_client.think_starts()
                            .get(providers::think_key(old_base_url, "m"))
                            .has_value();
        f.window = state().model_windows.contains({id, "m"});
        return f;
    }

    platform::MemoryCredentialStore store;
    storage::CredentialCache credentials{store};
    testing::CommandFixture fixture;
};

TEST_F(ProviderCommands, CreateTrimsNormalisesAndKeepsTheKeyOutOfTheDatabase) {
    testing::Answer answer =
        call("create_provider", {{"input", input("  Box  ", " HTTP://Box:11434/ ", "sk-1")}});
    ASSERT_TRUE(answer.ok) << answer.json;
    json created = json::parse(answer.json);
    const std::string id = created["id"];
    EXPECT_EQ(created["name"], "Box");
    EXPECT_EQ(created["base_url"], "http://box:11434/");
    EXPECT_EQ(created["scope"], "private");
    EXPECT_EQ(created["kind"], "ollama");
    EXPECT_EQ(created["has_api_key"], true);
    // Members in the record's order.
    std::size_t at = 0;
    for (std::string_view key :
         {"id", "name", "kind", "base_url", "scope", "has_api_key", "created_at", "updated_at"}) {
        std::size_t found = answer.json.find("\"" + std::string(key) + "\":");
        EXPECT_GT(found, at) << key;
        at = found;
    }
    EXPECT_EQ(store.peek("provider:" + id), "sk-1");
    {
        DatabaseLock lock = state().db.lock();
        EXPECT_EQ(*storage::load_credential_ref(lock.connection(), id), "provider:" + id);
    }
    EXPECT_EQ(fixture.events(), std::vector<std::string>{std::string(kProvidersChanged)});

    create(input("alpha", "http://127.0.0.1:1234", ""));
    create(input("Beta", "http://box.ts.net"));
    testing::Answer list = fixture.call("list_providers");
    ASSERT_TRUE(list.ok);
    json providers = json::parse(list.json);
    ASSERT_EQ(providers.size(), 3u);
    EXPECT_EQ(providers[0]["name"], "alpha");
    EXPECT_EQ(providers[0]["has_api_key"], false);
    EXPECT_EQ(providers[0]["scope"], "loopback");
    EXPECT_EQ(providers[0]["created_at"], providers[0]["updated_at"]);
    EXPECT_EQ(providers[1]["name"], "Beta");
    EXPECT_EQ(providers[1]["scope"], "tailscale");
    EXPECT_EQ(providers[2]["name"], "Box");
}

TEST_F(ProviderCommands, InputIsCheckedInOrder) {
    struct Case {
        json in;
        std::string answer;
    };
    const Case cases[] = {
        {input("   ", "not a url"), error_json("invalid_input", "give the provider a name")},
        {input("x", "localhost:11434"),
         error_json("invalid_input", "invalid endpoint URL: use http:// or https://",
                    "invalid_endpoint_url")},
        {input("x", "http://u:p@box"),
         error_json("invalid_input",
                    "invalid endpoint URL: put credentials in the API key field, not the URL",
                    "invalid_endpoint_url")},
        {input("x", "https://api.example.com/v1"),
         error_json("needs_confirmation",
                    "this address is not on this computer, your network or your tailnet")},
    };
    for (const Case& c : cases) {
        testing::Answer answer = call("create_provider", {{"input", c.in}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.json, c.answer) << c.in.dump();
    }
    json bad_kind = input("x", "http://box");
    bad_kind["kind"] = "lmstudio";
    testing::Answer refused = call("create_provider", {{"input", bad_kind}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json.front(), '"');  // the command layer's own plain-text failure
    EXPECT_NE(refused.json.find("unknown variant `lmstudio`"), std::string::npos) << refused.json;
    EXPECT_TRUE(fixture.events().empty());
    EXPECT_EQ(fixture.call("list_providers").json, "[]");

    testing::Answer confirmed =
        call("create_provider", {{"input", input("x", "https://api.example.com/v1", std::nullopt,
                                                 "open_ai_compatible", true)}});
    ASSERT_TRUE(confirmed.ok) << confirmed.json;
    EXPECT_EQ(json::parse(confirmed.json)["scope"], "public");
}

TEST_F(ProviderCommands, CreateTakesTheProviderBackWhenTheKeyCannotBeStored) {
    store.fail_next(
        1, platform::CredentialError::unavailable("Platform secure storage failure: no service"));
    testing::Answer answer =
        call("create_provider", {{"input", input("Box", "http://box:11434", "sk")}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(
        answer.json,
        error_json(
            "credentials",
            "the OS credential store is unavailable: Platform secure storage failure: no service"));
    EXPECT_EQ(fixture.call("list_providers").json, "[]");
    EXPECT_TRUE(fixture.events().empty());

    testing::Answer blank_key =
        call("create_provider", {{"input", input("Box", "http://box:11434", " ")}});
    ASSERT_TRUE(blank_key.ok);
    EXPECT_EQ(json::parse(blank_key.json)["has_api_key"], true);
}

TEST_F(ProviderCommands, UpdateForgetsWhatBelongsToTheOldServer) {
    struct Case {
        std::string new_url;
        std::string kind;
        bool keeps_key;
        bool keeps_facts;
    };
    const Case cases[] = {
        {"http://10.0.0.5:11434", "ollama", true, true},                  // only /v1 dropped
        {"http://10.0.0.5:80/v1", "ollama", false, false},                // another port
        {"https://10.0.0.5:11434/v1", "ollama", false, false},            // another scheme
        {"http://10.0.0.6:11434/v1", "ollama", false, false},             // another host
        {"http://10.0.0.5:11434/v1", "open_ai_compatible", true, false},  // another kind
    };
    for (const Case& c : cases) {
        const std::string old_url = "http://10.0.0.5:11434/v1";
        std::string id = create(input("Box", old_url, "sk"));
        remember_facts(id, old_url);
        testing::Answer answer =
            call("update_provider",
                 {{"id", id}, {"input", input("Box", c.new_url, std::nullopt, c.kind)}});
        ASSERT_TRUE(answer.ok) << answer.json;
        EXPECT_EQ(json::parse(answer.json)["has_api_key"], c.keeps_key) << c.new_url;
        EXPECT_EQ(store.peek("provider:" + id).has_value(), c.keeps_key) << c.new_url;
        Facts expected = c.keeps_facts ? Facts{1, 1, true, true} : Facts{0, 0, false, false};
        EXPECT_EQ(facts(id, old_url), expected) << c.new_url << " " << c.kind;
    }
    std::string plain = create(input("Plain", "http://box", "sk"));
    remember_facts(plain, "http://box/");
    ASSERT_TRUE(call("update_provider",
                     {{"id", plain}, {"input", input("Plain", "http://box:80/", std::nullopt)}})
                    .ok);
    EXPECT_EQ(facts(plain, "http://box/"), (Facts{1, 1, true, true}));
    EXPECT_EQ(provider(plain)["has_api_key"], true);
}

TEST_F(ProviderCommands, UpdateKeysAndRefusals) {
    std::string id = create(input("Box", "http://box:11434", "old"));
    remember_facts(id, "http://box:11434/");
    testing::Answer new_key =
        call("update_provider", {{"id", id}, {"input", input("Box", "http://box:11434", "new")}});
    ASSERT_TRUE(new_key.ok) << new_key.json;
    EXPECT_EQ(store.peek("provider:" + id), "new");
    EXPECT_EQ(facts(id, "http://box:11434/"), (Facts{1, 1, true, true}));

    ASSERT_TRUE(
        call("update_provider", {{"id", id}, {"input", input("Box", "http://box:11434", "")}}).ok);
    EXPECT_EQ(provider(id)["has_api_key"], false);
    EXPECT_FALSE(store.peek("provider:" + id));

    testing::Answer unknown =
        call("update_provider", {{"id", "nope"}, {"input", input("Box", "http://box", "k")}});
    EXPECT_EQ(unknown.json, error_json("not_found", "provider not found"));
    EXPECT_FALSE(store.peek("provider:nope"));
    testing::Answer invalid =
        call("update_provider", {{"id", "nope"}, {"input", input("", "http://box")}});
    EXPECT_EQ(invalid.json, error_json("invalid_input", "give the provider a name"));

    // A stored base URL that no longer parses counts as moved: its key goes.
    std::string broken = create(input("Broken", "http://box:1", "k"));
    {
        DatabaseLock lock = state().db.lock();
        ASSERT_TRUE(
            lock->execute("UPDATE providers SET base_url = 'garbage' WHERE id = ?1", {broken}));
    }
    ASSERT_TRUE(
        call("update_provider", {{"id", broken}, {"input", input("Broken", "http://box:1")}}).ok);
    EXPECT_EQ(provider(broken)["has_api_key"], false);
}

// A key the credential store cannot keep, or an old one it cannot remove, fails the update
// before anything changed: record, facts, key and events stay as they were. So does a record the
// database cannot write after the key changed.
TEST_F(ProviderCommands, AFailedKeyChangeLeavesTheProviderAsItWas) {
    std::string id = create(input("Box", "http://box:11434", "old"));
    remember_facts(id, "http://box:11434/");
    const std::string before = fixture.call("list_providers").json;
    const std::size_t events = fixture.events().size();
    const std::pair<std::string, std::optional<std::string>> changes[] = {
        {"http://box:11434", "new"},           // a new key on the same server
        {"http://other:11434", "new"},         // a new key on another server
        {"http://other:11434", std::nullopt},  // the old key must go with the move
        {"http://box:11434", ""},              // the key removed
    };
    for (const auto& [url, key] : changes) {
        SCOPED_TRACE(url + " " + key.value_or("(null)"));
        store.fail_next(1, platform::CredentialError::unavailable("no keyring"));
        testing::Answer answer =
            call("update_provider", {{"id", id}, {"input", input("Renamed", url, key)}});
        EXPECT_EQ(answer.json,
                  error_json("credentials", "the OS credential store is unavailable: no keyring"));
        EXPECT_EQ(fixture.call("list_providers").json, before);
        EXPECT_EQ(store.peek("provider:" + id), "old");
        EXPECT_EQ(facts(id, "http://box:11434/"), (Facts{1, 1, true, true}));
        EXPECT_EQ(fixture.events().size(), events);
    }

    // A record the database then refuses to change: the key that already changed goes back, the
    // new key of a provider that had none goes away.
    std::string keyless = create(input("Bare", "http://bare:11434"));
    const std::string all_before = fixture.call("list_providers").json;
    ASSERT_TRUE(
        conn()->execute("CREATE TRIGGER refuse_renames BEFORE UPDATE OF name ON providers "
                        "BEGIN SELECT RAISE(ABORT, 'disk is full'); END",
                        {}));
    for (const auto& [url, key] : changes) {
        SCOPED_TRACE("refused record: " + url + " " + key.value_or("(null)"));
        testing::Answer answer =
            call("update_provider", {{"id", id}, {"input", input("Renamed", url, key)}});
        EXPECT_EQ(json::parse(answer.json)["code"], "storage") << answer.json;
        EXPECT_EQ(fixture.call("list_providers").json, all_before);
        EXPECT_EQ(store.peek("provider:" + id), "old");
        EXPECT_EQ(facts(id, "http://box:11434/"), (Facts{1, 1, true, true}));
    }
    testing::Answer answer =
        call("update_provider",
             {{"id", keyless}, {"input", input("Renamed", "http://bare:11434", "new")}});
    EXPECT_EQ(json::parse(answer.json)["code"], "storage") << answer.json;
    EXPECT_EQ(fixture.call("list_providers").json, all_before);
    EXPECT_FALSE(store.peek("provider:" + keyless));
    EXPECT_EQ(fixture.events().size(), events + 1);  // the second provider's creation alone
}

TEST_F(ProviderCommands, DeleteRemovesTheKeyFirst) {
    std::string id = create(input("Box", "http://box:11434", "sk"));
    store.fail_next(1, platform::CredentialError::access_denied(
                           "Couldn't access platform secure storage: locked"));
    testing::Answer refused = call("delete_provider", {{"id", id}});
    EXPECT_EQ(refused.json, error_json("credentials",
                                       "the OS credential store refused access: Couldn't access "
                                       "platform secure storage: locked"));
    EXPECT_EQ(provider(id)["has_api_key"], true);

    std::size_t events = fixture.events().size();
    testing::Answer deleted = call("delete_provider", {{"id", id}});
    ASSERT_TRUE(deleted.ok);
    EXPECT_EQ(deleted.json, "null");
    EXPECT_EQ(provider(id), nullptr);
    EXPECT_FALSE(store.peek("provider:" + id));
    testing::Answer again = call("delete_provider", {{"id", id}});
    EXPECT_EQ(again.json, "null");
    EXPECT_EQ(fixture.events().size(), events + 2);
}

TEST_F(ProviderCommands, TestProviderReportsWithinItsDeadline) {
    EXPECT_EQ(call("test_provider", {{"id", "nope"}}).json,
              error_json("not_found", "provider not found"));

    FakeModelServer server(
        ServerFlavor::Ollama,
        {FakeModel{"m", 8192, {"completion", "tools"}, "llama", "llm", true, {}, {}, {}}});
    std::string id = create(input("Box", server.base_url(), "sk"));
    remember_facts(id, server.base_url());
    testing::Answer answer = call("test_provider", {{"id", id}});
    ASSERT_TRUE(answer.ok) << answer.json;
    json result = json::parse(answer.json);
    EXPECT_EQ(result["ok"], true);
    EXPECT_TRUE(result["latency_ms"].is_number_unsigned());
    EXPECT_TRUE(result["error"].is_null());
    ASSERT_EQ(result["models"].size(), 1u);
    EXPECT_EQ(result["models"][0]["context_length"], 8192);
    EXPECT_EQ(result["models"][0]["capabilities"]["reasoning"], "yes");  // seen to reason
    EXPECT_EQ(result["models"][0]["tool_test"]["detail"], "fine");
    EXPECT_EQ(server.requests_to("/api/tags").at(0).header("Authorization"), "Bearer sk");
    EXPECT_FALSE(facts(id, server.base_url()).window);  // a test learns the windows again

    providers::ProviderLimits limits;
    limits.provider_test_deadline = milliseconds(300);
    state().provider_client = providers::ProviderClient(limits);
    server.script("GET", "/api/tags", {Reply::silent()});
    testing::Answer slow = call("test_provider", {{"id", id}});
    ASSERT_TRUE(slow.ok) << slow.json;
    EXPECT_EQ(
        slow.json,
        R"({"ok":false,"latency_ms":null,"models":[],"error":"the server did not respond in time",)"
        R"("error_detail":null})");

    // Nothing listens on port 1: the page words an unreachable server by the detail.
    std::string dead = create(input("Dead", "http://127.0.0.1:1/v1", std::nullopt));
    testing::Answer refused = call("test_provider", {{"id", dead}});
    ASSERT_TRUE(refused.ok) << refused.json;
    json failed = json::parse(refused.json);
    EXPECT_EQ(failed["error_detail"], "server_unreachable") << refused.json;
    EXPECT_TRUE(failed["error"].get<std::string>().starts_with("could not reach the server"))
        << refused.json;
}

TEST_F(ProviderCommands, ListModelsFailsWhenTheServerDoes) {
    std::string closed_url;
    {
        FakeModelServer gone(ServerFlavor::OpenAi);
        closed_url = gone.base_url();
    }
    std::string id = create(input("Gone", closed_url, std::nullopt, "open_ai_compatible"));
    testing::Answer answer = call("list_models", {{"providerId", id}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(json::parse(answer.json)["code"], "provider");

    FakeModelServer server(
        ServerFlavor::Vllm,
        {FakeModel{"Qwen/Qwen3-8B", 32768, {}, "llama", "llm", true, {}, {}, {}}});
    std::string live = create(input("vLLM", server.base_url(), std::nullopt, "open_ai_compatible"));
    testing::Answer listed = call("list_models", {{"providerId", live}});
    ASSERT_TRUE(listed.ok) << listed.json;
    EXPECT_EQ(
        listed.json,
        R"([{"id":"Qwen/Qwen3-8B","kind":"chat","context_length":32768,"capabilities":{"tools":"unknown","vision":"unknown","reasoning":"unknown"},"tool_test":null}])");
}

TEST_F(ProviderCommands, TestModelToolsStoresTheVerdict) {
    ScriptedToolCall right;
    right.id = "c1";
    right.name = "get_weather";
    right.argument_pieces = {R"({"city":"Oslo"})"};
    ScriptedToolCall wrong = right;
    wrong.argument_pieces = {R"({"city":"Bergen"})"};
    struct Case {
        std::vector<ScriptedToolCall> calls;
        bool passed;
        std::string detail;
    };
    const Case cases[] = {
        {{right}, true, "called get_weather with city \"Oslo\""},
        {{wrong}, false, "called get_weather but with city \"Bergen\""},
        {{}, false, "the model answered in text instead of calling the tool"},
    };
    FakeModelServer server(ServerFlavor::OpenAi);
    std::string id = create(input("Box", server.base_url(), std::nullopt, "open_ai_compatible"));
    for (const Case& c : cases) {
        ScriptedReply reply;
        reply.content = {"Sunny."};
        reply.tool_calls = c.calls;
        server.set_reply(reply);
        testing::Answer answer = call("test_model_tools", {{"providerId", id}, {"modelId", "m"}});
        ASSERT_TRUE(answer.ok) << answer.json;
        json check = json::parse(answer.json);
        EXPECT_EQ(check["passed"], c.passed);
        EXPECT_EQ(check["detail"], c.detail);
        EXPECT_EQ(answer.json.substr(0, 10), R"({"passed":)");
    }
    server.script("POST", "/v1/chat/completions",
                  {Reply::json(R"({"error":"tools are not supported"})", 400)});
    testing::Answer refused = call("test_model_tools", {{"providerId", id}, {"modelId", "m"}});
    ASSERT_TRUE(refused.ok);
    EXPECT_EQ(json::parse(refused.json)["detail"],
              "the server refused: the server answered 400: tools are not supported");

    // An unreachable server stores nothing: the earlier check stays.
    std::string closed_url;
    {
        FakeModelServer gone(ServerFlavor::OpenAi);
        closed_url = gone.base_url();
    }
    {
        DatabaseLock lock = state().db.lock();
        ASSERT_TRUE(
            lock->execute("UPDATE providers SET base_url = ?2 WHERE id = ?1", {id, closed_url}));
    }
    EXPECT_EQ(
        json::parse(call("test_model_tools", {{"providerId", id}, {"modelId", "m"}}).json)["code"],
        "provider");
    DatabaseLock lock = state().db.lock();
    EXPECT_EQ(storage::load_model_checks(lock.connection(), id)->at("m").detail,
              "the server refused: the server answered 400: tools are not supported");
}

TEST_F(ProviderCommands, ATestedModelReadsAsTestedThroughTheServerCache) {
    FakeModel listed;
    listed.id = "m";
    FakeModelServer server(ServerFlavor::OpenAi, {listed});
    std::string id = create(input("Box", server.base_url(), std::nullopt, "open_ai_compatible"));
    auto cached = cached_server_models(state(), id);
    ASSERT_TRUE(cached && cached->size() == 1);
    EXPECT_FALSE(cached->front().tool_test);

    ScriptedReply reply;
    ScriptedToolCall call_weather;
    call_weather.id = "c1";
    call_weather.name = "get_weather";
    call_weather.argument_pieces = {R"({"city":"Oslo"})"};
    reply.tool_calls = {call_weather};
    server.set_reply(reply);
    ASSERT_TRUE(call("test_model_tools", {{"providerId", id}, {"modelId", "m"}}).ok);

    // Well within the cache's minute, the listing already carries the new verdict.
    cached = cached_server_models(state(), id);
    ASSERT_TRUE(cached && cached->size() == 1);
    ASSERT_TRUE(cached->front().tool_test);
    EXPECT_TRUE(cached->front().tool_test->tools_passed);
}

TEST_F(ProviderCommands, ToolCheckOfAProviderThatMovedIsDropped) {
    FakeModelServer server(ServerFlavor::OpenAi);
    std::string id = create(input("Box", server.base_url(), std::nullopt, "open_ai_compatible"));
    auto move_to = [&](std::string url) {
        server.on("POST", "/v1/chat/completions",
                  [this, id, url](const test_support::RecordedRequest&) {
                      DatabaseLock lock = state().db.lock();
                      EXPECT_TRUE(lock->execute(
                          "UPDATE providers SET name = 'Renamed', base_url = ?2 WHERE id = ?1",
                          {id, url}));
                      return Reply::json(test_support::openai_completion(ScriptedReply{}));
                  });
    };
    move_to(server.base_url());  // a rename on the same server does not disturb the check
    ASSERT_TRUE(call("test_model_tools", {{"providerId", id}, {"modelId", "m"}}).ok);
    move_to("http://10.9.9.9:1/v1");
    testing::Answer moved = call("test_model_tools", {{"providerId", id}, {"modelId", "m2"}});
    EXPECT_EQ(
        moved.json,
        error_json(
            "conflict",
            "the provider moved to another server during the check, so its results were dropped"));
    DatabaseLock lock = state().db.lock();
    auto checks = storage::load_model_checks(lock.connection(), id);
    EXPECT_TRUE(checks->contains("m"));
    EXPECT_FALSE(checks->contains("m2"));
}

TEST_F(ProviderCommands, TeamModelsAndTheServerCache) {
    EXPECT_EQ(call("team_models", {{"providerId", "nope"}}).json,
              error_json("invalid_input", "provider not found"));

    FakeModelServer server(ServerFlavor::Ollama,
                           {FakeModel{"m", 2048, {}, "llama", "llm", true, {}, {}, {}}});
    std::string id = create(input("Box", server.base_url()));
    testing::Answer listed = call("team_models", {{"providerId", id}});
    ASSERT_TRUE(listed.ok) << listed.json;
    EXPECT_EQ(json::parse(listed.json)[0]["context_length"], 2048);

    // The cache answers for 59 seconds and asks again at 60; a failure is cached too.
    forget_server_models(state(), id);
    ASSERT_TRUE(cached_server_models(state(), id));
    std::size_t asked = server.count("/api/tags");
    fixture.clock().advance(std::chrono::seconds(59));
    ASSERT_TRUE(cached_server_models(state(), id));
    EXPECT_EQ(server.count("/api/tags"), asked);
    fixture.clock().advance(std::chrono::seconds(1));
    server.script("GET", "/api/tags", {Reply::json(R"({"error":"busy"})", 503)});
    EXPECT_FALSE(cached_server_models(state(), id));
    EXPECT_EQ(server.count("/api/tags"), asked + 1);
    EXPECT_FALSE(cached_server_models(state(), id));
    EXPECT_EQ(server.count("/api/tags"), asked + 1);
    EXPECT_EQ(list_server_models(state(), id).error(),
              "its server is unavailable (the server answered 503: busy)");
    EXPECT_EQ(server.count("/api/tags"), asked + 2);

    providers::ProviderLimits limits;
    limits.server_models_deadline = milliseconds(300);
    state().provider_client = providers::ProviderClient(limits);
    server.script("GET", "/api/tags", {Reply::silent()});
    EXPECT_EQ(call("team_models", {{"providerId", id}}).json,
              error_json("invalid_input", "its server did not answer in time"));
}

TEST_F(ProviderCommands, ResolvedProvidersCarryOnlyTheirKeys) {
    FakeModelServer server(ServerFlavor::OpenAi);
    std::string id = create(input("Box", server.base_url(), "sk", "open_ai_compatible"));
    auto endpoint = resolve_provider(state(), id);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->api_key, "sk");

    // The account without an entry, and an empty stored key, give no key at all.
    store.put("provider:" + id, "");
    storage::CredentialCache fresh(store);
    state().credentials = &fresh;
    EXPECT_FALSE(resolve_provider(state(), id)->api_key);
    ASSERT_TRUE(call("list_models", {{"providerId", id}}).ok);
    EXPECT_FALSE(server.requests_to("/v1/models").back().header("Authorization"));
    EXPECT_EQ(resolve_provider(state(), "nope").error(),
              (CommandError{ErrorCode::NotFound, "provider not found"}));
}

}  // namespace
}  // namespace praxle::desktop
