#include "praxle/providers/exchange.hpp"

#include <gtest/gtest.h>

#include "praxle/test_support/fake_http_server.hpp"

namespace praxle::providers {
namespace {

using std::chrono::milliseconds;
using test_support::FakeHttpServer;
using test_support::RawTcpServer;
using test_support::Reply;

HttpRequest get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return r;
}

ProviderLimits fast_limits() {
    ProviderLimits limits;
    limits.error_piece_wait = milliseconds(200);
    return limits;
}

class Exchange : public ::testing::Test {
  protected:
    Expected<ProviderResponse, ProviderError> send(
        std::string path, std::chrono::nanoseconds wait = std::chrono::seconds(10)) {
        return send_provider_request(client, get(server.url(path)), wait, token);
    }

    FakeHttpServer server;
    ProviderClient client{fast_limits()};
    CancellationToken token;
};

TEST_F(Exchange, ErrorAnswersBecomeStatusErrors) {
    struct Case {
        int status;
        std::string body;
        std::string text;
        bool openai_shape;
        bool string_shape;
    };
    const std::string html = "  <html>" + std::string(10'000, 'x') + "</html>";
    // Nested far past the reader's limit within the part of an error body that is read.
    const std::string nested = std::string(1000, '[') + std::string(1000, ']');
    const Case cases[] = {
        {404, R"({"error":"model not found"})", "model not found", false, true},
        {400, R"({"object":"error","message":"bad field","type":"invalid","code":400})",
         "bad field", true, false},
        {400, R"({"error":{"message":"too long","code":"context"}})", "too long", true, false},
        {400, R"({"error":{"message":"too long"}})", "too long", false, false},
        {422, R"({"object":"error","message":7,"error":"fallback"})", "fallback", false, true},
        {500, "", "Internal Server Error", false, false},
        {599, "", "error", false, false},
        {502, " \n\t ", "Bad Gateway", false, false},
        {503, html, html.substr(2, 2046), false, false},
        {500, "broken \xFF body", "broken \xEF\xBF\xBD body", false, false},
        {500, nested, nested, false, false},
        {400, R"({"error":{"message":"deep","code":)" + nested + "}}",
         R"({"error":{"message":"deep","code":)" + nested + "}}", false, false},
    };
    for (const Case& c : cases) {
        server.script("GET", "/e", {Reply::text(c.body, c.status)});
        auto response = send("/e");
        ASSERT_FALSE(response) << c.status << " " << c.body;
        const ProviderError& e = response.error();
        EXPECT_EQ(e.kind, ProviderError::Kind::Status);
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.text, c.text) << c.body;
        EXPECT_EQ(e.openai_error_shape, c.openai_shape) << c.body;
        EXPECT_EQ(e.string_error_shape, c.string_shape) << c.body;
    }
}

TEST_F(Exchange, RedirectsAreNeverFollowed) {
    server.script("GET", "/old", {Reply::redirect(302, server.url("/new"))});
    auto response = send("/old");
    ASSERT_FALSE(response);
    EXPECT_EQ(format_provider_error(response.error()),
              "the server answered 302: the server redirected; Praxle does not follow redirects, "
              "so use the final URL");
    EXPECT_EQ(server.count("/new"), 0u);
}

TEST_F(Exchange, ErrorBodyThatStallsGivesWhatArrived) {
    Reply stalling = Reply::pieces({R"({"error":"overloaded")"}, "application/json").hang();
    stalling.status = 503;
    server.script("GET", "/e", {stalling});
    auto response = send("/e");
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text, R"({"error":"overloaded")");
}

TEST_F(Exchange, CancelledTokenWinsOverAWaitingAnswer) {
    token.cancel();
    server.script("GET", "/ok", {Reply::json("{}")});
    auto response = send("/ok");
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ProviderError::Kind::Cancelled);
    EXPECT_EQ(server.count("/ok"), 0u);  // nothing was sent

    CancellationToken later;
    server.script("GET", "/body", {Reply::pieces({"[1,2,3]"}).hang()});
    auto accepted =
        send_provider_request(client, get(server.url("/body")), std::chrono::seconds(10), later);
    ASSERT_TRUE(accepted);
    later.cancel();
    EXPECT_EQ(accepted->next_chunk().kind, HttpTransfer::Chunk::Kind::cancelled);
}

