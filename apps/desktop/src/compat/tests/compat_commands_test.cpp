#include "compat/compat_commands.hpp"

#include <future>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/run_registry.hpp"
#include "core/state.hpp"
#include "dispatch/tests/command_fixture.hpp"
#include "praxle/storage/provider.hpp"
#include "praxle/test_support/fake_model_server.hpp"
#include "praxle/test_support/model_script.hpp"
#include "praxle/test_support/wait.hpp"

namespace praxle::desktop {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using test_support::FakeModel;
using test_support::FakeModelServer;
using test_support::ModelScript;
using test_support::RecordedRequest;
using test_support::Reply;
using test_support::ScriptedReply;
using test_support::ScriptedToolCall;
using test_support::ScriptEntry;
using test_support::ServerFlavor;

constexpr std::string_view kA1 =
    "Start vLLM with --enable-auto-tool-choice and a --tool-call-parser that matches the model. "
    "Some models also need their own chat template.";
constexpr std::string_view kA2 =
    "Start llama-server with --jinja so the model's chat template is used for tool calls. Some "
    "models cannot call tools well whatever the setting.";

ScriptedToolCall weather_call(std::string id = "call-1") {
    return {std::move(id), "get_weather", {"{\"city\":", " \"Oslo\"}"}};
}

std::vector<std::string> essay_pieces() {
    return std::vector<std::string>(100, "abc");
}

// A model that does everything the checks ask: calls get_weather, reads tool results back,
// counts tokens, answers JSON, reads the long prompt in 2.5 s and its repeat in 0.2 s, and
// writes a paced essay.
std::vector<ScriptEntry> well_behaved() {
    std::vector<ScriptEntry> entries(8);
    entries[0].contains = "What is 17";
    entries[0].reply.content = {"391"};
    entries[1].tools = true;
    entries[1].tool_result_last = true;
    entries[1].contains = "reference code";
    entries[1].echo_tool_result = true;
    entries[1].reply.content = {"It says: "};
    entries[2].tools = true;
    entries[2].contains = "Look up the weather";
    entries[2].reply.tool_calls = {weather_call()};
    entries[2].reply.finish_reason = "tool_calls";
    entries[2].reply.content = {"All ten are mild and wet."};
    entries[2].calls_until_results = 10;
    entries[3].tools = true;
    entries[3].reply.tool_calls = {weather_call()};
    entries[3].reply.finish_reason = "tool_calls";
    entries[4].json_mode = true;
    entries[4].reply.content = {"{\"city\": \"Oslo\", \"temperature\": 7}"};
    entries[5].contains = "Reference ";
    entries[5].reply.content = {"ok"};
    entries[5].first_delay = milliseconds(2500);
    entries[5].repeat_first_delay = milliseconds(200);
    entries[6].contains = "printing press";
    entries[6].reply.content = essay_pieces();
    entries[6].piece_delay = milliseconds(20);
    entries[7].reply.content = {"ok"};
    for (ScriptEntry& entry : entries)
        entry.usage_from_prompt = true;
    return entries;
}

// The same, with the tool probe (the one request that is not streamed) held until released.
std::vector<ScriptEntry> held_tool_probe() {
    std::vector<ScriptEntry> entries = well_behaved();
    ScriptEntry held = entries[3];
    held.stream = false;
    held.hold = true;
    entries.insert(entries.begin(), held);
    return entries;
}

struct Check {
    std::string state;
    std::string detail;
    json advice;
};

class CompatCommands : public ::testing::Test {
  protected:
    // The server's handler reads the script: the server stops before it goes.
    ~CompatCommands() override {
        if (server)
            server->stop();
    }

    void serve(ServerFlavor flavor, std::vector<FakeModel> models,
               std::vector<ScriptEntry> entries = well_behaved()) {
        server.reset();
        server = std::make_unique<FakeModelServer>(flavor, std::move(models));
        script = std::make_unique<ModelScript>(flavor, &fixture.clock());
        script->set(std::move(entries));
        // The handler holds what it answers with: a request still being answered while
        // the next case replaces the server reads neither member.
        server->on("POST", server->chat_path(),
                   [answers = script.get(), self = server.get()](const RecordedRequest& r) {
                       return answers->answer(r, *self);
                   });
        json in = {{"name", "Box"},
                   {"kind", server->is_ollama() ? "ollama" : "open_ai_compatible"},
                   {"base_url", server->base_url()},
                   {"allow_public", false}};
        testing::Answer created = fixture.call("create_provider", json{{"input", in}}.dump());
        ASSERT_TRUE(created.ok) << created.json;
        provider = json::parse(created.json)["id"];
    }

