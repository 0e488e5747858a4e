#include <fstream>

#include "github/github_commands.hpp"
#include "github/tests/github_fixture.hpp"
#include "praxle/test_support/recording_proxy.hpp"
#include "praxle/test_support/scoped_env.hpp"

namespace praxle::desktop::testing {
namespace {

class GithubAccount : public GithubFixture {
  protected:
    std::vector<std::string> settings_events() {
        std::vector<std::string> found;
        for (const std::string& event : commands.events())
            if (event.find("\"settings_changed\"") != std::string::npos)
                found.push_back(event);
        return found;
    }
    std::optional<std::string> stored_token() { return store_.peek(storage::kGithubTokenAccount); }
    std::string setting() {
        auto settings =
            state().db.with([](storage::Connection& c) { return storage::load_settings(c); });
        return std::string(to_word(settings->github));
    }
    std::string get_settings_text() { return commands.call("get_settings").json; }
};

TEST_F(GithubAccount, ConnectWithATokenChecksAndStoresItTrimmed) {
    EXPECT_EQ(ok("github_status", Json::object()),
              Json::parse(R"({"source":"none","login":null,"error":null})"));
    EXPECT_EQ(api_requests(), 0u);

    EXPECT_EQ(ok("github_connect", {{"source", "token"}, {"token", " \n ghp_fake_token\t\n"}}),
              Json::parse(R"({"source":"token","login":"octocat","error":null})"));
    EXPECT_EQ(stored_token(), "ghp_fake_token");
    EXPECT_EQ(setting(), "token");
    ASSERT_EQ(settings_events().size(), 1u);
    EXPECT_NE(settings_events()[0].find(R"("github":"token")"), std::string::npos);
    EXPECT_EQ(api.requests().at(0).header("Authorization"), "Bearer ghp_fake_token");

    EXPECT_EQ(ok("github_status", Json::object()),
              Json::parse(R"({"source":"token","login":"octocat","error":null})"));

    EXPECT_EQ(ok("github_disconnect", Json::object()), nullptr);
    EXPECT_EQ(stored_token(), std::nullopt);
    EXPECT_EQ(setting(), "none");
    EXPECT_EQ(settings_events().size(), 2u);
}

TEST_F(GithubAccount, RefusalsChangeNothing) {
    struct Case {
        Json args;
        Json error;
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {{{"source", "token"}, {"token", " \t "}}, error("invalid_input", "paste a token"), 0},
        {{{"source", "token"}, {"token", nullptr}}, error("invalid_input", "paste a token"), 0},
        {{{"source", "none"}, {"token", nullptr}},
         error("invalid_input", "choose how to connect"),
         0},
        {{{"source", "token"}, {"token", "ghp_wrong"}},
         error("credentials", "GitHub rejected the token; sign in again"),
         1},
        {{{"source", "gh_cli"}, {"token", "ghp_fake_token"}},
         error("credentials", "the GitHub CLI (gh) is not installed"),
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const std::size_t before = api_requests();
        EXPECT_EQ(failure("github_connect", c.args), c.error);
        EXPECT_EQ(api_requests() - before, c.requests);
        EXPECT_EQ(stored_token(), std::nullopt);
        EXPECT_EQ(setting(), "none");
    }
    EXPECT_TRUE(settings_events().empty());
    Answer bad = commands.call("github_connect", R"({"source":"oauth","token":null})");
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.json.find("source"), std::string::npos);
}

TEST_F(GithubAccount, GhLoginIsAskedOnceAndKeptInMemory) {
    fs::path gh = commands.dir() / "gh";
    const fs::path log = commands.dir() / "gh.log";
    std::ofstream(gh) << "#!/bin/sh\necho \"$@\" >> '" << log.string()
                      << "'\necho ghp_fake_token\n";
    fs::permissions(gh, fs::perms::owner_all);
    state().gh_candidates = {gh.string()};
    ASSERT_TRUE(store_.write(storage::kGithubTokenAccount, "ghp_older"));

    EXPECT_EQ(ok("github_connect", {{"source", "gh_cli"}, {"token", "ghp_ignored"}}),
              Json::parse(R"({"source":"gh_cli","login":"octocat","error":null})"));
    EXPECT_EQ(ok("github_status", Json::object())["login"], "octocat");
    EXPECT_EQ(ok("github_status", Json::object())["login"], "octocat");
    std::ifstream in(log);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              "auth token --hostname github.com\n");
    EXPECT_EQ(stored_token(), "ghp_older");
    EXPECT_EQ(setting(), "gh_cli");

