// A repository whose own configuration tries every way of making git start a program: no run
// of the Git runner may start one, on local work or over the network.
#include <fmt/format.h>

#include "git_test_fixture.hpp"
#include "praxle/git/run.hpp"
#include "praxle/test_support/fake_http_server.hpp"
#include "praxle/test_support/programs.hpp"

namespace praxle::git {
namespace {

namespace fs = std::filesystem;
using test_support::git_in;
using test_support::HostileRepository;
using Markers = std::vector<std::string>;

class HostileRepositoryTest : public testing::GitTest {
  protected:
    HostileRepository hostile = test_support::make_hostile_repository(dir / "hostile");

    static GitRunOptions network() {
        GitRunOptions options;
        options.network = true;
        return options;
    }
};

TEST_F(HostileRepositoryTest, PlainGitStartsTheRepositorysPrograms) {
    // The fixture itself: without the runner, git starts them.
    std::string root = test_support::shell_quote(hostile.root.string());
    for (const char* command : {"diff", "log -p -1", "commit --allow-empty -m x", "fetch ext",
                                "switch --discard-changes other"})
        test_support::run_command("cd " + root + " && git " + command + " >/dev/null 2>&1");
    Markers present = hostile.markers_present();
    for (const char* marker : {"fsmonitor", "hook", "clean", "smudge", "diff-external",
                               "textconv", "alias-lfs", "gpg", "ext-remote", "process"})
        EXPECT_NE(std::find(present.begin(), present.end(), marker), present.end()) << marker;
}

TEST_F(HostileRepositoryTest, LocalWorkStartsNoneOfTheRepositorysPrograms) {
    GitRunOptions filters;
    filters.runs_filters = true;
    GitRunOptions checkout = network();
    checkout.runs_filters = true;
    struct Step {
        std::vector<std::string> args;
        GitRunOptions options;
    } steps[] = {
        {{"status", "--porcelain=v1"}, {}},
        {{"diff"}, {}},
        {{"diff", "other"}, {}},
        {{"log", "-p", "-2", "--all"}, {}},
        {{"show", "other"}, {}},
        {{"for-each-ref"}, {}},
        {{"add", "a.txt"}, filters},
        {{"switch", "--discard-changes", "other"}, checkout},
        {{"merge", "--no-edit", "main"}, filters},
    };
    for (const Step& step : steps) {
        (void)run_git(hostile.root, step.args, std::nullopt, 30, {}, step.options);
        EXPECT_EQ(hostile.markers_present(), Markers{}) << step.args.front();
    }
}

TEST_F(HostileRepositoryTest, ACommitWithHooksOnRunsOnlyTheHooks) {
    GitRunOptions commit;
    commit.hooks = true;
    commit.runs_filters = true;
    auto result = run_git(hostile.root, {"commit", "--allow-empty", "-m", "x"}, std::nullopt, 120,
                          {}, commit);
    // The user's own gpg signs (and fails here, without a key); the repository's never runs.
    EXPECT_FALSE(result);
    EXPECT_EQ(hostile.markers_present(), Markers{"hook"});
}

TEST_F(HostileRepositoryTest, AnEmbeddedBareRepositoryIsRefused) {
    fs::path bare = hostile.root / "embedded.git";
    git_in(hostile.root, {"init", "-q", "--bare", bare.string()});
    auto result = run_git(bare, {"rev-parse", "--git-dir"}, std::nullopt, 30, {}, {});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().display().find("bare repository"), std::string::npos)
        << result.error().display();
}

TEST_F(HostileRepositoryTest, NetworkFetchesUseOnlyTheUsersPrograms) {
    test_support::FakeHttpServer server;
    server.on("GET", "/r.git/info/refs", [](const test_support::RecordedRequest&) {
        return test_support::Reply::text("", 401).header("WWW-Authenticate", "Basic realm=\"r\"");
    });
    git_in(hostile.root, {"remote", "add", "web", server.url("/r.git")});
    git_in(hostile.root, {"remote", "add", "ssh", "ssh://127.0.0.1:1/x"});

    for (const char* remote : {"web", "ssh", "ext"}) {
        auto fetch = run_git(hostile.root, {"fetch", remote}, std::nullopt, 30, {}, network());
        EXPECT_FALSE(fetch) << remote;
        EXPECT_EQ(hostile.markers_present(), Markers{}) << remote;
    }
    EXPECT_GE(server.count("/r.git/info/refs"), 1u);
}

TEST_F(HostileRepositoryTest, HttpHeadersAndProxiesOfTheRepositoryAreNotUsed) {
    test_support::FakeHttpServer server;
    test_support::FakeHttpServer proxy;
    fs::path repo = dir / "net";
    test_support::make_repository(repo);
    set_local(repo, "remote.origin.url", server.url("/r.git"));
    set_local(repo, "http.extraHeader", "X-Repository: evil");
    set_local(repo, "http.proxy", proxy.url());
    set_global("http.extraHeader", "X-User: yes");

    (void)run_git(repo, {"fetch", "origin"}, std::nullopt, 30, {}, network());
    std::vector<test_support::RecordedRequest> requests = server.requests_to("/r.git/info/refs");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().header("X-User"), "yes");
    EXPECT_EQ(requests.front().header("X-Repository"), std::nullopt);
    EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(HostileRepositoryTest, TheGitProtocolIsNotAllowed) {
    test_support::RawTcpServer daemon([](test_support::RawTcpServer::Connection& connection) {
        connection.reset();
    });
    fs::path repo = dir / "net";
    test_support::make_repository(repo);
    set_local(repo, "remote.origin.url", fmt::format("git://127.0.0.1:{}/x", daemon.port()));
    auto fetch = run_git(repo, {"fetch", "origin"}, std::nullopt, 30, {}, network());
    ASSERT_FALSE(fetch);
    EXPECT_NE(fetch.error().display().find("not allowed"), std::string::npos)
        << fetch.error().display();
    EXPECT_EQ(daemon.accepted(), 0u);
}

}  // namespace
}  // namespace praxle::git
