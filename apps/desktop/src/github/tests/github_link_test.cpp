#include <fstream>

#include "github/tests/github_fixture.hpp"

namespace praxle::desktop::testing {
namespace {

class GithubLink : public GithubFixture {
  protected:
    std::optional<std::string> stored_link(const std::string& id) {
        return scalar("SELECT github_repo FROM workspaces WHERE id = ?1", {id});
    }
    Json link(const std::string& id, Json repo, bool init = false) {
        return ok("github_link_repo", {{"workspaceId", id}, {"repo", repo}, {"init", init}});
    }
    static Json outcome(const char* setup, Json origin = nullptr) {
        return {
            {"setup", setup}, {"branch", nullptr}, {"origin", origin}, {"lfs_elsewhere", nullptr}};
    }
};

TEST_F(GithubLink, AFolderWithFilesAndNoGitNeedsInitThenGetsOrigin) {
    auto [id, root] = workspace("proj");
    std::ofstream(root / "thumbs.db") << "x";
    EXPECT_EQ(link(id, "octo/app"), outcome("needs_init"));
    EXPECT_FALSE(fs::exists(root / ".git"));
    EXPECT_EQ(stored_link(id), "octo/app");
    EXPECT_EQ(git_changed_events(), 1u);

    EXPECT_EQ(link(id, "octo/app", true), outcome("origin_added"));
    EXPECT_EQ(git(root, {"remote", "get-url", "origin"}), "https://github.com/octo/app.git\n");
    EXPECT_EQ(git_changed_events(), 2u);
    EXPECT_EQ(api_requests(), 0u);
}

TEST_F(GithubLink, AnEmptyFolderIsFetchedFromGithub) {
    if (!https().available())
        GTEST_SKIP() << "port 443 of a loopback address cannot be bound here";
    // octo/hello has a branch; octo/empty has none.
    auto [seed, seed_root] = cloned("seed", "octo", "hello");
    bare("octo", "empty");

    auto [id, root] = workspace("fresh");
    Json fetched = outcome("fetched");
    fetched["branch"] = "main";
    EXPECT_EQ(link(id, "octo/hello"), fetched);
    EXPECT_EQ(git(root, {"branch", "--show-current"}), "main\n");
    EXPECT_TRUE(fs::exists(root / "README"));
    EXPECT_EQ(git(root, {"remote", "get-url", "origin"}), "https://github.com/octo/hello.git\n");

    // Thumbs.db and desktop.ini do not count as content; thumbs.db does.
    auto [windows, windows_root] = workspace("windows");
    std::ofstream(windows_root / "Thumbs.db") << "x";
    std::ofstream(windows_root / "desktop.ini") << "x";
    EXPECT_EQ(link(windows, "octo/hello"), fetched);
    auto [lower, lower_root] = workspace("lower");
    std::ofstream(lower_root / "thumbs.db") << "x";
    EXPECT_EQ(link(lower, "octo/hello"), outcome("needs_init"));

    auto [blank, blank_root] = workspace("blank");
    EXPECT_EQ(link(blank, "octo/empty"), outcome("fetched"));
    // Still without commits: the next link fetches again; once it holds files it is connected.
    EXPECT_EQ(link(blank, "octo/empty"), outcome("fetched"));
    std::ofstream(blank_root / "notes.txt") << "x";
    EXPECT_EQ(link(blank, "octo/empty"), outcome("connected"));
    EXPECT_EQ(api_requests(), 0u);
}

TEST_F(GithubLink, ExistingOrigins) {
    auto [id, root] = workspace("same");
    test_support::make_repository(root);
    git(root, {"remote", "add", "origin", "git@github.com:OCTO/App.git"});
    EXPECT_EQ(link(id, "octo/app"), outcome("connected"));

    auto [other, other_root] = workspace("other");
    test_support::make_repository(other_root);
    git(other_root, {"remote", "add", "origin", "https://me:secret@git.example.com/team/repo.git"});
    EXPECT_EQ(link(other, "octo/app"),
              outcome("other_origin", "https://git.example.com/team/repo.git"));
    EXPECT_EQ(git(other_root, {"remote", "get-url", "origin"}),
              "https://me:secret@git.example.com/team/repo.git\n");
    EXPECT_EQ(stored_link(other), "octo/app");

    // A token in the query or the fragment is not shown either.
    auto [queried, queried_root] = workspace("queried");
    test_support::make_repository(queried_root);
    git(queried_root,
        {"remote", "add", "origin", "https://git.example.com/team/repo.git?token=s3cret#s3cret"});
    EXPECT_EQ(link(queried, "octo/app"),
              outcome("other_origin", "https://git.example.com/team/repo.git"));

    // A rewrite of the address git adds makes the new origin lead elsewhere.
    auto [rewritten, rewritten_root] = workspace("rewritten");
    test_support::make_repository(rewritten_root);
    git(rewritten_root, {"config", "url.https://mirror.example/.insteadOf", "https://github.com/"});
    EXPECT_EQ(link(rewritten, "octo/app"),
              outcome("other_origin", "https://mirror.example/octo/app.git"));

    auto [inside, inside_root] = workspace("same/sub");
    std::ofstream(inside_root / "file.txt") << "x";
    EXPECT_EQ(link(inside, "octo/app"), outcome("inside_repository"));
}

TEST_F(GithubLink, GitOffUnlinkAndBadInput) {
    auto [id, root] = workspace("off", false);
    EXPECT_EQ(link(id, "octo/app"), outcome("git_off"));
    EXPECT_FALSE(fs::exists(root / ".git"));
    EXPECT_EQ(stored_link(id), "octo/app");
    EXPECT_EQ(git_changed_events(), 1u);

    EXPECT_EQ(link(id, nullptr), outcome("unlinked"));
    EXPECT_EQ(stored_link(id), std::nullopt);
    EXPECT_EQ(link("nope", nullptr), outcome("unlinked"));
    EXPECT_EQ(git_changed_events(), 1u);

    for (const char* bad : {"octo", "octo/app/extra", "octo/a b", "/app", "octo/app?x"}) {
        EXPECT_EQ(
            failure("github_link_repo", {{"workspaceId", id}, {"repo", bad}, {"init", false}}),
            error("invalid_input", "use the form owner/name"))
            << bad;
    }
    EXPECT_EQ(stored_link(id), std::nullopt);
    EXPECT_EQ(failure("github_link_repo",
                      {{"workspaceId", "nope"}, {"repo", "octo/app"}, {"init", false}}),
              error("not_found", "workspace not found"));
    EXPECT_EQ(git_changed_events(), 1u);
}

TEST_F(GithubLink, WorkspaceRepoState) {
    auto [plain, plain_root] = workspace("plain");
    EXPECT_EQ(
        ok("github_workspace_repo", {{"workspaceId", plain}}),
        Json::parse(
            R"({"repo":null,"from":"none","origin":null,"current_branch":null,"ahead":0,"has_upstream":false})"));
    EXPECT_EQ(api_requests(), 0u);

    sign_in();
    auto [id, root] = cloned("proj", "octo", "app");
    git(root, {"branch", "--set-upstream-to=origin/main"});
    git(root, {"commit", "--quiet", "--allow-empty", "-m", "more"});
    api.add_repo({{"owner", {{"login", "octo"}}},
                  {"name", "app"},
                  {"default_branch", "main"},
                  {"private", false},
                  {"html_url", "https://github.com/octo/app"}});
    EXPECT_EQ(
        ok("github_workspace_repo", {{"workspaceId", id}}),
        Json::parse(
            R"({"repo":{"owner":"octo","name":"app","default_branch":"main","private":false,"html_url":"https://github.com/octo/app"},"from":"origin","origin":"octo/app","current_branch":"main","ahead":1,"has_upstream":true})"));

    exec("UPDATE workspaces SET github_repo = 'octo/hidden' WHERE id = ?1", {id});
    EXPECT_EQ(failure("github_workspace_repo", {{"workspaceId", id}}),
              error("not_found", "not found on GitHub (or the token can't see it)"));
}

TEST_F(GithubLink, RepositoriesInGithubsOrder) {
    sign_in();
    std::vector<nlohmann::json> repos;
    for (int i = 0; i < 520; ++i)
        repos.push_back({{"owner", {{"login", "me"}}}, {"name", "r" + std::to_string(i)}});
    api.set_user_repos(repos);
    Json list = ok("github_repos", Json::object());
    ASSERT_EQ(list.size(), 500u);
    EXPECT_EQ(list[0]["name"], "r0");
    EXPECT_EQ(list[499]["name"], "r499");
    EXPECT_EQ(api.server().requests_to("/user/repos").at(0).query, "sort=updated&per_page=100");
}

}  // namespace
}  // namespace praxle::desktop::testing
