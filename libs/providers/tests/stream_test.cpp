#include <gtest/gtest.h>

#include "praxle/providers/stream.hpp"
#include "praxle/test_support/fake_model_server.hpp"

namespace praxle::providers {
namespace {

using std::chrono::milliseconds;
using test_support::FakeModelServer;
using test_support::Reply;
using test_support::ScriptedReply;
using test_support::ScriptedToolCall;
using test_support::ServerFlavor;

// The wire's word for a reply's end, as the cases spell it.
std::string finish_word(std::optional<FinishReason> reason) {
    if (!reason)
        return "";
    switch (*reason) {
        case FinishReason::Stop:
            return "stop";
        case FinishReason::Length:
            return "length";
        case FinishReason::ToolCalls:
            return "tool_calls";
        case FinishReason::Error:
            return "error";
        case FinishReason::Other:
            return "other";
    }
    return "";
}

struct Collected {
    std::vector<StreamEvent> events;
    std::string content;
    std::string reasoning;
    int responded = 0;
    int tool_deltas = 0;

    StreamCallback sink() {
        return [this](StreamEvent e) {
            if (auto* c = std::get_if<events::Content>(&e))
                content += c->text;
            if (auto* r = std::get_if<events::Reasoning>(&e))
                reasoning += r->text;
            if (std::holds_alternative<events::Responded>(e))
                ++responded;
            if (std::holds_alternative<events::ToolCallDelta>(e))
                ++tool_deltas;
            events.push_back(std::move(e));
        };
    }
};

ChatRequest hello_request(std::string model = "m") {
    ChatRequest r;
    r.model = std::move(model);
    r.messages.push_back({ChatRole::User, "hello", {}, std::nullopt});
    return r;
}

ProviderEndpoint endpoint_of(const FakeModelServer& server,
                             std::optional<std::string> key = std::nullopt) {
    return *build_provider_endpoint(
        server.is_ollama() ? ProviderKind::Ollama : ProviderKind::OpenAiCompatible,
        server.base_url(), std::move(key));
}

ScriptedToolCall call(std::string id, std::string name, std::vector<std::string> pieces) {
    ScriptedToolCall c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.argument_pieces = std::move(pieces);
    return c;
}

class StreamEachKind : public ::testing::TestWithParam<ServerFlavor> {};

TEST_P(StreamEachKind, ContentReasoningAndTwoToolCalls) {
    FakeModelServer server(GetParam());
    ScriptedReply reply;
    reply.reasoning = {"Let me ", "look."};
    reply.content = {"Reading ", "two files."};
    reply.tool_calls = {call("call_x", "read_file", {"{\"path\":", "\"a.txt\"}"}),
                        call("call_y", "read_file", {"{\"path\":\"b.txt\"}"})};
    reply.finish_reason = "tool_calls";
    reply.usage = std::pair<std::uint32_t, std::uint32_t>{120, 30};
    server.set_reply(reply);

    ProviderClient client;
    Collected got;
    auto result = stream_chat(client, endpoint_of(server, "sk-test"), hello_request(),
                              CancellationToken(), got.sink());
    ASSERT_TRUE(result) << format_provider_error(result.error());
    EXPECT_EQ(got.responded, 1);
    EXPECT_TRUE(std::holds_alternative<events::Responded>(got.events.front()));
    EXPECT_EQ(got.reasoning, "Let me look.");
    EXPECT_EQ(got.content, "Reading two files.");
    EXPECT_GE(got.tool_deltas, 2);
    ASSERT_EQ(result->tool_calls.size(), 2u);
    EXPECT_EQ(result->tool_calls[0].name, "read_file");
    EXPECT_EQ(nlohmann::json::parse(result->tool_calls[0].arguments),
              (nlohmann::json{{"path", "a.txt"}}));
    EXPECT_EQ(nlohmann::json::parse(result->tool_calls[1].arguments),
              (nlohmann::json{{"path", "b.txt"}}));
    if (!server.is_ollama()) {
        EXPECT_EQ(result->tool_calls[0].id, "call_x");
        EXPECT_EQ(result->tool_calls[1].id, "call_y");
    } else {
        EXPECT_EQ(result->tool_calls[0].id, "call_0");
        EXPECT_EQ(result->tool_calls[1].id, "call_1");
    }
    EXPECT_EQ(result->finish_reason, FinishReason::ToolCalls);
    EXPECT_EQ(result->token_counts, (TokenCounts{120, 30}));
    EXPECT_FALSE(result->cancelled);

    auto sent = server.requests_to(server.chat_path()).at(0);
    EXPECT_EQ(sent.header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.json()["stream"], true);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamEachKind,
                         ::testing::Values(ServerFlavor::OpenAi, ServerFlavor::LlamaCpp,
                                           ServerFlavor::Ollama));

TEST(StreamChat, RefusedStreamOptionsAreRetriedAndRemembered) {
    FakeModelServer server(ServerFlavor::Vllm);
    auto stream = Reply::pieces(test_support::openai_sse(ScriptedReply{}));
    server.script(
        "POST", "/v1/chat/completions",
        {Reply::json(
             R"({"object":"error","message":"Unknown field stream_options","type":"BadRequest","code":422})",
             422),
         stream});
    ProviderClient client;
    Collected got;
    auto first =
        stream_chat(client, endpoint_of(server), hello_request(), CancellationToken(), got.sink());
    ASSERT_TRUE(first) << format_provider_error(first.error());
    auto second =
        stream_chat(client, endpoint_of(server), hello_request(), CancellationToken(), got.sink());
    ASSERT_TRUE(second);
    auto sent = server.requests_to("/v1/chat/completions");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(sent[0].json().contains("stream_options"));
    EXPECT_FALSE(sent[1].json().contains("stream_options"));
    EXPECT_FALSE(sent[2].json().contains("stream_options"));
}

TEST(StreamChat, FailedRetryRemembersNothing) {
    FakeModelServer server(ServerFlavor::OpenAi);
    server.script("POST", "/v1/chat/completions",
                  {Reply::json(R"({"error":"stream_options is not allowed"})", 400),
                   Reply::json(R"({"error":"still broken"})", 500),
                   Reply::pieces(test_support::openai_sse(ScriptedReply{}))});
    ProviderClient client;
    Collected got;
    auto first =
        stream_chat(client, endpoint_of(server), hello_request(), CancellationToken(), got.sink());
    ASSERT_FALSE(first);
    EXPECT_EQ(format_provider_error(first.error()), "the server answered 500: still broken");
    EXPECT_TRUE(got.events.empty());
    ASSERT_TRUE(
        stream_chat(client, endpoint_of(server), hello_request(), CancellationToken(), got.sink()));
    EXPECT_TRUE(server.requests_to("/v1/chat/completions").at(2).json().contains("stream_options"));
}

TEST(StreamChat, RefusedThinkingParametersAreDropped) {
    FakeModelServer server(ServerFlavor::OpenAi);
    server.script(
        "POST", "/v1/chat/completions",
        {Reply::json(R"({"error":"stream_options unsupported"})", 400),
         Reply::json(R"({"error":{"message":"unknown parameter reasoning_effort","type":"x"}})",
                     422),
         Reply::pieces(test_support::openai_sse(ScriptedReply{}))});
    ProviderClient client;
    Collected got;
    ChatRequest request = hello_request();
    request.thinking = Thinking::Off;
    auto reply = stream_chat(client, endpoint_of(server), request, CancellationToken(), got.sink());
    ASSERT_TRUE(reply) << format_provider_error(reply.error());
    EXPECT_TRUE(reply->thinking_dropped);
    auto sent = server.requests_to("/v1/chat/completions");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(sent[1].json().contains("reasoning_effort"));
    EXPECT_FALSE(sent[2].json().contains("reasoning_effort"));
    EXPECT_FALSE(sent[2].json().contains("chat_template_kwargs"));
    // The stream_options retry failed (with the thinking refusal), so nothing was remembered.
    EXPECT_FALSE(client.refuses_stream_options(server_key(server.base_url())));

    FakeModelServer ollama(ServerFlavor::Ollama);
    ollama.script("POST", "/api/chat",
                  {Reply::json(R"({"error":"\"m\" does not support thinking"})", 400),
                   Reply::pieces(test_support::ollama_ndjson(ScriptedReply{}))});
    ChatRequest think = hello_request();
    think.thinking = Thinking::High;
    auto ollama_reply =
        stream_chat(client, endpoint_of(ollama), think, CancellationToken(), got.sink());
    ASSERT_TRUE(ollama_reply);
    EXPECT_TRUE(ollama_reply->thinking_dropped);
    EXPECT_EQ(ollama.requests_to("/api/chat").at(0).json()["think"], "high");
    EXPECT_FALSE(ollama.requests_to("/api/chat").at(1).json().contains("think"));
}

TEST(StreamChat, HowStreamsEnd) {
    struct Case {
        ServerFlavor flavor;
        std::vector<std::string> pieces;
        std::string expected;  // "ok:<finish>:<content>" or the error text
    };
    const Case cases[] = {
        {ServerFlavor::OpenAi,
         {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: [DONE]\n\ndata: "
          "{\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n"},
         "ok:stop:a"},
        {ServerFlavor::OpenAi,
         {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":\"length\"}]}\n\n"},
         "ok:length:a"},
        {ServerFlavor::OpenAi,
         {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"},
         "the connection to the server was lost"},
        {ServerFlavor::OpenAi,
         {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: [DONE]"},
         "ok:stop:a"},
        {ServerFlavor::Ollama,
         {"{\"message\":{\"content\":\"a\"},\"done\":false}\n"},
         "the connection to the server was lost"},
        {ServerFlavor::Ollama,
         {"{\"message\":{\"content\":\"a\"}}\n{\"done\":true,\"done_reason\":\"stop\"}"},
         "ok:stop:a"},
        {ServerFlavor::Ollama,
         {"{\"message\":{\"content\":\"a\"}}\nnot json\n"},
         "unexpected response from the server: bad stream chunk: "},
        {ServerFlavor::OpenAi,
         {"data: {\"error\":{\"message\":\"out of memory\"}}\n\n"},
         "the server reported an error: out of memory"},
    };
    for (const Case& c : cases) {
        FakeModelServer server(c.flavor);
        server.script("POST", server.chat_path(), {Reply::pieces(c.pieces)});
        ProviderClient client;
        Collected got;
        auto reply = stream_chat(client, endpoint_of(server), hello_request(), CancellationToken(),
                                 got.sink());
        std::string shown = reply ? "ok:" + finish_word(reply->finish_reason) + ":" + got.content
                                  : format_provider_error(reply.error());
        EXPECT_TRUE(shown.starts_with(c.expected)) << c.pieces.front() << " gave " << shown;
    }
}

TEST(StreamChat, ProgressKeepsTheFirstReplyWait) {
    FakeModelServer server(ServerFlavor::LlamaCpp);
    ProviderLimits limits;
    limits.first_reply_wait = milliseconds(400);
    limits.chunk_wait = milliseconds(20);
    ProviderClient client(limits);

    server.script(
        "POST", "/v1/chat/completions",
        {Reply::pieces({"data: {\"prompt_progress\":{\"total\":10,\"processed\":5}}\n\n"}).hang()});
    Collected got;
    auto start = std::chrono::steady_clock::now();
    auto stalled =
        stream_chat(client, endpoint_of(server), hello_request(), CancellationToken(), got.sink());
    ASSERT_FALSE(stalled);
    EXPECT_EQ(format_provider_error(stalled.error()), "the server did not respond in time");
    EXPECT_GE(std::chrono::steady_clock::now() - start, limits.first_reply_wait);
    EXPECT_TRUE(std::holds_alternative<events::PromptProgress>(got.events.at(1)));

    ProviderLimits slow_first = limits;
    slow_first.first_reply_wait = std::chrono::seconds(60);
    ProviderClient patient(slow_first);
    server.script(
        "POST", "/v1/chat/completions",
        {Reply::pieces({"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n"}).hang()});
    start = std::chrono::steady_clock::now();
    auto after_content =
        stream_chat(patient, endpoint_of(server), hello_request(), CancellationToken(), got.sink());
    ASSERT_FALSE(after_content);
    EXPECT_EQ(after_content.error().kind, ProviderError::Kind::Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(StreamChat, CancelWhileStreamingKeepsTheToolCalls) {
    FakeModelServer server(ServerFlavor::OpenAi);
    ScriptedReply reply;
    reply.tool_calls = {call("c1", "read_file", {"{}"})};
    auto sse = test_support::openai_sse(reply);
    auto gate = server.gate();
    Reply stalling = Reply::pieces({});
    for (const auto& e : sse) {
        if (e.find("[DONE]") != std::string::npos ||
            e.find("finish_reason\":\"stop") != std::string::npos)
            break;
        stalling.send(e);
    }
    stalling.wait(gate);
    server.script("POST", "/v1/chat/completions", {stalling});

    ProviderClient client;
    CancellationToken token;
    Collected got;
    StreamCallback inner = got.sink();
    auto result =
        stream_chat(client, endpoint_of(server), hello_request(), token, [&](StreamEvent e) {
            bool delta = std::holds_alternative<events::ToolCallDelta>(e);
            inner(std::move(e));
            if (delta && got.tool_deltas == 2)
                token.cancel();
        });
    ASSERT_TRUE(result) << format_provider_error(result.error());
    EXPECT_TRUE(result->cancelled);
    EXPECT_EQ(result->tool_calls, (std::vector<ToolCall>{{"c1", "read_file", "{}"}}));
}

TEST(StreamChat, CancelBeforeTheHeadSendsNothingAndEmitsNothing) {
    FakeModelServer server(ServerFlavor::OpenAi);
    ProviderClient client;
    CancellationToken token;
    token.cancel();
    Collected got;
    auto result = stream_chat(client, endpoint_of(server), hello_request(), token, got.sink());
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->cancelled);
    EXPECT_TRUE(result->tool_calls.empty());
    EXPECT_FALSE(result->finish_reason);
    EXPECT_TRUE(got.events.empty());
    EXPECT_EQ(server.count("/v1/chat/completions"), 0u);
}

TEST(StreamChat, LlamaCppServersAreAskedForProgress) {
    FakeModelServer server(ServerFlavor::LlamaCpp);
    ProviderClient client;
    Collected got;
    ASSERT_TRUE(
        stream_chat(client, endpoint_of(server), hello_request(), CancellationToken(), got.sink()));
    ASSERT_TRUE(
        stream_chat(client, endpoint_of(server), hello_request(), CancellationToken(), got.sink()));
    auto sent = server.requests_to("/v1/chat/completions");
    EXPECT_FALSE(sent[0].json().contains("return_progress"));
    EXPECT_EQ(sent[1].json()["return_progress"], true);
}

TEST(StreamChat, ThinkTagsAreSplitAndLearned) {
    FakeModelServer server(ServerFlavor::OpenAi);
    ScriptedReply reply;
    reply.content = {"<th", "ink>plan", "</think>\n\nDone."};
    server.set_reply(reply);
    ProviderClient client;
    Collected got;
    auto first = stream_chat(client, endpoint_of(server), hello_request("qwen"),
                             CancellationToken(), got.sink());
    ASSERT_TRUE(first);
    EXPECT_EQ(got.reasoning, "plan");
    EXPECT_EQ(got.content, "Done.");
    EXPECT_EQ(client.think_starts().get(think_key(server.base_url(), "qwen")), ThinkStart::Plain);
}

}  // namespace
}  // namespace praxle::providers
