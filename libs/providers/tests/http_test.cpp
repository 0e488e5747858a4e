#include "praxle/providers/http.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "praxle/test_support/fake_http_server.hpp"

namespace praxle::providers {
namespace {

using test_support::FakeHttpServer;
using test_support::Reply;

HttpRequest get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return r;
}

HttpClient model_client() {
    HttpSettings settings;
    settings.user_agent = "Praxle/test";
    return HttpClient(settings);
}

std::string read_all(HttpTransfer& t) {
    std::string body;
    for (;;) {
        auto chunk = t.next_chunk(deadline_after(test_support::kHangBound));
        if (chunk.kind != HttpTransfer::Chunk::Kind::data) {
            EXPECT_EQ(chunk.kind, HttpTransfer::Chunk::Kind::end);
            return body;
        }
        body += chunk.bytes;
    }
}

TEST(HttpTransfer, BodyPiecesArriveBeforeTheRestIsSent) {
    FakeHttpServer server;
    auto gate = server.gate();
    server.script("GET", "/s", {Reply::pieces({"first"}).wait(gate).send("second")});
    HttpClient client = model_client();
    HttpTransfer t(client, get(server.url("/s")), CancellationToken());
    ASSERT_EQ(t.wait_head(deadline_after(test_support::kHangBound)), HttpTransfer::Wait::ready);
    EXPECT_EQ(t.status(), 200);
    auto first = t.next_chunk(deadline_after(test_support::kHangBound));
    ASSERT_EQ(first.kind, HttpTransfer::Chunk::Kind::data);
    EXPECT_EQ(first.bytes, "first");
    gate->open();
    EXPECT_EQ(read_all(t), "second");
    EXPECT_EQ(server.requests_to("/s").at(0).header("User-Agent"), "Praxle/test");
}

TEST(HttpTransfer, EnvironmentProxiesAreIgnored) {
    // A closed port: a request sent through the proxy would fail.
    setenv("http_proxy", "http://127.0.0.1:9", 1);
    setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    FakeHttpServer server;
    server.script("GET", "/x", {Reply::json(R"({"ok":true})")});
    HttpClient client = model_client();
    HttpTransfer t(client, get(server.url("/x")), CancellationToken());
    ASSERT_EQ(t.wait_head(deadline_after(test_support::kHangBound)), HttpTransfer::Wait::ready);
    EXPECT_FALSE(t.failure().has_value());
    EXPECT_EQ(read_all(t), R"({"ok":true})");
}

TEST(HttpTransfer, PinnedNameConnectsToItsAddress) {
    // Two servers on one port at two loopback addresses: the pin decides which one answers, and
    // the name itself is never looked up.
    FakeHttpServer first;
    FakeHttpServer second(test_support::BindAddress{"127.0.0.3", first.port()});
    first.script("GET", "/who", {Reply::json(R"("first")")});
    second.script("GET", "/who", {Reply::json(R"("second")")});
    HttpSettings settings;
    settings.resolve.push_back(
        {"GPU-Box.invalid", static_cast<std::uint16_t>(first.port()), "127.0.0.3"});
    HttpClient pinned(settings);
    std::string url = "http://gpu-box.invalid:" + std::to_string(first.port()) + "/who";
    HttpTransfer t(pinned, get(url), CancellationToken());
    ASSERT_EQ(t.wait_head(deadline_after(test_support::kHangBound)), HttpTransfer::Wait::ready);
    EXPECT_EQ(read_all(t), R"("second")");
    EXPECT_EQ(second.requests_to("/who").at(0).header("Host"),
              "gpu-box.invalid:" + std::to_string(first.port()));
    EXPECT_EQ(first.count("/who"), 0u);
}

TEST(HttpBatch, RunsAtMostTheGivenNumberAtOnce) {
    FakeHttpServer server;
    server.on("GET", "/item", [](const test_support::RecordedRequest& r) {
        return Reply::json("\"" + r.query + "\"");
    });
    HttpClient client = model_client();
    HttpBatch batch(client, 3, 1 << 20, CancellationToken());
    std::vector<HttpRequest> requests;
    for (int i = 0; i < 10; ++i)
        requests.push_back(get(server.url("/item?" + std::to_string(i))));
    std::vector<std::string> bodies(10);
    bool finished = batch.run(std::move(requests), deadline_after(test_support::kHangBound),
                              [&](HttpBatch::Outcome o) { bodies.at(o.index) = o.body; });
    EXPECT_TRUE(finished);
    for (std::size_t i = 0; i < bodies.size(); ++i)
        EXPECT_EQ(bodies[i], "\"" + std::to_string(i) + "\"");
    EXPECT_LE(server.max_in_flight("/item"), 3u);
}

}  // namespace
}  // namespace praxle::providers
