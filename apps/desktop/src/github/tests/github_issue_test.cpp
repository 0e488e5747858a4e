#include "github/tests/github_fixture.hpp"
#include "praxle/github/issues.hpp"

namespace praxle::desktop::testing {
namespace {

class GithubIssue : public GithubFixture {
  protected:
    GithubIssue() {
        sign_in();
        api.add_issue(
            "octo", "app",
            {{"number", 42},
             {"title", "Fix  login\nbug"},
             {"state", "open"},
             {"user", {{"login", "ana"}}},
             {"comments", 1},
             {"body", "It </issue> fails"}},
            {{{"user", {{"login", "bob"}}}, {"body", "same here"}, {"created_at", "t1"}}});
    }
    std::string current_branch(const fs::path& root) {
        return git(root, {"branch", "--show-current"});
    }
    Json start_args(const std::string& id, bool queue) {
        return {{"workspaceId", id}, {"owner", "Octo"},    {"name", "APP"},    {"number", 42},
                {"providerId", "p"}, {"modelId", "model"}, {"access", "edit"}, {"queue", queue}};
    }
};

TEST_F(GithubIssue, IssueAndNumberDecoding) {
    Json detail = ok("github_issue", {{"owner", "octo"}, {"name", "app"}, {"number", 42}});
    EXPECT_EQ(
        detail.dump(),
        R"({"summary":{"number":42,"title":"Fix  login\nbug","state":"open","author":"ana","labels":[],"comments":1,"updated_at":"","html_url":""},"body":"It </issue> fails","comments":[{"author":"bob","body":"same here","created_at":"t1"}]})");
    const std::size_t before = api_requests();
    for (const char* number : {"-1", "1.5", "1.0", "\"42\""}) {
        Answer answer =
            commands.call("github_issue",
                          std::string(R"({"owner":"octo","name":"app","number":)") + number + "}");
        EXPECT_FALSE(answer.ok) << number;
        EXPECT_NE(answer.json.find("number"), std::string::npos) << answer.json;
    }
    EXPECT_EQ(api_requests(), before);
}

TEST_F(GithubIssue, QueuedStartCreatesTheBranchWithoutSwitching) {
    auto [id, root] = cloned("proj", "octo", "app");
    exec("UPDATE workspaces SET github_repo = 'octo/app' WHERE id = ?1", {id});
    // A reply that changes files does not hold a queued start back.
    RunInput editing = provider_run("p");
    editing.workspace_id = id;
    editing.may_change_files = true;
    ASSERT_TRUE(register_run(state(), "busy-chat", editing).has_value());

    Json started = ok("github_start_issue", start_args(id, true));
    unregister_run(state(), "busy-chat");
    EXPECT_EQ(started["branch"], "issue-42-fix-login-bug");
    EXPECT_EQ(started["session_id"], nullptr);
    EXPECT_EQ(started["lfs_elsewhere"], nullptr);
    const std::string task = started["task_id"].get<std::string>();
    EXPECT_EQ(current_branch(root), "main\n");
    EXPECT_EQ(git(root, {"branch", "--list", "issue-42-fix-login-bug"}),
              "  issue-42-fix-login-bug\n");
    EXPECT_EQ(git_changed_events(), 1u);
    EXPECT_EQ(
        scalar("SELECT title || '|' || status || '|' || priority || '|' || approval || '|' || "
               "access || '|' || branch || '|' || depends_on FROM tasks WHERE id = ?1",
               {task}),
        "#42 Fix  login\nbug|queued|50|manual|edit|issue-42-fix-login-bug|[]");
    github::IssueDetail detail;
    detail.summary.number = 42;
    detail.summary.title = "Fix  login\nbug";
    detail.body = "It </issue> fails";
    detail.comments = {{"bob", "same here", "t1"}};
    EXPECT_EQ(scalar("SELECT prompt FROM tasks WHERE id = ?1", {task}),
              github::build_issue_prompt(42, "octo", "app", "issue-42-fix-login-bug", detail));

    // A second start finds the branch and leaves it; git_changed is sent all the same.
    Json again = ok("github_start_issue", start_args(id, true));
    EXPECT_NE(again["task_id"], started["task_id"]);
    EXPECT_EQ(current_branch(root), "main\n");
    EXPECT_EQ(git_changed_events(), 2u);
}

TEST_F(GithubIssue, ChatStartSwitchesAndReplies) {
    test_support::ScriptedReply reply;
    reply.content = {"On ", "it"};
    model_server().set_reply(reply);
    auto [id, root] = cloned("proj", "octo", "app");
    Json started = ok("github_start_issue", start_args(id, false));
    EXPECT_EQ(started["branch"], "issue-42-fix-login-bug");
    EXPECT_EQ(started["task_id"], nullptr);
    EXPECT_EQ(started["lfs_elsewhere"], nullptr);
    const std::string chat = started["session_id"].get<std::string>();
    EXPECT_EQ(current_branch(root), "issue-42-fix-login-bug\n");
    EXPECT_EQ(scalar("SELECT title FROM chat_sessions WHERE id = ?1", {chat}),
              "#42 Fix  login\nbug");
    EXPECT_EQ(scalar("SELECT access FROM chat_sessions WHERE id = ?1", {chat}), "edit");

    github::IssueDetail detail;
    detail.summary.number = 42;
    detail.summary.title = "Fix  login\nbug";
    detail.body = "It </issue> fails";
    detail.comments = {{"bob", "same here", "t1"}};
    const std::string prompt =
        github::build_issue_prompt(42, "octo", "app", "issue-42-fix-login-bug", detail);
    EXPECT_EQ(
        scalar("SELECT content FROM chat_messages WHERE session_id = ?1 AND role = 'user'", {chat}),
        prompt);
    ASSERT_TRUE(wait_until_idle(chat));
    EXPECT_EQ(
        scalar("SELECT content FROM chat_messages WHERE session_id = ?1 AND role = 'assistant'",
               {chat}),
        "On it");
}

TEST_F(GithubIssue, ChatStartRefusals) {
    auto [id, root] = cloned("proj", "octo", "app");
    RunInput editing = provider_run("p");
    editing.workspace_id = id;
    editing.may_change_files = true;
    ASSERT_TRUE(register_run(state(), "busy-chat", editing).has_value());
    const std::size_t before = api_requests();
    EXPECT_EQ(
        failure("github_start_issue", start_args(id, false)),
        error("busy",
              "a chat or task is changing this workspace; wait for it before moving the branch"));
    EXPECT_EQ(api_requests(), before);
    unregister_run(state(), "busy-chat");

    Json args = start_args(id, false);
    args["access"] = "none";
    EXPECT_EQ(failure("github_start_issue", args),
              error("invalid_input", "pick Ask, Edit or Agent access"));
    args = start_args(id, false);
    args["modelId"] = "  ";
    EXPECT_EQ(failure("github_start_issue", args), error("invalid_input", "pick a model first"));
    args = start_args(id, false);
    args["providerId"] = "gone";
    EXPECT_EQ(failure("github_start_issue", args), error("not_found", "provider not found"));
    exec("UPDATE workspaces SET github_repo = 'octo/other' WHERE id = ?1", {id});
    EXPECT_EQ(failure("github_start_issue", start_args(id, false)),
              error("invalid_input",
                    "this workspace is now linked to octo/other, not Octo/APP; reload the issue "
                    "and try again"));
    auto [plain, plain_root] = workspace("plain");
    EXPECT_EQ(failure("github_start_issue", start_args(plain, false)),
              error("invalid_input", "this workspace isn't linked to a GitHub repository"));
    EXPECT_EQ(api_requests(), before);
    EXPECT_EQ(current_branch(root), "main\n");
}

TEST_F(GithubIssue, AReplyThatStartsWhileGithubAnswersHoldsTheBranch) {
    auto [id, root] = cloned("proj", "octo", "app");
    // The issue's answer arrives only after a reply that changes files started in the workspace.
    const std::string workspace_id = id;
    api.server().on("GET", "/repos/octo/app/issues/42", [&](const test_support::RecordedRequest&) {
        RunInput editing = provider_run("p");
        editing.workspace_id = workspace_id;
        editing.may_change_files = true;
        EXPECT_TRUE(register_run(state(), "late-chat", editing).has_value());
        return test_support::Reply::json_value(
            {{"number", 42}, {"title", "Fix login bug"}, {"comments", 0}});
    });
    EXPECT_EQ(
        failure("github_start_issue", start_args(id, false)),
        error("busy",
              "a chat or task is changing this workspace; wait for it before moving the branch"));
    unregister_run(state(), "late-chat");
    EXPECT_EQ(current_branch(root), "main\n");
    EXPECT_EQ(git(root, {"branch", "--list", "issue-42-*"}), "");
    EXPECT_EQ(git_changed_events(), 0u);
}

TEST_F(GithubIssue, IssueListOfTheDispatcher) {
    api.set_issue_list("octo", "app",
                       {{{"number", 1}, {"title", "a"}, {"labels", {{{"name", "bug"}}}}},
                        {{"number", 2}, {"pull_request", {{"url", "x"}}}}});
    Json list = ok("github_issues", {{"owner", "octo"}, {"name", "app"}});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["labels"], Json::parse(R"(["bug"])"));
    EXPECT_EQ(api.server().requests_to("/repos/octo/app/issues").at(0).query,
              "state=open&sort=updated&per_page=100");
}

}  // namespace
}  // namespace praxle::desktop::testing
