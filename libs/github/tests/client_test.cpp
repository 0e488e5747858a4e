#include "praxle/github/client.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "praxle/test_support/fake_http_server.hpp"

namespace praxle::github {
namespace {

using test_support::FakeHttpServer;
using test_support::Reply;

struct StatusCase {
    std::string name;
    Reply reply;
    std::string text;
    ErrorCode code;
};

TEST(GithubClientTest, AnswersBecomeErrorsByStatus) {
    const std::string nested = std::string(100'000, '[') + std::string(100'000, ']');
    const std::string huge = "[\"" + std::string(kGithubBodyBytes, 'x') + "\"]";
    const std::vector<StatusCase> cases = {
        {"401", Reply::json(R"({"message":"whatever"})", 401),
         "GitHub rejected the token; sign in again", ErrorCode::Credentials},
        {"404", Reply::json(R"({"message":"Not Found"})", 404),
         "not found on GitHub (or the token can't see it)", ErrorCode::NotFound},
        {"403 remaining 0",
         Reply::json(R"({"message":"Forbidden"})", 403).header("x-ratelimit-remaining", "0"),
         "GitHub rate limit reached; try again later", ErrorCode::GitHub},
        {"403 words", Reply::json(R"({"message":"API Rate Limit exceeded for user"})", 403),
         "GitHub rate limit reached; try again later", ErrorCode::GitHub},
        {"403 other",
         Reply::json(R"({"message":"Resource not accessible"})", 403)
             .header("x-ratelimit-remaining", "10"),
         "GitHub answered 403: Resource not accessible", ErrorCode::GitHub},
        {"429 plain", Reply::json(R"({"message":"slow down"})", 429),
         "GitHub answered 429: slow down", ErrorCode::GitHub},
        {"422 message",
         Reply::json(
             R"({"message":"Validation Failed","errors":[{"message":"A pull request already exists"}]})",
             422),
         "GitHub answered 422: Validation Failed (A pull request already exists)",
         ErrorCode::GitHub},
        {"422 code",
         Reply::json(R"({"message":"Validation Failed","errors":[{"code":"missing_field"}]})", 422),
         "GitHub answered 422: Validation Failed (missing_field)", ErrorCode::GitHub},
        {"422 not object", Reply::json(R"({"message":"Validation Failed","errors":["x"]})", 422),
         "GitHub answered 422: Validation Failed", ErrorCode::GitHub},
        {"502 not JSON", Reply::text("<html>bad gateway</html>", 502),
         "GitHub answered 502: ", ErrorCode::GitHub},
        {"301", Reply::redirect(301, "https://elsewhere.example/"),
         "GitHub answered 301: the repository was moved or renamed; update the git remote to its "
         "new address",
         ErrorCode::GitHub},
        {"200 empty", Reply::json("", 200), "unexpected response from GitHub: ", ErrorCode::GitHub},
        {"200 nested", Reply::json(nested, 200),
         "unexpected response from GitHub: recursion limit exceeded at line 1 column 129",
         ErrorCode::GitHub},
        {"200 huge", Reply::json(huge, 200),
         "unexpected response from GitHub: the answer is larger than 16 MiB", ErrorCode::GitHub},
        {"422 nested", Reply::json(nested, 422), "GitHub answered 422: ", ErrorCode::GitHub},
        {"422 huge", Reply::json(R"({"message":"big",)" + huge.substr(1) + "}", 422),
         "GitHub answered 422: ", ErrorCode::GitHub},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server;
        server.on("GET", "/x", [&](const auto&) { return c.reply; });
        GitHubClient client = new_github_client("tok", server.url());
        auto answer = github_get(client, "/x");
        ASSERT_FALSE(answer);
        CommandError error = convert_github_error(answer.error());
        EXPECT_TRUE(error.message.starts_with(c.text)) << error.message;
        if (c.name != "200 empty" && c.name != "200 nested") {
            EXPECT_EQ(error.message, c.text);
        }
        EXPECT_EQ(error.code, c.code);
    }
}

TEST(GithubClientTest, SendsTheFixedHeaders) {
    FakeHttpServer server;
    server.on("GET", "/user", [](const auto&) { return Reply::json(R"({"login":"me"})"); });
    GitHubClient client = new_github_client("tok en", server.url());
    auto answer = github_get(client, "/user");
    ASSERT_TRUE(answer) << fmt_github_error(answer.error());
    EXPECT_EQ((*answer)["login"], "me");
    auto request = server.requests().at(0);
    EXPECT_EQ(request.header("Authorization"), "Bearer tok en");
    EXPECT_EQ(request.header("Accept"), "application/vnd.github+json");
    EXPECT_EQ(request.header("X-GitHub-Api-Version"), "2022-11-28");
    EXPECT_EQ(request.header("User-Agent"), "Praxle/0.3.9");
}

TEST(GithubClientTest, ATokenThatCannotBeAHeaderSendsNothing) {
    FakeHttpServer server;
    server.on("GET", "/user", [](const auto&) { return Reply::json("{}"); });
    for (std::string token :
         {std::string("ghp_secret\n"), std::string("ghp\x7f"), std::string("ghp\rb")}) {
        GitHubClient client = new_github_client(token, server.url());
        auto answer = github_get(client, "/user");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, GitHubError::Kind::Unreachable);
        EXPECT_EQ(fmt_github_error(answer.error()).find("ghp"), std::string::npos);
    }
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST(GithubClientTest, UnreachableErrorsNameNoAddress) {
    FakeHttpServer server;
    const std::string base = server.url();
    server.stop();
    GitHubClient client = new_github_client("tok", base);
    auto answer = github_get(client, "/user");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, GitHubError::Kind::Unreachable);
    const std::string text = fmt_github_error(answer.error());
    EXPECT_TRUE(text.starts_with("could not reach GitHub: ")) << text;
    EXPECT_EQ(text.find(base), std::string::npos) << text;
    EXPECT_EQ(text.find("tok"), std::string::npos) << text;
}

TEST(GithubClientTest, NextPagePath) {
    const std::string base = "https://api.example";
    struct Case {
        std::string link;
        std::optional<std::string> next;
    };
    const std::vector<Case> cases = {
        {R"(<https://api.example/user/repos?page=2>; rel="next", <https://api.example/user/repos?page=9>; rel="last")",
         "/user/repos?page=2"},
        {R"(<https://api.example/x?page=9>; rel="last", <https://api.example/x?page=3>; rel="next")",
         "/x?page=3"},
        {R"(<https://other.example/x?page=2>; rel="next")", std::nullopt},
        {R"(<https://api.example>; rel="next")", std::nullopt},
        {R"(<https://api.examplex/y>; rel="next")", std::nullopt},
        {R"(<https://other.example/x>; rel="next", <https://api.example/ok>; rel="next")", "/ok"},
        {R"(https://api.example/x; rel="next")", std::nullopt},
        {R"(<https://api.example/x> rel="next")", std::nullopt},
        {R"(<https://api.example/x>; rel="prev")", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(next_page_path(c.link, base), c.next) << c.link;
}

// Five pages of ["p1"] … with a next link each time; `pages` says how many exist.
void serve_pages(FakeHttpServer& server, int pages, const std::string& link_byte = "") {
    server.on("GET", "/list", [&server, pages, link_byte](const test_support::RecordedRequest& r) {
        int page = r.query.empty() ? 1 : std::stoi(r.query.substr(r.query.find('=') + 1));
        Reply reply = Reply::json("[" + std::to_string(page) + "]");
        if (page < pages)
            reply.header("Link", "<" + server.url("/list") + "?page=" + std::to_string(page + 1) +
                                     link_byte + ">; rel=\"next\"");
        return reply;
    });
}

TEST(GithubClientTest, PagesStopAtFiveAndSayWhetherMoreWereLeft) {
    for (auto [pages, read, more] : {std::tuple{6, 5u, true}, {5, 5u, false}, {2, 2u, false}}) {
        FakeHttpServer server;
        serve_pages(server, pages);
        GitHubClient client = new_github_client("t", server.url());
        auto list = github_get_pages(client, "/list");
        ASSERT_TRUE(list);
        EXPECT_EQ(list->pages.size(), read);
        EXPECT_EQ(list->more, more);
        EXPECT_EQ(server.requests().size(), read);
        EXPECT_EQ(list->pages.back(), nlohmann::json::array({read}));
    }
}

TEST(GithubClientTest, ANextLinkOffTheBaseIsNeverFollowed) {
    FakeHttpServer elsewhere;
    elsewhere.on("GET", "/list", [](const auto&) { return Reply::json("[2]"); });
    FakeHttpServer server;
    server.on("GET", "/list", [&](const auto&) {
        return Reply::json("[1]").header("Link",
                                         "<" + elsewhere.url("/list") + "?page=2>; rel=\"next\"");
    });
    GitHubClient client = new_github_client("ghp_secret", server.url());
    auto list = github_get_pages(client, "/list");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->pages.size(), 1u);
    EXPECT_EQ(elsewhere.requests().size(), 0u);
}

TEST(GithubClientTest, ALinkHeaderOutsideVisibleAsciiIsIgnored) {
    FakeHttpServer server;
    serve_pages(server, 3, "\xc3\xa9");
    GitHubClient client = new_github_client("t", server.url());
    auto list = github_get_pages(client, "/list");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->pages.size(), 1u);
}

TEST(GithubClientTest, AnErrorOnALaterPageDropsTheList) {
    FakeHttpServer server;
    server.script(
        "GET", "/list",
        {Reply::json("[1]").header("Link", "<" + server.url("/list") + "?page=2>; rel=\"next\""),
         Reply::json(R"({"message":"boom"})", 500)});
    GitHubClient client = new_github_client("t", server.url());
    auto list = github_get_pages(client, "/list");
    ASSERT_FALSE(list);
    EXPECT_EQ(fmt_github_error(list.error()), "GitHub answered 500: boom");
}

TEST(GithubClientTest, PathSegmentsCannotAddSegmentsOrQueries) {
    EXPECT_EQ(path_segment("a/b"), "a%2Fb");
    EXPECT_EQ(path_segment("x?y#z"), "x%3Fy%23z");
    EXPECT_EQ(path_segment("hello-world_1.2~"), "hello-world_1.2~");
    EXPECT_EQ(path_segment(".."), "%2E%2E");
    EXPECT_EQ(path_segment("caf\xc3\xa9"), "caf%C3%A9");

    // The request line as it was sent (an HTTP server library would decode it).
    std::string request_line;
    std::mutex mutex;
    test_support::RawTcpServer raw([&](test_support::RawTcpServer::Connection& connection) {
        std::string head = connection.read_request();
        {
            std::lock_guard lock(mutex);
            request_line = head.substr(0, head.find("\r\n"));
        }
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    });
    GitHubClient client = new_github_client("t", raw.url());
    EXPECT_TRUE(github_get(client, "/repos/" + path_segment("a/b") + "/x"));
    std::lock_guard lock(mutex);
    EXPECT_EQ(request_line, "GET /repos/a%2Fb/x HTTP/1.1");
}

TEST(GithubClientTest, RequestsOfOneClientShareAConnection) {
    FakeHttpServer server(test_support::BindAddress{.keep_alive = true});
    server.on("GET", "/a", [](const auto&) { return Reply::json("{}"); });
    GitHubClient client = new_github_client("t", server.url());
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(github_get(client, "/a"));
    EXPECT_EQ(server.connections(), 1u);
}

}  // namespace
}  // namespace praxle::github
