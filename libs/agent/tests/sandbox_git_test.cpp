// What a repository's history is found to hold, against real git: protected paths in commits,
// stashes, the index and rename sources, the earlier names of a protected file's content, and
// whether a hook could run.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/git_fixtures.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "sandbox_git.hpp"

namespace praxle::agent {
namespace {

namespace fs = std::filesystem;
using test_support::git_in;
using test_support::write_file;

struct SandboxGitHistory : ::testing::Test {
    test_support::TempDir dir;
    test_support::IsolatedGitConfig git_config{dir / "user"};
    fs::path repo = dir / "repo";
};

TEST_F(SandboxGitHistory, FindsProtectedPathsTheirEarlierNamesAndHooks) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool holds_protected;
        std::vector<std::string> earlier_names;
        bool runs_hooks;
    };
    auto commit = [](const fs::path& r, const char* message) {
        git_in(r, {"add", "-A", "-f"});
        git_in(r, {"commit", "-qm", message});
    };
    const Case cases[] = {
        {"an untracked secret only",
         [](const fs::path& r) { write_file(r / ".env", "T=1\n"); },
         false,
         {},
         false},
        {"a staged secret",
         [](const fs::path& r) {
             write_file(r / ".env", "T=1\n");
             git_in(r, {"add", "-f", ".env"});
         },
         true,
         {},
         false},
        {"a secret committed and removed",
         [&](const fs::path& r) {
             write_file(r / "keys/id_rsa", "K\n");
             commit(r, "key");
             git_in(r, {"rm", "-rq", "keys"});
             git_in(r, {"commit", "-qm", "gone"});
         },
         true,
         {},
         false},
        {"a rename chain into a secret name",
         [&](const fs::path& r) {
             write_file(r / "a.txt", "T=renamed\n");
             commit(r, "a");
             git_in(r, {"mv", "a.txt", "b.txt"});
             git_in(r, {"commit", "-qm", "b"});
             git_in(r, {"mv", "b.txt", ".env"});
             git_in(r, {"commit", "-qm", "env"});
         },
         true,
         {"a.txt", "b.txt"},
         false},
        {"a secret's content under another name, and a stash",
         [&](const fs::path& r) {
             write_file(r / "copy.txt", "T=same\n");
             commit(r, "copy");
             write_file(r / "certs/server.pem", "T=same\n");
             git_in(r, {"stash", "-uq"});
         },
         true,
         {"copy.txt"},
         false},
        {"a template under a protected folder",
         [&](const fs::path& r) {
             write_file(r / ".ssh/id_ed25519.sample", "K\n");
             commit(r, "sample");
         },
         true,
         {},
         false},
        {"a hook of the repository's",
         [](const fs::path& r) { write_file(r / ".git/hooks/pre-commit", "#!/bin/sh\n"); },
         false,
         {},
         true},
        {"hooks named in the configuration",
         [](const fs::path& r) {
             git_in(r, {"config", "core.hooksPath", ".husky"});
         },
         false,
         {},
         true},
    };
    for (const Case& c : cases) {
        fs::remove_all(repo);
        test_support::make_repository(repo, {{"README", "plain\n"}});
        c.make(repo);
        GitHistoryFacts facts = git_history_facts(repo);
        EXPECT_EQ(facts.holds_protected, c.holds_protected) << c.name;
        EXPECT_EQ(facts.earlier_names, c.earlier_names) << c.name;
        EXPECT_EQ(facts.runs_hooks, c.runs_hooks) << c.name;
    }
    // A repository without a commit holds nothing.
    fs::remove_all(repo);
    fs::create_directories(repo);
    git_in(repo, {"init", "-q"});
    EXPECT_FALSE(git_history_facts(repo).holds_protected);
    // The facts follow the repository: a commit of a secret is seen at once.
    write_file(repo / ".npmrc", "//registry/:_authToken=t\n");
    git_in(repo, {"add", "-f", ".npmrc"});
    EXPECT_TRUE(git_history_facts(repo).holds_protected);
}

}  // namespace
}  // namespace praxle::agent
