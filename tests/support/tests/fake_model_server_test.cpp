#include "praxle/test_support/fake_model_server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace praxle::test_support {
namespace {

using nlohmann::json;

json event_json(const std::string& event) {
    EXPECT_TRUE(event.starts_with("data: ") && event.ends_with("\n\n")) << event;
    return json::parse(event.substr(6), nullptr, false);
}

// Pieces that JSON must escape, and one that holds the byte the chunk's layout is found by.
TEST(OpenAiSse, EachEventIsAChunkOfItsOwnAndPiecesArriveAsWritten) {
    ScriptedReply reply;
    reply.progress = {{10, 20, 0}};
    reply.reasoning = {"think \"hard\"", "\x01"};
    reply.reasoning_key = "reasoning";
    reply.content = {"Hel", "lo\n\t\\ ", "\xce\xb1\xce\xb2 \xf0\x9f\x99\x82", "", "\x01"};
    reply.tool_calls = {{"call-1", "read_file", {"{\"pa", "th\": \"a\"}"}}};
    reply.usage = std::pair<std::uint32_t, std::uint32_t>{3, 4};
    reply.timings = std::pair<double, double>{1.5, 2.5};

    const std::vector<std::string> events = openai_sse(reply);
    // progress, role, 2 reasoning, 5 content, 1 + 2 tool-call chunks, finish, usage, [DONE]
    ASSERT_EQ(events.size(), 15u);
    std::string reasoning, content, arguments;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        const json chunk = event_json(events[i]);
        ASSERT_FALSE(chunk.is_discarded()) << events[i];
        if (chunk["choices"].empty())
            continue;
        const json& delta = chunk["choices"][0]["delta"];
        EXPECT_EQ(chunk["object"], "chat.completion.chunk");
        reasoning += delta.value("reasoning", "");
        content += delta.value("content", "");
        if (delta.contains("tool_calls"))
            arguments += delta["tool_calls"][0]["function"].value("arguments", "");
    }
    EXPECT_EQ(reasoning, "think \"hard\"\x01");
    EXPECT_EQ(content, "Hello\n\t\\ \xce\xb1\xce\xb2 \xf0\x9f\x99\x82\x01");
    EXPECT_EQ(arguments, "{\"path\": \"a\"}");
    EXPECT_EQ(event_json(events[0])["prompt_progress"]["total"], 20);
    EXPECT_EQ(event_json(events[12])["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(event_json(events[12])["timings"]["predicted_per_second"], 2.5);
    EXPECT_EQ(event_json(events[13])["usage"]["total_tokens"], 7);
    EXPECT_EQ(events.back(), "data: [DONE]\n\n");
}

// Discovery and remote access need servers on loopback addresses other than 127.0.0.1, on a
// port the test chooses.
TEST(FakeModelServerBind, ListensOnTheAddressAndPortAsked) {
    FakeModelServer first(ServerFlavor::Ollama, {}, BindAddress{"127.0.0.2", 0});
    EXPECT_EQ(first.url("/api/tags"),
              "http://127.0.0.2:" + std::to_string(first.port()) + "/api/tags");
    httplib::Client client("127.0.0.2", first.port());
    auto answer = client.Get("/api/tags");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);

    FakeModelServer six(ServerFlavor::OpenAi, {}, BindAddress{"::1", 0});
    EXPECT_TRUE(six.url().starts_with("http://[::1]:")) << six.url();

    const int port = first.port();
    first.stop();
    FakeHttpServer again(BindAddress{"127.0.0.2", port});
    EXPECT_EQ(again.port(), port);
}

}  // namespace
}  // namespace praxle::test_support
