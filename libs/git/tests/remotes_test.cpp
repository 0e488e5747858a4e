#include "praxle/git/remotes.hpp"

#include <algorithm>

#include "git_test_fixture.hpp"
#include "praxle/git/filters.hpp"

namespace praxle::git {
namespace {

namespace fs = std::filesystem;
using test_support::git_in;
using test_support::make_repository;
using test_support::write_file;

class RemotesTest : public testing::GitTest {
  protected:
    fs::path repo = dir / "repo";
    void SetUp() override { make_repository(repo); }
};

TEST(ParseRemoteUrl, Forms) {
    struct Case {
        std::string_view url;
        std::optional<RemoteUrl> parsed;
    } cases[] = {
        {"ssh://git@GitHub.COM:2222/Owner/Repo.git/",
         RemoteUrl{"ssh", "github.com:2222", "Owner/Repo"}},
        {"git@github.com:owner/repo.git", RemoteUrl{"ssh", "github.com", "owner/repo"}},
        {"HTTPS://user:pw@Example.org/a/b", RemoteUrl{"https", "example.org", "a/b"}},
        {"https://h/o/r.git/info/lfs", RemoteUrl{"https", "h", "o/r"}},
        {"https://h/o/r/info/lfs/", RemoteUrl{"https", "h", "o/r"}},
        {"file:///srv/repo.git", RemoteUrl{"file", "", "srv/repo"}},
        {"https://h//x.git//", RemoteUrl{"https", "h", "x"}},
        {"https://h/.git", RemoteUrl{"https", "h", ""}},
        {"https://host only", std::nullopt},
        {"https://h/a#frag", std::nullopt},
        {"https://h/a?x=1", std::nullopt},
        {"https://h/a\\b", std::nullopt},
        {"https://h/a\x7f", std::nullopt},
        {"https://h/a\xc2\x85", std::nullopt},
        {"ftp://h/a", std::nullopt},
        {"https://h", std::nullopt},
        {"no-colon", std::nullopt},
        {"./local/path:x", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_remote_url(c.url), c.parsed) << c.url;
}

TEST_F(RemotesTest, RemoteReadsAndAdding) {
    EXPECT_EQ(read_remote_url(repo, "origin"), std::nullopt);
    EXPECT_EQ(read_origin_push_url(repo), std::nullopt);
    ASSERT_TRUE(add_origin_remote(repo, "https://example.org/o/r.git"));
    auto again = add_origin_remote(repo, "https://example.org/x.git");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), GitError::failed("error: remote origin already exists."));
    EXPECT_EQ(read_remote_url(repo, "origin"), "https://example.org/o/r.git");
    git_in(repo, {"remote", "set-url", "--add", "--push", "origin", "git@a:o/r.git"});
    git_in(repo, {"remote", "set-url", "--add", "--push", "origin", "git@b:o/r.git"});
    EXPECT_EQ(read_push_urls(repo, "origin"),
              (std::vector<std::string>{"git@a:o/r.git", "git@b:o/r.git"}));
    EXPECT_EQ(read_origin_push_url(repo), "git@a:o/r.git");
    EXPECT_TRUE(read_push_urls(repo, "nowhere").empty());

