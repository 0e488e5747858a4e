#include "praxle/github/remote.hpp"

#include <gtest/gtest.h>

namespace praxle::github {
namespace {

struct RemoteCase {
    std::string address;
    std::optional<RemoteRepo> strict;
    std::optional<RemoteRepo> lenient;
};

TEST(GithubRemoteTest, StrictAndLenientReaders) {
    const RemoteRepo hello{"octo", "hello-world"};
    const RemoteRepo x{"octo", "x"};
    const std::vector<RemoteCase> cases = {
        {"git@github.com:octo/hello-world.git", hello, hello},
        {"https://github.com/octo/hello-world", hello, hello},
        {"https://github.com/octo/hello-world.git/", hello, hello},
        {"ssh://git@github.com/octo/hello-world.git", hello, hello},
        {"ssh://git@github.com:22/octo/hello-world.git", hello, hello},
        {"https://user:pa55@github.com:443/octo/hello-world.git", hello, hello},
        {"  https://github.com/octo/hello-world  ", hello, hello},
        {"https://GITHUB.COM/octo/x", x, x},
        {"GIT@github.com:octo/x", std::nullopt, x},
        {"https://github.com:/octo/x", std::nullopt, std::nullopt},
        {"https://github.com:ssh/octo/x", std::nullopt, std::nullopt},
        {"https://github.com/octo/x/tree/main", std::nullopt, std::nullopt},
        {"https://github.com/octo", std::nullopt, std::nullopt},
        {"https://github.com//x", std::nullopt, std::nullopt},
        {"https://github.com/./x", std::nullopt, std::nullopt},
        {"https://github.com/octo/x?tab=readme", std::nullopt, std::nullopt},
        {"https://github.com/octo/x#readme", std::nullopt, std::nullopt},
        {"https://github.com/oc to/x", std::nullopt, std::nullopt},
        {"git://github.com/octo/x", std::nullopt, std::nullopt},
        {"git@work-alias:octo/x.git", std::nullopt, x},
        {"git@github.enterprise.example:octo/x.git", std::nullopt, x},
        {"git@git.example.com:octo/x.git", std::nullopt, std::nullopt},
        {"https://github.enterprise.example/octo/x", std::nullopt, std::nullopt},
        {"ssh://git@alias:2222/octo/x", std::nullopt, x},
        {"https://github.com/octo/x.git.git", x, x},
        {"https://github.com/Octo/Hello", RemoteRepo{"Octo", "Hello"}, RemoteRepo{"Octo", "Hello"}},
        {"/srv/git/repo.git", std::nullopt, std::nullopt},
    };
    for (const RemoteCase& c : cases) {
        EXPECT_EQ(parse_github_remote(c.address), c.strict) << c.address;
        EXPECT_EQ(parse_github_remote_lenient(c.address), c.lenient) << c.address;
    }
}

TEST(GithubRemoteTest, DisplayRemoteDropsUserInformation) {
    EXPECT_EQ(display_remote("https://github.com/octo/x.git"), "octo/x");
    EXPECT_EQ(display_remote("https://me:secret@git.example.com/team/repo.git"),
              "https://git.example.com/team/repo.git");
    EXPECT_EQ(display_remote("https://git.example.com"), "https://git.example.com/");
    EXPECT_EQ(display_remote("/srv/git/repo.git"), "/srv/git/repo.git");
    EXPECT_EQ(display_remote("C:\\repos\\x"), "C:\\repos\\x");
}

TEST(GithubRemoteTest, DisplayRemoteDropsQueryAndFragment) {
    const struct {
        std::string_view address;
        std::string_view shown;
    } cases[] = {
        {"https://git.example.com/team/repo.git?token=s3cret",
         "https://git.example.com/team/repo.git"},
        {"https://git.example.com/team/repo.git#s3cret", "https://git.example.com/team/repo.git"},
        {"https://git.example.com/team/repo.git?a=1#frag", "https://git.example.com/team/repo.git"},
        {"https://git.example.com?token=s3cret/team", "https://git.example.com/"},
        {"https://me:pa?ss@git.example.com/r.git?token=s3cret", "https://git.example.com/r.git"},
        {"https://git.example.com/r.git?x=me@evil/y", "https://git.example.com/r.git"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(display_remote(c.address), c.shown) << c.address;
}

TEST(GithubRemoteTest, RemoteIsRepoIgnoresAsciiCase) {
    EXPECT_TRUE(remote_is_repo("octo/app", "https://github.com/OCTO/App.git"));
    EXPECT_FALSE(remote_is_repo("octo/app", "https://github.com/octo/other.git"));
    EXPECT_FALSE(remote_is_repo("octo/app", "https://elsewhere.example/octo/app.git"));
    EXPECT_EQ(github_remote_address("octo/app"), "https://github.com/octo/app.git");
}

}  // namespace
}  // namespace praxle::github