    testing::Answer run(const std::string& model) {
        return fixture.call("run_compat_check",
                            json{{"providerId", provider}, {"modelId", model}}.dump());
    }

    std::future<testing::Answer> run_async(const std::string& model) {
        return std::async(std::launch::async, [this, model] { return run(model); });
    }

    // The report of a successful run, by check.
    std::map<std::string, Check> checks_of(const testing::Answer& answer) {
        EXPECT_TRUE(answer.ok) << answer.json;
        std::map<std::string, Check> out;
        if (!answer.ok)
            return out;
        const json report = json::parse(answer.json);
        for (const json& c : report["checks"])
            out[c["id"]] = {c["state"], c["detail"], c["advice"]};
        return out;
    }

    // The types of the events sent since the provider was created.
    void mark() { seen_events = fixture.events().size(); }

    std::vector<std::string> new_events() {
        std::vector<std::string> all = fixture.events();
        all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(seen_events));
        return all;
    }

    std::vector<std::string> event_types() {
        std::vector<std::string> types;
        for (const std::string& text : new_events()) {
            json event = json::parse(text)["event"];
            types.push_back(event["type"]);
        }
        std::erase(types, "compat_progress");
        if (!types.empty() && types.front() == "providers_changed")
            types.erase(types.begin());  // the provider's creation
        return types;
    }

    testing::CommandFixture fixture;
    std::unique_ptr<FakeModelServer> server;
    std::unique_ptr<ModelScript> script;
    std::string provider;
    std::size_t seen_events = 0;
};

TEST_F(CompatCommands, WellBehavedServersPassEveryCheckOfEachFlavour) {
    struct Case {
        ServerFlavor flavor;
        std::string server;
    };
    for (const Case& c : std::vector<Case>{{ServerFlavor::Vllm, "vLLM"},
                                           {ServerFlavor::LlamaCpp, "llama.cpp"},
                                           {ServerFlavor::LlamaCppRouter, "llama.cpp"},
                                           {ServerFlavor::LmStudio, "LM Studio"},
                                           {ServerFlavor::Ollama, "Ollama"},
                                           {ServerFlavor::OpenAi, "OpenAI-compatible"}}) {
        SCOPED_TRACE(c.server);
        serve(c.flavor, {FakeModel{"m", 32768, {"tools"}, "llama", "llm", true, {}, {}, {}}});
        testing::Answer answer = run("m");
        auto checks = checks_of(answer);
        ASSERT_EQ(checks.size(), 12u);
        for (const auto& [id, check] : checks) {
            if (id == "context_window" && c.flavor == ServerFlavor::OpenAi) {
                // A plain server names no window anywhere.
                EXPECT_EQ(check.state, "missing");
                EXPECT_EQ(check.detail, "the server does not say how large the window is");
                EXPECT_EQ(check.advice,
                          "Raise the context length in the server's settings, and make sure the "
                          "model supports a window that large.");
                continue;
            }
            if (id == "reasoning") {
                EXPECT_EQ(check.state, "unknown");
                EXPECT_EQ(check.detail,
                          "no thinking came back; a model that does not think looks the same as "
                          "a server with no reasoning parser");
            } else {
                EXPECT_EQ(check.state, "ok") << id << ": " << check.detail;
            }
            EXPECT_TRUE(check.advice.is_null()) << id;
        }
        json report = json::parse(answer.json);
        EXPECT_EQ(report["server"], c.server);
        EXPECT_TRUE(report["prompt_tokens_per_s"].is_number());
        EXPECT_TRUE(report["output_tokens_per_s"].is_number());
        EXPECT_EQ(checks["prefix_cache"].detail,
                  "the first send took 2.5 s to its first token and the second 0.2 s");
        // The tool check passed with the run, and the page heard of it before the end.
        EXPECT_EQ(event_types(),
                  (std::vector<std::string>{"providers_changed", "compat_finished"}));
        DatabaseLock lock = fixture.state().db.lock();
        auto tool_checks = storage::load_model_checks(lock.connection(), provider);
        ASSERT_TRUE(tool_checks);
        EXPECT_EQ(tool_checks->at("m").detail, "passed the compatibility check");
        mark();
    }
}