    set_global("remote.origin.mirror", "false");
    EXPECT_TRUE(read_local_config(repo, "^remote\\.origin\\.mirror$").empty());
    EXPECT_EQ(
        read_local_config(repo, "^remote\\.origin\\.url$"),
        (std::vector<ConfigEntry>{{"local", "remote.origin.url", "https://example.org/o/r.git"}}));
}

TEST_F(RemotesTest, LfsEndpointsFromEverySource) {
    git_in(repo, {"remote", "add", "other", "https://other.example/o/r.git"});
    git_in(repo, {"remote", "add", "named", "https://named.example/n.git"});
    set_local(repo, "lfs.url", "https://local.example/lfs");
    set_local(repo, "remote.other.lfsurl", "https://other-lfs.example/x");
    set_local(repo, "remote.unlisted.lfsurl", "https://unlisted.example/x");
    set_local(repo, "remote.origin.lfspushurl", "https://origin-lfs.example/x");
    set_global("lfs.url", "https://global.example/ignored");

    // A push (no revision) reads only origin's and the general keys.
    auto push = find_lfs_endpoint(repo, std::nullopt, {});
    ASSERT_TRUE(push) << push.error().display();
    EXPECT_EQ(*push, (std::vector<std::string>{"https://local.example/lfs",
                                               "https://origin-lfs.example/x"}));

    // With a revision: the named remotes count, and every .lfsconfig in turn.
    write_file(repo / ".lfsconfig", "[lfs]\n\turl = https://worktree.example/x\n");
    git_in(repo, {"add", ".lfsconfig"});
    git_in(repo, {"commit", "-q", "-m", "lfsconfig"});
    git_in(repo, {"switch", "-q", "-c", "rev"});
    write_file(repo / ".lfsconfig",
               "[remote]\n\tlfsdefault = named\n[include]\n\tpath = elsewhere\n");
    git_in(repo, {"commit", "-q", "-am", "rev"});
    git_in(repo, {"switch", "-q", "main"});
    write_file(repo / ".lfsconfig", "[lfs]\n\tpushurl = https://dirty.example/x\n");
    auto checkout = find_lfs_endpoint(repo, std::string("refs/heads/rev"), {"OTHER"});
    ASSERT_TRUE(checkout) << checkout.error().display();
    EXPECT_EQ(*checkout, (std::vector<std::string>{
                             // the remote's own key sits in its section, before [lfs]
                             "https://other-lfs.example/x", "https://local.example/lfs",
                             "https://origin-lfs.example/x",
                             "https://dirty.example/x",     // work tree
                             "https://worktree.example/x",  // index
                             "https://worktree.example/x",  // HEAD
                             "https://named.example/n.git", std::string(kAnotherAddress)}));

    // remote.lfsdefault naming origin gives nothing; one without an address "another address".
    set_local(repo, "remote.lfsdefault", "origin");
    set_local(repo, "remote.lfsdefault", "missing");
    set_local(repo, "remote.lfsdefault", "https://direct.example/x");
    auto defaults = find_lfs_endpoint(repo, std::string("HEAD"), {});
    ASSERT_TRUE(defaults);
    std::vector<std::string> tail(defaults->begin() + 2, defaults->begin() + 4);
    EXPECT_EQ(tail,
              (std::vector<std::string>{std::string(kAnotherAddress), "https://direct.example/x"}));
}

TEST_F(RemotesTest, UrlRewrites) {
    const std::vector<std::string> origin{"https://github.com/o/r.git"};
    struct Case {
        std::vector<std::string> endpoints;
        std::vector<std::string> allowed;
        std::optional<std::string> result;
    } cases[] = {
        {{"https://github.com/o/r.git/info/lfs"}, origin, std::nullopt},
        {{"git@github.com:o/r.git"}, origin, std::nullopt},
        {{"http://github.com/o/r"}, origin, "github.com"},
        {{"https://github.com/o/r"}, {"http://github.com/o/r"}, std::nullopt},
        {{"https://github.com/o/r", "https://lfs.example/x"}, origin, "lfs.example"},
        {{"https://github.com/o/r"}, {}, "github.com"},
        {{"not an address"}, origin, std::string(kAnotherAddress)},
        {{std::string(kAnotherAddress)}, origin, std::string(kAnotherAddress)},
        {{"https://rewritten.example/o/r"},
         {"https://rewritten.example/o/r"},
         std::string(kAnotherAddress)},
        {{}, origin, std::nullopt},
    };
    set_local(repo, "url.https://github.com/.insteadOf", "https://rewritten.example/");
    set_global("url.https://x/.insteadOf", "https://github.com/");  // the user's own: ignored
    for (const Case& c : cases) {
        EXPECT_EQ(find_url_rewrite(repo, c.endpoints, c.allowed), c.result)
            << (c.endpoints.empty() ? "" : c.endpoints.front());
    }
}

class LfsElsewhereTest : public RemotesTest {
  protected:
    std::optional<std::string> elsewhere(std::string_view target) {
        auto result = find_lfs_elsewhere(repo, target);
        EXPECT_TRUE(result) << result.error().display();
        return result ? *result : std::nullopt;
    }
};

TEST_F(LfsElsewhereTest, ProgramsComeFirst) {
    set_local(repo, "lfs.standalonetransferagent", "agent");
    record_git_runs();
    EXPECT_EQ(elsewhere("refs/heads/main"), "a program the folder's Git config names");
    for (const auto& run : take_git_runs()) {
        EXPECT_EQ(std::find(run.args.begin(), run.args.end(), "symbolic-ref"), run.args.end());
    }
}

TEST_F(LfsElsewhereTest, CandidateRemotes) {
    fs::path origin = dir / "origin.git";
    git_in(dir.path(), {"init", "-q", "--bare", origin.string()});
    // Only an origin, and no LFS keys: nothing elsewhere.
    git_in(repo, {"remote", "add", "origin", origin.string()});
    EXPECT_EQ(elsewhere("refs/heads/main"), std::nullopt);

    // Detached HEAD, a remote-tracking target, one other remote: that remote is the candidate.
    fs::path single = dir / "single";
    make_repository(single);
    git_in(single, {"remote", "add", "fork", "https://fork.example/o/r.git"});
    git_in(single, {"switch", "-q", "--detach"});
    auto one = find_lfs_elsewhere(single, "refs/remotes/fork/main");
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, "fork.example");

    // The branch's remote setting, as a name without an address and as an address.
    git_in(repo, {"remote", "add", "bare-name", "placeholder"});
    git_in(repo, {"config", "--unset", "remote.bare-name.url"});
    set_local(repo, "branch.main.remote", "bare-name");
    EXPECT_EQ(elsewhere("refs/heads/main"), std::string(kAnotherAddress));
    git_in(repo, {"config", "branch.main.remote", "https://addr.example/o/r"});
    EXPECT_EQ(elsewhere("refs/heads/main"), "addr.example");
    git_in(repo, {"config", "branch.main.remote", "."});
    EXPECT_EQ(elsewhere("refs/heads/main"), std::nullopt);

    // searchall: TRUE adds every remote, Off none.
    git_in(repo, {"remote", "add", "second", "https://second.example/o/r"});
    git_in(repo, {"config", "--unset", "branch.main.remote"});
    set_local(repo, "lfs.remote.searchall", "Off");
    EXPECT_EQ(elsewhere("refs/heads/main"), std::nullopt);
    git_in(repo, {"config", "lfs.remote.searchall", "TRUE"});
    EXPECT_EQ(elsewhere("refs/heads/main"), std::string(kAnotherAddress));  // bare-name first
}

}  // namespace
}  // namespace praxle::git
