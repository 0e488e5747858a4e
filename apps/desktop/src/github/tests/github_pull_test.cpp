#include "github/tests/github_fixture.hpp"

namespace praxle::desktop::testing {
namespace {

class GithubPull : public GithubFixture {
  protected:
    GithubPull() { sign_in(); }

    // A workspace on octo/app (origin `origin`), on branch feature with one commit more.
    std::pair<std::string, fs::path> feature(std::string name, const std::string& owner = "octo",
                                             const std::string& repo = "app") {
        auto made = cloned(std::move(name), owner, repo);
        git(made.second, {"switch", "--quiet", "-c", "feature"});
        git(made.second, {"commit", "--quiet", "--allow-empty", "-m", "change"});
        exec("UPDATE workspaces SET github_repo = 'octo/app' WHERE id = ?1", {made.first});
        return made;
    }
    std::string refs(const std::string& owner, const std::string& repo) {
        return test_support::git_in(bare(owner, repo), {"for-each-ref"});
    }
    static Json input(Json changes = Json::object()) {
        Json value{{"title", "Fix login bug"}, {"body", "Fixes #42\n"}, {"base", "main"},
                   {"draft", false},           {"origin", "octo/app"},  {"branch", "feature"}};
        for (auto& [key, v] : changes.items())
            value[key] = v;
        return value;
    }
    Json create(const std::string& id, const Json& in) {
        return failure("github_create_pull", {{"workspaceId", id}, {"input", in}});
    }
    static Json created() {
        return {{"number", 7},
                {"title", "Fix login bug"},
                {"state", "open"},
                {"user", {{"login", "octocat"}}},
                {"head", {{"ref", "feature"}}},
                {"base", {{"ref", "main"}}},
                {"html_url", "https://github.com/octo/app/pull/7"}};
    }
};

TEST_F(GithubPull, RefusalsPushNothing) {
    auto [id, root] = feature("proj");
    const std::string before = refs("octo", "app");
    struct Case {
        Json in;
        Json error;
    };
    const std::vector<Case> cases = {
        {input({{"title", "   "}}), error("invalid_input", "the pull request needs a title")},
        {input({{"branch", "other"}}),
         error("invalid_input",
               "the workspace is on feature now, not other as confirmed; nothing was pushed")},
        {input({{"base", "feature"}}),
         error("invalid_input", "create a branch for your changes; you're on the base branch")},
        {input({{"origin", "octo/other"}}),
         error("invalid_input",
               "origin is now octo/app, not the octo/other you confirmed; nothing was pushed")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(create(id, c.in), c.error) << c.in.dump();

    git(root, {"remote", "set-url", "--add", "--push", "origin", "git@github.com:octo/app.git"});
    git(root, {"remote", "set-url", "--add", "--push", "origin",
               "https://elsewhere.example/mirror/app.git"});
    EXPECT_EQ(create(id, input()),
              error("invalid_input", "this folder's Git config pushes to more than one place"));
    git(root, {"config", "--unset-all", "remote.origin.pushurl"});

    // The repository's own pack program for the remote is refused by the runner.
    git(root, {"config", "remote.origin.receivepack", "git-receive-pack --evil"});
    Json refused = create(id, input());
    EXPECT_EQ(refused["code"], "git") << refused.dump();
    git(root, {"config", "--unset", "remote.origin.receivepack"});

    git(root, {"switch", "--quiet", "--detach"});
    EXPECT_EQ(create(id, input()),
              error("invalid_input", "check out a branch first (HEAD is detached)"));

    EXPECT_EQ(refs("octo", "app"), before);
    EXPECT_EQ(git_changed_events(), 0u);
    EXPECT_EQ(api.server().count("/repos/octo/app/pulls"), 0u);
}

TEST_F(GithubPull, OriginsThatCannotBeTheSource) {
    auto [id, root] = feature("proj");
    const fs::path local = commands.dir() / "local.git";
    test_support::git_in(commands.dir().path(), {"init", "--quiet", "--bare", local.string()});
    git(root, {"remote", "set-url", "origin", local.string()});
    EXPECT_EQ(create(id, input({{"origin", local.string()}})),
              error("invalid_input",
                    "origin (" + local.string() +
                        ") isn't on GitHub, so it can't be the source of a pull request; "
                        "nothing was pushed"));

    git(root, {"remote", "set-url", "origin", "git@github.com:me/other.git"});
    api.add_repo({{"owner", {{"login", "octo"}}}, {"name", "app"}, {"full_name", "octo/app"}});
    api.add_repo({{"owner", {{"login", "me"}}}, {"name", "other"}, {"full_name", "me/other"}});
    bare("me", "other");
    EXPECT_EQ(create(id, input({{"origin", "me/other"}})),
              error("invalid_input",
                    "origin (me/other) isn't a fork of octo/app, so a pull request can't come "
                    "from it; nothing was pushed"));
    EXPECT_EQ(refs("me", "other"), "");
    EXPECT_EQ(api.server().count("/repos/octo/app/pulls"), 0u);
}

TEST_F(GithubPull, PushesThenOpens) {
    auto [id, root] = feature("proj");
    api.set_pull_answer("octo", "app", 201, created());
    Json answer = ok("github_create_pull",
                     {{"workspaceId", id}, {"input", input({{"title", " Fix login bug "}})}});
    EXPECT_EQ(
        answer.dump(),
        R"({"number":7,"title":"Fix login bug","state":"open","draft":false,"author":"octocat","head":"feature","base":"main","html_url":"https://github.com/octo/app/pull/7","updated_at":"","checks":null})");
    EXPECT_NE(refs("octo", "app").find("refs/heads/feature"), std::string::npos);
    EXPECT_EQ(git(root, {"rev-parse", "--abbrev-ref", "feature@{upstream}"}), "origin/feature\n");
    auto posted = api.server().requests_to("/repos/octo/app/pulls");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].method, "POST");
    EXPECT_EQ(
        posted[0].body,
        R"({"base":"main","body":"Fixes #42\n","draft":false,"head":"feature","title":" Fix login bug "})");
    EXPECT_EQ(posted[0].header("Content-Type"), "application/json");
    EXPECT_EQ(git_changed_events(), 1u);
    // The repositories were the same: no repository was read.
    EXPECT_EQ(api.server().count("/repos/octo/app"), 0u);
}

TEST_F(GithubPull, PushesOverHttpsToo) {
    if (!https().available())
        GTEST_SKIP() << "port 443 of a loopback address cannot be bound here";
    auto [id, root] = feature("proj");
    git(root, {"remote", "set-url", "origin", "https://github.com/octo/app.git"});
    api.set_pull_answer("octo", "app", 201, created());
    ok("github_create_pull", {{"workspaceId", id}, {"input", input()}});
    EXPECT_NE(refs("octo", "app").find("refs/heads/feature"), std::string::npos);
    EXPECT_EQ(api.server().count("/repos/octo/app/pulls"), 1u);
}

TEST_F(GithubPull, AForkPushesToItselfAndNamesItsOwner) {
    auto [id, root] = feature("proj", "me", "app");
    api.add_repo({{"owner", {{"login", "me"}}},
                  {"name", "app"},
                  {"full_name", "me/app"},
                  {"source", {{"full_name", "Octo/App"}}}});
    api.add_repo({{"owner", {{"login", "octo"}}}, {"name", "app"}, {"full_name", "octo/app"}});
    api.set_pull_answer(
        "octo", "app", 422,
        {{"message", "Validation Failed"},
         {"errors", {{{"message", "A pull request already exists for me:feature."}}}}});
    EXPECT_EQ(create(id, input({{"origin", "me/app"}})),
              error("git_hub",
                    "GitHub answered 422: Validation Failed (A pull request already exists for "
                    "me:feature.)"));
    EXPECT_NE(refs("me", "app").find("refs/heads/feature"), std::string::npos);
    EXPECT_EQ(refs("octo", "app"), "");
    auto posted = api.server().requests_to("/repos/octo/app/pulls");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].json()["head"], "me:feature");
    EXPECT_FALSE(posted[0].json().contains("head_repo"));
    EXPECT_EQ(git_changed_events(), 1u);
}

TEST_F(GithubPull, PullListThroughTheDispatcher) {
    api.set_pulls("octo", "app",
                  {{{"number", 1},
                    {"state", "open"},
                    {"draft", true},
                    {"head", {{"ref", "f"}, {"sha", "s1"}}}},
                   {{"number", 2}, {"state", "closed"}, {"merged_at", "2024-01-01T00:00:00Z"}}});
    api.set_checks("octo", "app", "s1", {{{"status", "completed"}, {"conclusion", "success"}}}, {});
    Json list = ok("github_pulls", {{"owner", "octo"}, {"name", "app"}});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["checks"],
              Json::parse(R"({"state":"success","passed":1,"failed":0,"pending":0})"));
    EXPECT_EQ(list[1]["state"], "merged");
    EXPECT_EQ(list[1]["checks"], nullptr);
    EXPECT_EQ(failure("github_pulls", {{"owner", "octo"}, {"name", "missing"}}),
              error("not_found", "not found on GitHub (or the token can't see it)"));
}

TEST_F(GithubPull, PullInputIsReadStrictly) {
    auto [id, root] = feature("proj");
    const std::string before = refs("octo", "app");
    for (
        const char* bad :
        {R"({"title":"a","title":"b","body":"","base":"main","draft":false,"origin":"octo/app","branch":"feature"})",
         R"({"title":"a","body":"","base":"main","draft":false,"origin":"octo/app"})",
         R"({"title":"a","body":"","base":"main","draft":"no","origin":"octo/app","branch":"feature"})"}) {
        Answer answer = commands.call("github_create_pull", std::string(R"({"workspaceId":")") +
                                                                id + R"(","input":)" + bad + "}");
        EXPECT_FALSE(answer.ok) << bad;
        EXPECT_NE(answer.json.find("input"), std::string::npos) << answer.json;
    }
    EXPECT_EQ(refs("octo", "app"), before);
    api.set_pull_answer("octo", "app", 201, created());
    Answer array =
        commands.call("github_create_pull",
                      std::string(R"({"workspaceId":")") + id +
                          R"(","input":["T","","main",true,"octo/app","feature"],"extra":1})");
    EXPECT_TRUE(array.ok) << array.json;
    EXPECT_EQ(api.server().requests_to("/repos/octo/app/pulls").at(0).json()["draft"], true);
}

}  // namespace
}  // namespace praxle::desktop::testing