TEST_F(CompatCommands, ReportsNameEachFaultWithItsAdvice) {
    // llama.cpp sending its tool calls as text.
    {
        auto entries = well_behaved();
        ScriptEntry text_call;
        text_call.tools = true;
        text_call.reply.content = {"<tool_call>{\"name\": \"get_weather\"}</tool_call>"};
        entries.insert(entries.begin(), text_call);
        serve(ServerFlavor::LlamaCpp, {FakeModel{"m", 8192, {}, "llama", "llm", true, {}, {}, {}}},
              entries);
        auto checks = checks_of(run("m"));
        EXPECT_EQ(checks["tool_calls"].state, "missing");
        EXPECT_EQ(checks["tool_calls"].detail,
                  "the model answered in text instead of calling the tool (tried 3 times)");
        EXPECT_EQ(checks["tool_calls"].advice, kA2);
        for (const char* gated : {"tool_results", "streamed_tool_calls", "long_run"}) {
            EXPECT_EQ(checks[gated].state, "not_run");
            EXPECT_EQ(checks[gated].detail, "needs working tool calls");
        }
        EXPECT_EQ(checks["speed"].state, "ok");
        EXPECT_EQ(event_types(), (std::vector<std::string>{"compat_finished"}));
        mark();
    }
    // vLLM refusing the tool request: the run goes on.
    {
        auto entries = well_behaved();
        ScriptEntry refused;
        refused.tools = true;
        refused.error_status = 400;
        refused.error_message = "\"auto\" tool choice requires --enable-auto-tool-choice";
        entries.insert(entries.begin(), refused);
        serve(ServerFlavor::Vllm, {FakeModel{"m", 8192, {}, "llama", "llm", true, {}, {}, {}}},
              entries);
        auto checks = checks_of(run("m"));
        EXPECT_EQ(checks["tool_calls"].state, "missing");
        EXPECT_EQ(checks["tool_calls"].detail,
                  "the server refused (400): \"auto\" tool choice requires "
                  "--enable-auto-tool-choice");
        EXPECT_EQ(checks["tool_calls"].advice, kA1);
        EXPECT_EQ(checks["json_replies"].state, "ok");
    }
}

TEST_F(CompatCommands, OllamaWithoutToolsOrThinkingAndCuttingTheLongPrompt) {
    auto entries = well_behaved();
    ScriptEntry refused;
    refused.tools = true;
    refused.error_status = 400;
    refused.error_message = "registry.ollama.ai/library/m does not support tools";
    entries.insert(entries.begin(), refused);
    for (ScriptEntry& entry : entries) {
        if (entry.contains == "Reference ")
            entry.prompt_tokens = 4096;
    }
    serve(ServerFlavor::Ollama,
          {FakeModel{"m", 131072, {"completion", "thinking"}, "llama", "llm", true, {}, {}, {}}},
          entries);
    auto checks = checks_of(run("m"));
    EXPECT_EQ(checks["tool_calls"].detail,
              "the server refused (400): registry.ollama.ai/library/m does not support tools");
    EXPECT_EQ(checks["tool_calls"].advice,
              "Pick a model that Ollama lists as supporting tools. Models without that label will "
              "not call tools reliably.");
    EXPECT_EQ(checks["reasoning"].state, "missing");
    EXPECT_EQ(checks["reasoning"].detail,
              "the server says the model thinks, but no thinking came back (tried 3 times)");
    EXPECT_EQ(checks["reasoning"].advice,
              "Use a model that Ollama lists as supporting thinking. Others do not return it.");
    EXPECT_EQ(checks["long_prompt"].state, "missing");
    EXPECT_EQ(checks["long_prompt"].detail,
              "the server counted only 4096 of about 32000 prompt tokens, so it cut the prompt "
              "down");
    EXPECT_TRUE(checks["long_prompt"].advice.get<std::string>().starts_with(
        "Praxle asks Ollama for the window"));
    EXPECT_EQ(checks["prefix_cache"].state, "not_run");
    EXPECT_EQ(checks["prefix_cache"].detail, "needs the long prompt to be accepted");
    EXPECT_EQ(checks["speed"].detail, "needs a usable timing of the long prompt");
}

