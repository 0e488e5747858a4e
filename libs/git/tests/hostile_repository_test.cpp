// A repository whose own configuration tries every way of making git start a program: no run
// of the Git runner may start one, on local work or over the network.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

    // A server that asks for credentials and refuses whatever comes back.
    static void ask_for_credentials(test_support::FakeHttpServer& server) {
        server.on("GET", "/r.git/info/refs", [](const test_support::RecordedRequest&) {
            return test_support::Reply::text("", 401).header("WWW-Authenticate",
                                                             "Basic realm=\"r\"");
        });
    }
};

TEST_F(HostileRepositoryTest, PlainGitStartsEveryOneOfTheRepositorysPrograms) {
    // The fixture itself: without the runner, the commands the tests below run start every
    // program the repository names, so a marker missing under the runner means it was stopped.
    test_support::FakeHttpServer server;
    ask_for_credentials(server);
    std::string web = test_support::shell_quote(server.url("/r.git"));
    std::string root = test_support::shell_quote(hostile.root.string());
    for (const std::string& command :
         {std::string("diff"), std::string("log -p -1"), std::string("commit --allow-empty -m x"),
          std::string("fetch ext"), std::string("merge-tree --write-tree main other"),
          std::string("fetch ssh://127.0.0.1:1/x"), "fetch " + web,
          // Without the helper's answer git asks the askpass program.
          "-c credential.helper= fetch " + web, std::string("fetch plain"),
          std::string("fetch origin"), std::string("push upstream main:refs/heads/pushed"),
          std::string("switch --discard-changes other")})
        test_support::run_command("cd " + root + " && git " + command + " >/dev/null 2>&1");
    EXPECT_EQ(hostile.markers_present(),
              (Markers{"alias-lfs", "alternate-refs", "askpass", "clean", "credential-helper",
                       "diff-external", "ext-remote", "fsmonitor", "gpg", "hook", "merge-driver",
                       "process", "receive-pack", "smudge", "ssh", "textconv", "upload-pack"}));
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
        {{"merge-tree", "--write-tree", "main", "other"}, {}},
        {{"add", "a.txt"}, filters},
        {{"switch", "--discard-changes", "other"}, checkout},
    };
    for (const Step& step : steps) {
        (void)run_git(hostile.root, {.args = step.args, .options = step.options});
        EXPECT_EQ(hostile.markers_present(), Markers{}) << step.args.front();
    }
}

TEST_F(HostileRepositoryTest, ACommitWithHooksOnRunsOnlyTheHooks) {
    GitRunOptions commit;
    commit.hooks = true;
    commit.runs_filters = true;
    auto result = run_git(hostile.root, {.args = {"commit", "--allow-empty", "-m", "x"},
                                         .time_limit = std::chrono::seconds(120),
                                         .options = commit});
    // The user's own gpg signs (and fails here, without a key); the repository's never runs.
    EXPECT_FALSE(result);
    EXPECT_EQ(hostile.markers_present(), Markers{"hook"});
}

TEST_F(HostileRepositoryTest, AnEmbeddedBareRepositoryIsRefused) {
    fs::path bare = hostile.root / "embedded.git";
    git_in(hostile.root, {"init", "-q", "--bare", bare.string()});
    auto result = run_git(bare, {.args = {"rev-parse", "--git-dir"}});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().display().find("bare repository"), std::string::npos)
        << result.error().display();
}