TEST_F(Exchange, HeadWaitAndTransportFailures) {
    server.script("GET", "/silent", {Reply::silent()});
    auto stalled = send("/silent", milliseconds(200));
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind, ProviderError::Kind::Timeout);

    std::string url;
    int port = 0;
    {
        RawTcpServer closed([](RawTcpServer::Connection& c) { c.reset(); });
        url = closed.url("/v1/models");
        port = closed.port();
    }
    auto refused = send_provider_request(client, get(url), std::chrono::seconds(10), token);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ProviderError::Kind::Unreachable);
    EXPECT_EQ(format_provider_error(refused.error()).find(url), std::string::npos)
        << refused.error().text;
    EXPECT_NE(refused.error().text.find(std::to_string(port)), std::string::npos);

    RawTcpServer garbage([](RawTcpServer::Connection& c) {
        c.read_request();
        c.send("this is not HTTP\r\n\r\n");
    });
    auto weird =
        send_provider_request(client, get(garbage.url("/")), std::chrono::seconds(10), token);
    ASSERT_FALSE(weird);
    EXPECT_EQ(weird.error().kind, ProviderError::Kind::BadResponse) << weird.error().text;

    HttpRequest limited = get(server.url("/silent"));
    limited.time_limit = milliseconds(150);
    auto timed_out = send_provider_request(client, limited, std::chrono::seconds(10), token);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind, ProviderError::Kind::Timeout);
}

TEST_F(Exchange, JsonBodiesAreBoundedAndStrict) {
    const std::string exact = "\"" + std::string(kMaxJsonBodyBytes - 2, 'a') + "\"";
    server.script("GET", "/exact", {Reply::json(exact)});
    auto response = send("/exact");
    ASSERT_TRUE(response);
    auto value = read_json_body(*response);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->get<std::string>().size(), kMaxJsonBodyBytes - 2);

    server.script("GET", "/big", {Reply::json(exact + " ")});
    auto big = send("/big");
    ASSERT_TRUE(big);
    EXPECT_EQ(format_provider_error(read_json_body(*big).error()),
              "unexpected response from the server: the server's answer is too large");

    server.script("GET", "/html", {Reply::text("<html>hi</html>", 200, "text/html")});
    auto html = send("/html");
    ASSERT_TRUE(html);
    auto parsed = read_json_body(*html);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, ProviderError::Kind::BadResponse);
    EXPECT_TRUE(parsed.error().text.ends_with(" at line 1 column 1")) << parsed.error().text;

    server.script("GET", "/dup", {Reply::json(R"({"a":1,"a":2})")});
    auto dup = send("/dup");
    ASSERT_TRUE(dup);
    EXPECT_EQ((*read_json_body(*dup))["a"], 2);
}

TEST_F(Exchange, BodyFailuresAfterTheHead) {
    server.script("GET", "/cut", {Reply::pieces({"[1,"}).drop()});
    auto cut = send("/cut");
    ASSERT_TRUE(cut);
    EXPECT_EQ(read_json_body(*cut).error().kind, ProviderError::Kind::ConnectionLost);

    HttpRequest limited = get(server.url("/slow"));
    limited.time_limit = milliseconds(200);
    server.script("GET", "/slow", {Reply::pieces({"[1,"}).hang()});
    auto slow = send_provider_request(client, limited, std::chrono::seconds(10), token);
    ASSERT_TRUE(slow);
    EXPECT_EQ(read_json_body(*slow).error().kind, ProviderError::Kind::Timeout);
}

TEST(ApiRequest, BuildsPathsUnderTheBaseOrAtTheRoot) {
    auto endpoint =
        *build_provider_endpoint(ProviderKind::OpenAiCompatible, "http://10.0.0.5:8080/v1/", "k");
    EXPECT_EQ(api_request(endpoint, "GET", "models").url, "http://10.0.0.5:8080/v1/models");
    EXPECT_EQ(server_root_request(endpoint, "GET", "api/version").url,
              "http://10.0.0.5:8080/api/version");
    ASSERT_EQ(api_request(endpoint, "GET", "models").headers.size(), 1u);
    EXPECT_EQ(api_request(endpoint, "GET", "models").headers[0].value, "Bearer k");

    struct Case {
        std::string_view base;
        std::string_view root;
    };
    const Case cases[] = {
        {"http://10.0.0.5:8080/V1", "http://10.0.0.5:8080/V1/props"},
        {"http://10.0.0.5:8080/v1/v1", "http://10.0.0.5:8080/v1/props"},
        {"http://10.0.0.5:8080", "http://10.0.0.5:8080/props"},
        {"http://10.0.0.5:8080/api", "http://10.0.0.5:8080/api/props"},
    };
    for (const Case& c : cases) {
        auto e = *build_provider_endpoint(ProviderKind::OpenAiCompatible, c.base, std::nullopt);
        EXPECT_EQ(server_root_request(e, "GET", "props").url, c.root);
        EXPECT_TRUE(server_root_request(e, "GET", "props").headers.empty());
    }
}

}  // namespace
}  // namespace praxle::providers