TEST_F(CompatCommands, LmStudioWithoutUsageAndFencedJson) {
    auto entries = well_behaved();
    for (ScriptEntry& entry : entries) {
        entry.usage_from_prompt = false;
        if (entry.json_mode)
            entry.reply.content = {"```json\n{\"city\": \"Oslo\", \"temperature\": 7}\n```"};
    }
    serve(ServerFlavor::LmStudio, {FakeModel{"m", 8192, {}, "llama", "llm", true, {}, {}, {}}},
          entries);
    auto checks = checks_of(run("m"));
    EXPECT_EQ(checks["token_counts"].state, "missing");
    EXPECT_EQ(checks["token_counts"].detail, "the server did not report how many tokens were used");
    EXPECT_EQ(checks["token_counts"].advice,
              "The server did not report how many tokens a prompt used. Praxle falls back to "
              "estimates. A newer version of the server may report them.");
    EXPECT_EQ(checks["json_replies"].state, "missing");
    EXPECT_EQ(checks["json_replies"].detail,
              "the reply was not a JSON object: ```json\n{\"city\": \"Oslo\", \"temperature\": "
              "7}\n``` (tried 3 times)");
    EXPECT_TRUE(checks["json_replies"].advice.get<std::string>().starts_with(
        "The model sometimes answers with text that is not valid JSON."));
    // No count: the timing is kept but cannot give a prompt speed.
    EXPECT_EQ(checks["long_prompt"].state, "unknown");
    EXPECT_EQ(checks["prefix_cache"].state, "ok");
    EXPECT_TRUE(checks["speed"].detail.starts_with(
        "the prompt speed is not measured: the server gave no token count; writes "));
}

TEST_F(CompatCommands, SlowTimingsAreMissingWithBothSpeedsInTheReport) {
    auto entries = well_behaved();
    for (ScriptEntry& entry : entries)
        entry.reply.timings = std::pair{150.0, 5.0};
    serve(ServerFlavor::LlamaCpp, {FakeModel{"m", 8192, {}, "llama", "llm", true, {}, {}, {}}},
          entries);
    testing::Answer answer = run("m");
    auto checks = checks_of(answer);
    EXPECT_EQ(checks["speed"].state, "missing");
    EXPECT_EQ(checks["speed"].detail, "reads 150 prompt tokens/s; writes 5 tokens/s");
    EXPECT_EQ(checks["speed"].advice,
              "This may depend on the hardware or the model, and no setting may fix it. A smaller "
              "or more compressed model usually runs faster.");
    json report = json::parse(answer.json);
    EXPECT_EQ(report["prompt_tokens_per_s"], 150.0);
    EXPECT_EQ(report["output_tokens_per_s"], 5.0);
}

TEST_F(CompatCommands, ARunEndsEarlyWhenTheServerCannotBeUsed) {
    // The listing is refused.
    serve(ServerFlavor::Vllm, {FakeModel{"m", 8192, {}, "llama", "llm", true, {}, {}, {}}});
    server->on("GET", "/v1/models", [](const RecordedRequest&) {
        return Reply::json(R"({"error":{"message":"bad key","type":"auth","code":401}})", 401);
    });
    testing::Answer listed = run("m");
    auto checks = checks_of(listed);
    EXPECT_EQ(checks["model_listed"].state, "unknown");
    EXPECT_TRUE(checks["model_listed"].detail.starts_with("could not list the models: "));
    EXPECT_TRUE(checks["model_listed"].advice.is_null());
    EXPECT_EQ(checks["speed"].detail, "the models could not be listed");
    EXPECT_EQ(json::parse(listed.json)["server"], "unknown");

    // The stream of the JSON reply is cut.
    auto entries = well_behaved();
    for (ScriptEntry& entry : entries) {
        if (entry.json_mode)
            entry.cut_after = 2;
    }
    serve(ServerFlavor::Vllm, {FakeModel{"m", 8192, {}, "llama", "llm", true, {}, {}, {}}},
          entries);
    checks = checks_of(run("m"));
    EXPECT_EQ(checks["token_counts"].state, "ok");
    EXPECT_EQ(checks["json_replies"].state, "unknown");
    EXPECT_EQ(checks["json_replies"].detail, "the connection to the server was lost");
    for (const char* later : {"reasoning", "context_window", "long_prompt", "speed"})
        EXPECT_EQ(checks[later].detail, "the run stopped before this check") << later;
}