TEST_F(HostileRepositoryTest, NetworkFetchesUseOnlyTheUsersPrograms) {
    test_support::FakeHttpServer server;
    ask_for_credentials(server);
    git_in(hostile.root, {"remote", "add", "web", server.url("/r.git")});
    git_in(hostile.root, {"remote", "add", "ssh", "ssh://127.0.0.1:1/x"});

    for (const char* remote : {"web", "ssh", "ext", "origin", "upstream"}) {
        auto fetch = run_git(hostile.root, {.args = {"fetch", remote}, .options = network()});
        EXPECT_FALSE(fetch) << remote;
        EXPECT_EQ(hostile.markers_present(), Markers{}) << remote;
    }
    EXPECT_GE(server.count("/r.git/info/refs"), 1u);

    // A remote whose upload or receive program the repository names is refused in plain words,
    // with or without network access; one with git's own programs fetches, and the borrowed
    // objects' refs come without the repository's alternate-refs command.
    struct Run {
        std::vector<std::string> args;
        GitRunOptions options;
    } refused[] = {
        {{"fetch", "origin"}, {}},
        {{"fetch", "upstream"}, {}},
        {{"ls-remote", "origin"}, network()},
        {{"push", "origin", "main:refs/heads/pushed"}, network()},
        {{"push", "upstream", "main:refs/heads/pushed"}, {}},
    };
    for (const Run& run : refused) {
        auto result = run_git(hostile.root, {.args = run.args, .options = run.options});
        ASSERT_FALSE(result) << run.args[1];
        EXPECT_NE(result.error().display().find("remote.<name>.uploadpack or receivepack"),
                  std::string::npos)
            << result.error().display();
    }
    auto plain = run_git(hostile.root, {.args = {"fetch", "plain"}, .options = network()});
    EXPECT_TRUE(plain) << plain.error().display();
    EXPECT_EQ(hostile.markers_present(), Markers{});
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

    (void)run_git(repo, {.args = {"fetch", "origin"}, .options = network()});
    std::vector<test_support::RecordedRequest> requests = server.requests_to("/r.git/info/refs");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().header("X-User"), "yes");
    EXPECT_EQ(requests.front().header("X-Repository"), std::nullopt);
    EXPECT_TRUE(proxy.requests().empty());
}

// A real git daemon serving the folders below `base` on a free loopback port. Its log is its
// standard error, read here for the connections it took.
class GitDaemon {
  public:
    explicit GitDaemon(const fs::path& base) : port_(free_port()) {
        pid_ = test_support::start_program(
            {"git", "daemon", "--listen=127.0.0.1", fmt::format("--port={}", port_), "--reuseaddr",
             "--export-all", "--verbose", "--log-destination=stderr",
             "--base-path=" + base.string()},
            {}, 2, log_);
        for (std::string line; !(line = test_support::read_line(log_, "[")).empty();) {
            if (line.find("Ready to rumble") != std::string::npos)
                break;
        }
    }
    ~GitDaemon() { stop(); }
    GitDaemon(const GitDaemon&) = delete;
    GitDaemon& operator=(const GitDaemon&) = delete;

    std::string url(std::string_view repository) const {
        return fmt::format("git://127.0.0.1:{}/{}", port_, repository);
    }

    // Ends the daemon and answers how many connections its log shows.
    std::size_t stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (log_ >= 0) {
            for (std::string line; !(line = test_support::read_line(log_, "[")).empty();)
                connections_ += line.find("Connection from") != std::string::npos;
            ::close(log_);
            log_ = -1;
        }
        return connections_;
    }

  private:
    static int free_port() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        ::close(fd);
        return ntohs(address.sin_port);
    }

    int port_;
    pid_t pid_ = -1;
    int log_ = -1;
    std::size_t connections_ = 0;
};

TEST_F(HostileRepositoryTest, TheGitProtocolIsNotAllowed) {
    fs::path repo = dir / "net";
    test_support::make_repository(repo);
    GitDaemon daemon(dir.path());
    set_local(repo, "remote.origin.url", daemon.url("net"));

    auto fetch = run_git(repo, {.args = {"fetch", "origin"}, .options = network()});
    ASSERT_FALSE(fetch);
    EXPECT_NE(fetch.error().display().find("not allowed"), std::string::npos)
        << fetch.error().display();
    // The daemon serves plain git, so the runner's run never reached it.
    test_support::CommandOutput listed = test_support::run_command(
        "git ls-remote " + test_support::shell_quote(daemon.url("net")) + " 2>&1");
    EXPECT_EQ(listed.status, 0) << listed.out;
    EXPECT_NE(listed.out.find("refs/heads/main"), std::string::npos) << listed.out;
    EXPECT_EQ(daemon.stop(), 1u);
}

}  // namespace
}  // namespace praxle::git