    // gh signed out meanwhile: a new connect asks it again and fails; the setting stays.
    std::ofstream(gh) << "#!/bin/sh\nexit 1\n";
    EXPECT_EQ(failure("github_connect", {{"source", "gh_cli"}, {"token", nullptr}}),
              error("credentials", "the GitHub CLI is not signed in; run `gh auth login` first"));
    EXPECT_EQ(setting(), "gh_cli");
    EXPECT_EQ(
        ok("github_status", Json::object()),
        Json::parse(
            R"x({"source":"gh_cli","login":null,"error":"the GitHub CLI is not signed in; run `gh auth login` first"})x"));
}

TEST_F(GithubAccount, StatusReportsAMissingStoredToken) {
    ASSERT_TRUE(store_github_auth(state(), GithubAuth::Token));
    EXPECT_EQ(
        ok("github_status", Json::object()),
        Json::parse(
            R"x({"source":"token","login":null,"error":"connect GitHub first (Settings → GitHub)"})x"));
    EXPECT_EQ(api_requests(), 0u);
}

TEST_F(GithubAccount, AStoredTokenIsUsedAsStored) {
    ASSERT_TRUE(store_.write(storage::kGithubTokenAccount, " ghp_spaced \t"));
    EXPECT_EQ(resolve_github_token(state(), GithubAuth::Token).value(), " ghp_spaced \t");
    EXPECT_EQ(resolve_github_token(state(), GithubAuth::None).error().message,
              "connect GitHub first (Settings → GitHub)");
}

TEST_F(GithubAccount, ATokenAppearsNowhereTheProgramWrites) {
    const std::string secret = "ghp_DistinctiveSecret4242";
    api.set_token(secret);
    ok("github_connect", {{"source", "token"}, {"token", secret}});
    ok("github_status", Json::object());
    api.set_token("another");
    Json refused = failure("github_repos", Json::object());
    EXPECT_EQ(refused, error("credentials", "GitHub rejected the token; sign in again"));
    std::string written;
    for (const std::string& event : commands.events())
        written += event;
    written += refused.dump();
    written += get_settings_text();
    EXPECT_EQ(written.find(secret), std::string::npos);
    // The database file itself.
    std::ifstream db(commands.dir() / "praxle.sqlite", std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(db), {});
    EXPECT_EQ(bytes.find(secret), std::string::npos);
    EXPECT_EQ(stored_token(), secret);
}

TEST_F(GithubAccount, CommandsReachGithubThroughTheEnvironmentsProxy) {
    // The proxy relays one request per connection, so this API closes after each answer.
    test_support::FakeGithubApi closing(test_support::BindAddress{.keep_alive = false});
    state().github_api_base = closing.base();
    test_support::RecordingProxy proxy;
    test_support::ScopedEnv env;
    env.set("http_proxy", proxy.url());
    env.unset("no_proxy");
    env.unset("NO_PROXY");

    EXPECT_EQ(ok("github_connect", {{"source", "token"}, {"token", "ghp_fake_token"}}),
              Json::parse(R"({"source":"token","login":"octocat","error":null})"));
    ok("github_repos", Json::object());
    std::vector<std::string> targets = proxy.targets();
    ASSERT_EQ(targets.size(), closing.requests().size());
    ASSERT_GE(targets.size(), 2u);
    EXPECT_EQ(targets[0], "GET " + closing.base() + "/user HTTP/1.1");
    EXPECT_TRUE(targets[1].starts_with("GET " + closing.base() + "/user/repos"));
    EXPECT_EQ(api_requests(), 0u);
}

}  // namespace
}  // namespace praxle::desktop::testing