TEST_F(CompatCommands, OneRunPerProviderAndItsEntryGoesBeforeTheEnd) {
    auto entries = held_tool_probe();
    serve(ServerFlavor::Vllm, {FakeModel{"m", 8192, {}, "llama", "llm", true, {}, {}, {}}},
          entries);
    auto first = run_async("m");
    ASSERT_TRUE(server->wait_for_requests("/v1/chat/completions", 1));
    EXPECT_EQ(fixture.call("running_compat_check", json{{"providerId", provider}}.dump()).json,
              R"({"model_id":"m","check":"tool_calls"})");
    mark();
    testing::Answer second = run("other");
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(json::parse(second.json)["code"], "conflict");
    EXPECT_EQ(json::parse(second.json)["message"],
              "a compatibility check is already running on this provider");
    EXPECT_TRUE(new_events().empty());

    // The request is recorded before its handler holds it.
    ASSERT_TRUE(test_support::wait_until("the held request", [&] { return script->held() > 0; }));
    ASSERT_TRUE(script->release());
    EXPECT_TRUE(first.get().ok);
    EXPECT_EQ(fixture.call("running_compat_check", json{{"providerId", provider}}.dump()).json,
              "null");
    std::size_t finished = 0;
    for (const std::string& e : new_events())
        finished += e.find("compat_finished") != std::string::npos ? 1u : 0u;
    EXPECT_EQ(finished, 1u);
}

TEST_F(CompatCommands, RunningCheckIsNullBeforeTheFirstProgress) {
    serve(ServerFlavor::Vllm, {FakeModel{"m", 8192, {}, "llama", "llm", true, {}, {}, {}}});
    // The run waits for the database, held by another thread, to read the provider.
    std::promise<void> held, done;
    std::thread holder([&] {
        DatabaseLock lock = fixture.state().db.lock();
        held.set_value();
        done.get_future().wait();
    });
    held.get_future().wait();
    std::future<testing::Answer> running = run_async("m");
    ASSERT_TRUE(test_support::wait_until("the check to be running", [&] {
        return fixture.state().running_checks.find(provider).has_value();
    }));
    EXPECT_EQ(fixture.call("running_compat_check", json{{"providerId", provider}}.dump()).json,
              R"({"model_id":"m","check":null})");
    done.set_value();
    holder.join();
    EXPECT_TRUE(running.get().ok);
}

TEST_F(CompatCommands, CancelStopsAHeldRequestAndStoresNothing) {
    struct Case {
        std::string name;
        std::function<void(std::vector<ScriptEntry>&, FakeModelServer&)> hold;
        std::string path;
        // The held request is the path's n-th.
        std::size_t held_request = 1;
    };
    const std::vector<Case> cases = {
        {"the tool probe", [](auto& e, auto&) { e = held_tool_probe(); }, "/v1/chat/completions"},
        {"a streamed probe", [](auto& e, auto&) { e[4].hold = true; }, "/v1/chat/completions"},
        {"the model information",
         [](auto&, FakeModelServer& s) {
             // The first listing answers; the one of the window check is held.
             auto gate = s.gate();
             auto listings = std::make_shared<std::atomic<int>>(0);
             s.on("GET", "/v1/models", [gate, listings](const RecordedRequest&) {
                 Reply reply = Reply::json(
                     R"({"object":"list","data":[{"id":"m","object":"model","owned_by":"vllm"}]})");
                 if (listings->fetch_add(1) >= 1)
                     reply.hold(gate);
                 return reply;
             });
         },
         "/v1/models", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto entries = well_behaved();
        serve(ServerFlavor::Vllm, {FakeModel{"m", 8192, {}, "llama", "llm", true, {}, {}, {}}},
              entries);
        c.hold(entries, *server);
        script->set(entries);
        mark();
        auto running = run_async("m");
        // The held one, not an earlier request of the path still being answered.
        ASSERT_TRUE(server->wait_for_requests(c.path, c.held_request));
        ASSERT_TRUE(server->wait_for_in_flight(c.path, 1));
        const std::size_t before = server->requests().size();
        EXPECT_EQ(fixture.call("cancel_compat_check", json{{"providerId", provider}}.dump()).json,
                  "true");
        testing::Answer answer = running.get();
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.json, R"({"code":"cancelled","message":"cancelled"})");
        // The held request was given up and nothing followed it.
        EXPECT_EQ(server->requests().size(), before);
        EXPECT_EQ(
            fixture.call("compat_report", json{{"providerId", provider}, {"modelId", "m"}}.dump())
                .json,
            "null");
        EXPECT_EQ(event_types(), (std::vector<std::string>{"compat_finished"}));
    }
    EXPECT_EQ(fixture.call("cancel_compat_check", json{{"providerId", provider}}.dump()).json,
              "false");
}

