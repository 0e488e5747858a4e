// A token cancelled on another thread wakes a waiting request at once.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "praxle/providers/stream.hpp"
#include "praxle/test_support/fake_model_server.hpp"

namespace praxle::providers {
namespace {

using test_support::FakeModelServer;
using test_support::Reply;
using test_support::ServerFlavor;

ChatRequest hello() {
    ChatRequest r;
    r.model = "m";
    r.messages.push_back({ChatRole::User, "hello", {}, std::nullopt});
    return r;
}

ProviderEndpoint endpoint_of(const FakeModelServer& server) {
    return *build_provider_endpoint(ProviderKind::OpenAiCompatible, server.base_url(),
                                    std::nullopt);
}

TEST(CancelFromAnotherThread, WakesTheWaitForTheHead) {
    FakeModelServer server(ServerFlavor::OpenAi);
    server.script("POST", "/v1/chat/completions", {Reply::silent()});
    ProviderClient client;
    CancellationToken token;
    std::thread canceller([&] {
        ASSERT_TRUE(server.wait_for_requests("/v1/chat/completions", 1));
        token.cancel();
    });
    int events = 0;
    auto reply =
        stream_chat(client, endpoint_of(server), hello(), token, [&](StreamEvent) { ++events; });
    canceller.join();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->cancelled);
    EXPECT_EQ(events, 0);
}

TEST(CancelFromAnotherThread, WakesTheWaitForTheNextChunk) {
    FakeModelServer server(ServerFlavor::OpenAi);
    server.script(
        "POST", "/v1/chat/completions",
        {Reply::pieces({"data: {\"choices\":[{\"delta\":{\"content\":\"partial\"}}]}\n\n"})
             .hang()});
    ProviderClient client;
    CancellationToken token;
    std::promise<void> content_seen;
    std::thread canceller([&] {
        content_seen.get_future().wait();
        token.cancel();
    });
    std::string content;
    bool signalled = false;
    auto reply = stream_chat(client, endpoint_of(server), hello(), token, [&](StreamEvent e) {
        // The start of an answer is held back (ContentHeld) until the splitter decides on it.
        bool arrived = std::holds_alternative<events::ContentHeld>(e) ||
                       std::holds_alternative<events::Content>(e);
        if (auto* c = std::get_if<events::Content>(&e))
            content += c->text;
        if (arrived && !signalled) {
            signalled = true;
            content_seen.set_value();
        }
    });
    canceller.join();
    ASSERT_TRUE(reply) << format_provider_error(reply.error());
    EXPECT_TRUE(reply->cancelled);
    EXPECT_EQ(content, "partial");
}

}  // namespace
}  // namespace praxle::providers
