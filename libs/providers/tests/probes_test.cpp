#include "praxle/providers/probes.hpp"

#include <gtest/gtest.h>

#include "praxle/base/json_value.hpp"

#include "praxle/test_support/fake_model_server.hpp"

namespace praxle::providers {
namespace {

using test_support::FakeHttpServer;
using test_support::FakeModel;
using test_support::FakeModelServer;
using test_support::RawTcpServer;
using test_support::Reply;
using test_support::ScriptedReply;
using test_support::ScriptedToolCall;
using test_support::ServerFlavor;

ProviderEndpoint endpoint_of(const FakeModelServer& server) {
    return *build_provider_endpoint(
        server.is_ollama() ? ProviderKind::Ollama : ProviderKind::OpenAiCompatible,
        server.base_url(), std::nullopt);
}

ScriptedReply with_pieces(std::vector<std::string> content,
                          std::vector<std::string> reasoning = {}) {
    ScriptedReply r;
    r.content = std::move(content);
    r.reasoning = std::move(reasoning);
    return r;
}

TEST(ProbeThinking, TheFirstVisibleTextDecides) {
    struct Case {
        ServerFlavor flavor;
        std::vector<std::string> pieces;  // raw stream lines
        bool reasons;
    };
    const Case cases[] = {
        {ServerFlavor::OpenAi,
         {"data: {\"choices\":[{\"delta\":{\"content\":\"  \"}}]}\n\n",
          "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"17 times 23\"}}]}\n\n"},
         true},
        {ServerFlavor::OpenAi,
         {"data: {\"choices\":[{\"delta\":{\"content\":\"<think>hm\"}}]}\n\n"},
         true},
        // A plain answer is held back while a late "</think>" may come, so it ends the stream.
        {ServerFlavor::Ollama, {"{\"message\":{\"content\":\"391\"}}\n{\"done\":true}\n"}, false},
        {ServerFlavor::Ollama, {"{\"message\":{\"content\":\"\",\"thinking\":\"First\"}}\n"}, true},
    };
    for (const Case& c : cases) {
        FakeModelServer server(c.flavor,
                               {FakeModel{"m", 8192, {}, "llama", "llm", true, {}, {}, {}}});
        // Streams that show reasoning never end by themselves: the probe must stop them.
        server.script("POST", server.chat_path(), {Reply::pieces(c.pieces).hang()});
        ProviderClient client;
        auto reasons = probe_thinking(client, endpoint_of(server), "m");
        ASSERT_TRUE(reasons) << format_provider_error(reasons.error());
        EXPECT_EQ(*reasons, c.reasons) << c.pieces.front();
        auto sent = server.requests_to(server.chat_path()).at(0).json();
        EXPECT_EQ(sent["messages"][0]["content"], "What is 17 * 23?");
        if (server.is_ollama()) {
            EXPECT_EQ(sent["options"]["num_ctx"], 8192);
        }
    }
    FakeModelServer refusing(ServerFlavor::OpenAi);
    refusing.script("POST", "/v1/chat/completions",
                    {Reply::json(R"({"error":"model not loaded"})", 503)});
    ProviderClient client;
    auto refused = probe_thinking(client, endpoint_of(refusing), "m");
    ASSERT_FALSE(refused);
    EXPECT_EQ(format_provider_error(refused.error()), "the server answered 503: model not loaded");
}

TEST(ProbeHealth, AnyAnswerButAKeyDemand) {
    // Each client goes before its server, so no idle connection outlives the server.
    auto base = [](const std::string& url) { return *validate_endpoint_url(url + "/v1"); };
    {
        FakeHttpServer server;
        HttpClient http(configure_provider_http());
        server.script("GET", "/health", {Reply::json("{}", 404)});
        EXPECT_TRUE(probe_health(http, base(server.url())));
        EXPECT_EQ(server.requests_to("/health").at(0).header("User-Agent"), "Praxle/0.3.9");
    }
    {
        FakeHttpServer server;
        HttpClient http(configure_provider_http());
        server.script("GET", "/health", {Reply::json("{}", 401)});
        server.script("GET", "/", {Reply::json("{}", 200)});
        EXPECT_FALSE(probe_health(http, base(server.url())));
        EXPECT_EQ(server.count("/"), 0u);
    }
    HttpClient http(configure_provider_http());
    {
        RawTcpServer server([](RawTcpServer::Connection& c) {
            std::string request = c.read_request();
            if (request.starts_with("GET /health ")) {
                c.reset();
            } else {
                c.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            }
        });
        EXPECT_TRUE(probe_health(http, base(server.url())));
    }
    std::string closed_url;
    {
        RawTcpServer gone([](RawTcpServer::Connection& c) { c.reset(); });
        closed_url = gone.url();
    }
    EXPECT_FALSE(probe_health(http, base(closed_url)));
}

TEST(JudgeWeatherCall, Verdicts) {
    struct Case {
        std::optional<std::string> name;
        nlohmann::json arguments;
        bool passed;
        std::string detail;
    };
    const Case cases[] = {
        {std::nullopt, nullptr, false, "the model answered in text instead of calling the tool"},
        {"weather", {{"city", "Oslo"}}, false, "called an unknown tool \"weather\""},
        {"get_weather", nullptr, false, "called get_weather with unusable arguments: null"},
        {"get_weather",
         {{"town", "Oslo"}, {"city", 5}},
         false,
         R"(called get_weather with unusable arguments: {"city":5,"town":"Oslo"})"},
        {"get_weather",
         {{"city", "Oslo, Norway"}},
         true,
         "called get_weather with city \"Oslo, Norway\""},
        {"get_weather", {{"city", "OSLO"}}, true, "called get_weather with city \"OSLO\""},
        {"get_weather", {{"city", "Bergen"}}, false, "called get_weather but with city \"Bergen\""},
        {"get_weather", {{"city", "osl"}}, false, "called get_weather but with city \"osl\""},
        {"get_weather", {{"city", ""}}, false, "called get_weather but with city \"\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(judge_weather_call(c.name, c.arguments), (ToolVerdict{c.passed, c.detail}))
            << c.arguments.dump();
    }
    EXPECT_EQ(
        json::dump_compact(weather_tool_definition()),
        R"({"function":{"description":"Get the current weather for a city.","name":"get_weather",)"
        R"("parameters":{"properties":{"city":{"description":"City name","type":"string"}},)"
        R"("required":["city"],"type":"object"}},"type":"function"})");
}

TEST(ProbeToolCall, JudgesWhatTheModelDid) {
    ScriptedToolCall right;
    right.id = "c1";
    right.name = "get_weather";
    right.argument_pieces = {"{\"city\":\"Oslo\"}"};
    ScriptedToolCall wrong = right;
    wrong.argument_pieces = {"{\"city\":\"Bergen\"}"};
    ScriptedToolCall broken = right;
    broken.argument_pieces = {"{\"city\":"};

    struct Case {
        ServerFlavor flavor;
        std::vector<ScriptedToolCall> calls;
        ToolVerdict verdict;
    };
    const Case cases[] = {
        {ServerFlavor::OpenAi, {right}, {true, "called get_weather with city \"Oslo\""}},
        {ServerFlavor::OpenAi, {wrong}, {false, "called get_weather but with city \"Bergen\""}},
        {ServerFlavor::OpenAi,
         {broken},
         {false, "called get_weather with unusable arguments: null"}},
        {ServerFlavor::OpenAi,
         {},
         {false, "the model answered in text instead of calling the tool"}},
        {ServerFlavor::Ollama, {right}, {true, "called get_weather with city \"Oslo\""}},
        {ServerFlavor::Ollama, {wrong}, {false, "called get_weather but with city \"Bergen\""}},
        {ServerFlavor::Ollama,
         {},
         {false, "the model answered in text instead of calling the tool"}},
    };
    for (const Case& c : cases) {
        FakeModelServer server(c.flavor,
                               {FakeModel{"m", 4096, {}, "llama", "llm", true, {}, {}, {}}});
        ScriptedReply reply = with_pieces({"It is sunny."});
        reply.tool_calls = c.calls;
        server.set_reply(reply);
        ProviderClient client;
        auto verdict = probe_tool_call(client, endpoint_of(server), "m");
        ASSERT_TRUE(verdict) << format_provider_error(verdict.error());
        EXPECT_EQ(*verdict, c.verdict);
        auto sent = server.requests_to(server.chat_path()).at(0).json();
        EXPECT_EQ(sent["stream"], false);
        EXPECT_EQ(sent["tools"][0]["function"]["name"], "get_weather");
        EXPECT_EQ(sent.contains("tool_choice"), !server.is_ollama());
        if (server.is_ollama()) {
            EXPECT_EQ(sent["options"]["num_ctx"], 4096);
        }
    }
    FakeModelServer refusing(ServerFlavor::Ollama);
    refusing.script("POST", "/api/chat",
                    {Reply::json(R"({"error":"does not support tools"})", 400)});
    ProviderClient client;
    auto refused = probe_tool_call(client, endpoint_of(refusing), "m");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ProviderError::Kind::Status);
    EXPECT_FALSE(refusing.requests_to("/api/chat").at(0).json().contains("options"));
}

}  // namespace
}  // namespace praxle::providers