TEST_F(CompatCommands, AProviderMovedDuringTheRunDropsItsResults) {
    FakeModelServer elsewhere(ServerFlavor::Vllm);
    const std::vector<std::pair<std::string, json>> moves = {
        {"update_provider",
         {{"input",
           {{"name", "Box"},
            {"kind", "open_ai_compatible"},
            {"base_url", elsewhere.base_url()},
            {"allow_public", false}}}}},
        {"delete_provider", json::object()},
    };
    for (const auto& [command, extra] : moves) {
        SCOPED_TRACE(command);
        serve(ServerFlavor::Vllm, {FakeModel{"m", 8192, {}, "llama", "llm", true, {}, {}, {}}},
              held_tool_probe());
        auto running = run_async("m");
        ASSERT_TRUE(server->wait_for_in_flight("/v1/chat/completions", 1));
        json args = extra;
        args["id"] = provider;
        ASSERT_TRUE(fixture.call(command, args.dump()).ok);
        script->release();
        testing::Answer answer = running.get();
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(json::parse(answer.json)["code"], "conflict");
        EXPECT_EQ(json::parse(answer.json)["message"],
                  "the provider moved to another server during the check, so its results were "
                  "dropped");
    }
}

TEST_F(CompatCommands, OtherWorkOnTheProviderDuringTheLongPromptSpoilsItsTimings) {
    struct Case {
        std::string name;
        std::function<void(AppState&, const std::string&)> start;
        std::function<void(AppState&)> end;
    };
    const std::vector<Case> cases = {
        {"a chat's reply",
         [](AppState& state, const std::string& id) {
             ASSERT_TRUE(register_run(state, "chat", testing::provider_run(id)).has_value());
         },
         [](AppState& state) { unregister_run(state, "chat"); }},
        {"a compaction",
         [](AppState& state, const std::string& id) {
             (void)state.running_compactions.put("chat",
                                                 RunningCompaction{CancellationToken(), 1, id});
         },
         [](AppState& state) { state.running_compactions.remove("chat"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto entries = well_behaved();
        for (ScriptEntry& entry : entries) {
            if (entry.contains == "Reference ")
                entry.hold = true;
        }
        serve(ServerFlavor::Vllm, {FakeModel{"m", 8192, {}, "llama", "llm", true, {}, {}, {}}},
              entries);
        auto running = run_async("m");
        ASSERT_TRUE(
            test_support::wait_until("the held request", [&] { return script->held() > 0; }));
        c.start(fixture.state(), provider);
        script->release();
        ASSERT_TRUE(
            test_support::wait_until("the held repeat", [&] { return script->held() > 0; }));
        c.end(fixture.state());
        script->release();
        auto checks = checks_of(running.get());
        EXPECT_EQ(checks["long_prompt"].state, "ok");
        EXPECT_EQ(checks["prefix_cache"].state, "unknown");
        EXPECT_EQ(checks["prefix_cache"].detail,
                  "Praxle had other work on this provider during the timing, so the timing cannot "
                  "be trusted");
        EXPECT_TRUE(checks["speed"].detail.starts_with(
            "the prompt speed is not measured: other work on this provider; writes "))
            << checks["speed"].detail;
    }
}

// Work on the provider that spoils a timing: a reply or a compaction on it, but not a reply that
// waits for an approval or for its team jobs, nor one on another provider.
TEST_F(CompatCommands, OnlyWorkThatAsksTheServerCountsAsInUse) {
    struct Case {
        std::string name;
        std::string run_provider;
        bool approval_pending;
        bool waiting_on_workers;
        bool compaction;
        bool in_use;
    };
    const std::vector<Case> cases = {
        {"nothing", "", false, false, false, false},
        {"a reply", "p", false, false, false, true},
        {"a reply on another provider", "q", false, false, false, false},
        {"a reply waiting for an approval", "p", true, false, false, false},
        {"a reply waiting for its team jobs", "p", false, true, false, false},
        {"a waiting reply beside a compaction", "p", false, true, true, true},
    };
    AppState& state = fixture.state();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.run_provider.empty()) {
            ASSERT_TRUE(register_run(state, "chat", testing::provider_run(c.run_provider)));
            state.runs.set_approval_pending("chat", c.approval_pending);
            state.runs.set_waiting_on_workers("chat", c.waiting_on_workers);
        }
        if (c.compaction)
            (void)state.running_compactions.put("other",
                                                RunningCompaction{CancellationToken(), 1, "p"});
        EXPECT_EQ(provider_in_use(state, "p"), c.in_use);
        (void)unregister_run(state, "chat");
        state.running_compactions.remove("other");
    }
}

TEST_F(CompatCommands, AThinkStartLearnedBeforeACancelIsSaved) {
    auto entries = well_behaved();
    for (ScriptEntry& entry : entries) {
        if (entry.json_mode)
            entry.hold = true;
        if (!entry.contains && !entry.tools && !entry.json_mode)
            entry.reply.content = {"<think>hm</think>ok"};  // the token request
    }
    serve(ServerFlavor::Vllm, {FakeModel{"m", 8192, {}, "llama", "llm", true, {}, {}, {}}},
          entries);
    auto running = run_async("m");
    ASSERT_TRUE(test_support::wait_until("the held request", [&] { return script->held() > 0; }));
    ASSERT_EQ(script->held(), 1u);
    EXPECT_EQ(fixture.call("cancel_compat_check", json{{"providerId", provider}}.dump()).json,
              "true");
    EXPECT_FALSE(running.get().ok);
    DatabaseLock lock = fixture.state().db.lock();
    auto starts = storage::load_think_starts(lock.connection(), provider);
    ASSERT_TRUE(starts);
    ASSERT_EQ(starts->size(), 1u);
    EXPECT_EQ(starts->front().first, "m");
}

TEST_F(CompatCommands, TheStoredReportIsAnsweredAsStoredAndARerunReplacesIt) {
    serve(ServerFlavor::Vllm, {FakeModel{"m", 8192, {}, "llama", "llm", true, {}, {}, {}}});
    const json args = {{"providerId", provider}, {"modelId", "m"}};
    EXPECT_EQ(fixture.call("compat_report", args.dump()).json, "null");
    testing::Answer first = run("m");
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(fixture.call("compat_report", args.dump()).json, first.json);

    fixture.clock().advance(std::chrono::hours(1));
    auto entries = well_behaved();
    ScriptEntry text_call;
    text_call.tools = true;
    text_call.reply.content = {"I would rather not."};
    entries.insert(entries.begin(), text_call);
    script->set(entries);
    testing::Answer second = run("m");
    ASSERT_TRUE(second.ok);
    EXPECT_NE(second.json, first.json);
    EXPECT_EQ(fixture.call("compat_report", args.dump()).json, second.json);
    // A missing tool check leaves the passed one of the first run alone.
    {
        DatabaseLock lock = fixture.state().db.lock();
        auto tool_checks = storage::load_model_checks(lock.connection(), provider);
        ASSERT_TRUE(tool_checks);
        EXPECT_TRUE(tool_checks->at("m").tools_passed);
        // A stored text that is not a report reads as none.
        ASSERT_TRUE(lock->execute("UPDATE model_compat_reports SET report = 'not json'", {}));
    }
    EXPECT_EQ(fixture.call("compat_report", args.dump()).json, "null");
}

}  // namespace
}  // namespace praxle::desktop
