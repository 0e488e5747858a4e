#include "git/git_commands.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "core/team_runtime.hpp"

#include "core/run_registry.hpp"
#include "dispatch/tests/command_fixture.hpp"
#include "praxle/git/repository.hpp"
#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/git_fixtures.hpp"
#include "praxle/test_support/scoped_env.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "workspaces/workspaces.hpp"

namespace praxle::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::git_in;
using test_support::make_repository;
using test_support::write_file;

constexpr std::string_view kSecretsRefusal =
    R"({"code":"invalid_input","message":".env: may contain secrets, so it needs your confirmation"})";

class GitCommandsTest : public ::testing::Test {
  protected:
    GitCommandsTest() {
        for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"})
            env_.unset(name);
    }

    // Registers the folder as a workspace and returns its id.
    std::string open(const fs::path& folder) {
        auto opened = fixture_.call("open_workspace_path", json{{"path", folder.string()}}.dump());
        EXPECT_TRUE(opened.ok) << opened.json;
        return json::parse(opened.json)["id"];
    }
    testing::Answer call(const std::string& name, const json& args) {
        return fixture_.call(name, args.dump());
    }
    // The answer's JSON text, checked to be a success.
    std::string ok(const testing::Answer& answer) {
        EXPECT_TRUE(answer.ok) << answer.json;
        return answer.json;
    }
    std::string failure(const testing::Answer& answer) {
        EXPECT_FALSE(answer.ok) << answer.json;
        return answer.json;
    }
    // The git_changed events sent since the last look, as their workspace ids.
    std::vector<std::string> take_git_changed() {
        std::vector<std::string> found;
        std::vector<std::string> events = fixture_.events();
        for (std::size_t i = events_seen_; i < events.size(); ++i) {
            json event = json::parse(events[i])["event"];
            EXPECT_NE(event["type"], "files_changed");
            EXPECT_NE(event["type"], "workspace_updated");
            if (event["type"] == "git_changed")
                found.push_back(event["workspace_id"]);
        }
        events_seen_ = events.size();
        return found;
    }
    std::string staged_names() { return git_in(repo_, {"diff", "--cached", "--name-only"}); }

    testing::CommandFixture fixture_;
    test_support::TempDir dir_{"praxle-git-commands"};
    test_support::IsolatedGitConfig config_{dir_.path()};
    test_support::ScopedEnv env_;
    fs::path repo_ = *simplified_canonical_path(dir_.path()) / "repo";
    std::size_t events_seen_ = 0;
};

TEST_F(GitCommandsTest, WhereThereIsNoRepository) {
    const std::string empty =
        R"({"is_repo":false,"prefix":"","branch":null,"upstream":null,"ahead":0,"behind":0,"files":[]})";
    fs::create_directories(repo_);
    const std::string plain = open(repo_);
    for (const std::string& id : {std::string("no-such-id"), plain})
        EXPECT_EQ(ok(call("git_status", {{"workspaceId", id}})), empty);
    EXPECT_EQ(failure(call("git_log", {{"workspaceId", "no-such-id"}, {"limit", 5}})),
              R"({"code":"not_found","message":"workspace not found"})");
    for (const char* command : {"git_branches", "git_diff", "git_stage"}) {
        EXPECT_EQ(failure(call(command, {{"workspaceId", plain},
                                         {"path", "a"},
                                         {"staged", false},
                                         {"untracked", false},
                                         {"paths", {"a"}}})),
                  R"({"code":"not_found","message":"this folder is not a Git repository"})")
            << command;
    }
    // A workspace inside a larger repository is refused, not shown as empty.
    make_repository(repo_ / "outer");
    fs::create_directories(repo_ / "outer/sub");
    const std::string nested = open(repo_ / "outer/sub");
    EXPECT_EQ(json::parse(failure(call("git_status", {{"workspaceId", nested}}))),
              (json{{"code", "invalid_input"},
                    {"message", "this folder's Git config points at another folder, " +
                                    (repo_ / "outer").string()}}));
    EXPECT_TRUE(take_git_changed().empty());
}

TEST_F(GitCommandsTest, StatusMarksSecretsThroughRenamesAndOverFilterNotes) {
    make_repository(repo_, {{"a.txt", "one\n"},
                            {".env", "KEY=1\n"},
                            {".gitattributes", "*.crypt filter=crypt\nsecrets.json filter=crypt\n"},
                            {"notes.crypt", "x\n"},
                            {"secrets.json", "{}\n"}});
    git_in(repo_, {"config", "filter.crypt.clean", "cat"});
    git_in(repo_, {"mv", ".env", "settings.txt"});
    for (const char* name : {"a.txt", "notes.crypt", "secrets.json"})
        write_file(repo_ / name, "changed\n");
    write_file(repo_ / "new file.txt", "new\n");
    const std::string id = open(repo_);

    auto entry = [](std::string path, std::string orig, std::string staged, std::string unstaged,
                    bool untracked, std::string protection) {
        auto text = [](const std::string& value) {
            return value.empty() ? std::string("null") : json(value).dump();
        };
        return R"({"path":)" + json(path).dump() + R"(,"orig_path":)" + text(orig) +
               R"(,"staged":)" + text(staged) + R"(,"unstaged":)" + text(unstaged) +
               R"(,"untracked":)" + (untracked ? "true" : "false") +
               R"(,"conflicted":false,"protection":)" + text(protection) + "}";
    };
    EXPECT_EQ(ok(call("git_status", {{"workspaceId", id}})),
              R"({"is_repo":true,"prefix":"","branch":"main","upstream":null,"ahead":0,)"
              R"("behind":0,"files":[)" +
                  entry("a.txt", "", "", "modified", false, "") + "," +
                  entry("notes.crypt", "", "", "modified", false, git::filter_note("crypt")) + "," +
                  entry("secrets.json", "", "", "modified", false, "may contain secrets") + "," +
                  entry("settings.txt", ".env", "renamed", "", false, "may contain secrets") + "," +
                  entry("new file.txt", "", "", "", true, "") + "]}");
    EXPECT_TRUE(take_git_changed().empty());
}

TEST_F(GitCommandsTest, DiffForms) {
    make_repository(repo_, {{"a.txt", "one\n"}, {"same.txt", "same\n"}});
    write_file(repo_ / "a.txt", "two\n");
    git_in(repo_, {"add", "a.txt"});
    write_file(repo_ / "a.txt", "three\n");
    write_file(repo_ / "new.txt", "fresh\n");
    write_file(repo_ / ".env", "KEY=secret\n");
    fs::create_directories(repo_ / "folder");
    write_file(repo_ / "folder/inside.txt", "x\n");
    const std::string id = open(repo_);
    auto diff = [&](const std::string& path, bool staged, bool untracked) {
        return call(
            "git_diff",
            {{"workspaceId", id}, {"path", path}, {"staged", staged}, {"untracked", untracked}});
    };
    auto diff_text = [&](const std::string& path, bool staged, bool untracked) {
        return json::parse(ok(diff(path, staged, untracked))).get<std::string>();
    };

    EXPECT_NE(diff_text("a.txt", true, false).find("-one\n+two\n"), std::string::npos);
    EXPECT_NE(diff_text("a.txt", false, false).find("-two\n+three\n"), std::string::npos);
    EXPECT_EQ(diff_text("same.txt", false, false), "");
    // Untracked wins over staged, and shows the whole file as new.
    std::string fresh = diff_text("new.txt", true, true);
    EXPECT_NE(fresh.find("new file mode"), std::string::npos) << fresh;
    EXPECT_NE(fresh.find("+fresh\n"), std::string::npos) << fresh;
    // A secret file's content never comes back.
    EXPECT_NE(diff_text(".env", false, true).find("Binary files /dev/null and b/.env differ"),
              std::string::npos);

    EXPECT_EQ(failure(diff("folder", false, true)),
              R"({"code":"invalid_input","message":"folder is not a regular file"})");
    EXPECT_EQ(failure(diff("x/../a.txt", false, false)),
              R"({"code":"invalid_input","message":"invalid path x/../a.txt"})");
    EXPECT_EQ(failure(diff("missing.txt", false, true)),
              R"({"code":"git","message":"error: Could not access 'missing.txt'"})");
    for (const json& flag : {json(nullptr), json("true"), json(1)}) {
        EXPECT_FALSE(
            call("git_diff",
                 {{"workspaceId", id}, {"path", "a.txt"}, {"staged", flag}, {"untracked", false}})
                .ok);
    }
    EXPECT_FALSE(call("git_diff", {{"workspaceId", id}, {"path", "a.txt"}, {"staged", false}}).ok);

    // A diff over the limit ends with the marker, within 1,048,600 bytes.
    std::string big;
    while (big.size() <= git::kDiffLimitBytes)
        big += "a line of text for a long diff, with \u00e9 in it\n";
    write_file(repo_ / "big.txt", big);
    std::string cut = diff_text("big.txt", false, true);
    EXPECT_TRUE(cut.ends_with(git::kDiffTruncatedMarker));
    EXPECT_LE(cut.size(), 1'048'600u);
    EXPECT_GT(cut.size(), git::kDiffLimitBytes - 4);
    EXPECT_TRUE(take_git_changed().empty());
}

TEST_F(GitCommandsTest, SecretFilesDiffAsBinaryWhateverTheRepositorysAttributesSay) {
    // In-tree attributes outrank the secret-attributes file: each of these turns a text diff of
    // .env back on for git.
    const std::string lines[] = {"* diff\n", ".env diff\n", ".env text diff=x\n"};
    for (std::size_t i = 0; i < std::size(lines); ++i) {
        SCOPED_TRACE(lines[i]);
        const fs::path repo = dir_.path() / ("repo" + std::to_string(i));
        make_repository(repo,
                        {{".gitattributes", lines[i]}, {".env", "KEY=old\n"}, {"a.txt", "one\n"}});
        write_file(repo / ".env", "KEY=staged-secret\n");
        git_in(repo, {"add", ".env"});
        write_file(repo / ".env", "KEY=worktree-secret\n");
        write_file(repo / "config/.env", "KEY=untracked-secret\n");
        write_file(repo / "my dir/.env", "KEY=untracked-secret\n");
        write_file(repo / "we\"ird/.env", "KEY=untracked-secret\n");
        write_file(repo / "a.txt", "two\n");
        const std::string id = open(repo);
        auto diff_text = [&](const std::string& path, bool staged, bool untracked) {
            return json::parse(ok(call("git_diff", {{"workspaceId", id},
                                                    {"path", path},
                                                    {"staged", staged},
                                                    {"untracked", untracked}})))
                .get<std::string>();
        };
        const std::pair<std::string, std::string> shown[] = {
            {diff_text(".env", true, false), "Binary files a/.env and b/.env differ\n"},
            {diff_text(".env", false, false), "Binary files a/.env and b/.env differ\n"},
            {diff_text("config/.env", false, true),
             "Binary files /dev/null and b/config/.env differ\n"},
            {diff_text("my dir/.env", false, true),
             "Binary files /dev/null and b/my dir/.env differ\n"},
            // Git quotes a name with a double quote in it.
            {diff_text("we\"ird/.env", false, true),
             "Binary files /dev/null and \"b/we\\\"ird/.env\" differ\n"},
        };
        for (const auto& [diff, binary_line] : shown) {
            EXPECT_TRUE(diff.starts_with("diff --git ")) << diff;
            EXPECT_TRUE(diff.ends_with(binary_line)) << diff;
            EXPECT_EQ(diff.find("secret"), std::string::npos) << diff;
            EXPECT_EQ(diff.find("@@"), std::string::npos) << diff;
        }
        // Other files keep their text diffs.
        EXPECT_NE(diff_text("a.txt", false, false).find("-one\n+two\n"), std::string::npos);
    }
}

TEST_F(GitCommandsTest, LogAndBranches) {
    make_repository(repo_);
    for (int i = 2; i <= 3; ++i)
        git_in(repo_, {"commit", "-q", "--allow-empty", "-m", "commit " + std::to_string(i)});
    git_in(repo_, {"branch", "side"});
    const std::string id = open(repo_);
    auto log = [&](const json& limit) {
        return call("git_log", {{"workspaceId", id}, {"limit", limit}});
    };
    json newest = json::parse(ok(log(0)));
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest[0]["subject"], "commit 3");
    std::string two = ok(log(2));
    EXPECT_TRUE(two.starts_with(R"([{"hash":")")) << two;
    json entries = json::parse(two);
    ASSERT_EQ(entries.size(), 2u);
    // The members' order is checked on the text.
    const std::string& hash = entries[1]["hash"].get_ref<const std::string&>();
    EXPECT_NE(two.find(R"({"hash":")" + hash + R"(","short_hash":")" +
                       entries[1]["short_hash"].get<std::string>() +
                       R"(","subject":"commit 2","author":"Test","date":")"),
              std::string::npos)
        << two;
    for (const json& limit : {json(-1), json(1.5), json("20"), json(nullptr)}) {
        auto refused = log(limit);
        EXPECT_FALSE(refused.ok) << limit;
        EXPECT_TRUE(refused.json.starts_with("\"invalid args `limit` for command `git_log`"))
            << refused.json;
    }

    EXPECT_EQ(ok(call("git_branches", {{"workspaceId", id}})),
              R"([{"name":"main","current":true,"upstream":null},)"
              R"({"name":"side","current":false,"upstream":null}])");
    EXPECT_TRUE(take_git_changed().empty());
}

TEST_F(GitCommandsTest, StagingAsksFirstForSecrets) {
    make_repository(repo_);
    write_file(repo_ / "a.txt", "a\n");
    write_file(repo_ / ".env", "KEY=1\n");
    const std::string id = open(repo_);
    EXPECT_EQ(failure(call("git_stage", {{"workspaceId", id}, {"paths", {"a.txt", ".env"}}})),
              kSecretsRefusal);
    EXPECT_EQ(failure(call("git_stage", {{"workspaceId", id},
                                         {"paths", {"a.txt", ".env"}},
                                         {"allowProtected", nullptr}})),
              kSecretsRefusal);
    EXPECT_EQ(staged_names(), "");
    EXPECT_EQ(failure(call("git_stage", {{"workspaceId", id}, {"paths", json::array()}})),
              R"({"code":"invalid_input","message":"no files given"})");
    EXPECT_TRUE(take_git_changed().empty());

    EXPECT_EQ(
        ok(call("git_stage",
                {{"workspaceId", id}, {"paths", {"a.txt", ".env"}}, {"allowProtected", true}})),
        "null");
    EXPECT_EQ(staged_names(), ".env\na.txt\n");
    EXPECT_EQ(take_git_changed(), std::vector<std::string>{id});

    EXPECT_EQ(ok(call("git_unstage", {{"workspaceId", id}, {"paths", {".env"}}})), "null");
    EXPECT_EQ(staged_names(), "a.txt\n");
    EXPECT_EQ(take_git_changed(), std::vector<std::string>{id});
    EXPECT_EQ(failure(call("git_unstage", {{"workspaceId", id}, {"paths", {"../a.txt"}}})),
              R"({"code":"invalid_input","message":"invalid path ../a.txt"})");
    EXPECT_TRUE(take_git_changed().empty());
}

TEST_F(GitCommandsTest, UnstagingBeforeTheFirstCommit) {
    fs::create_directories(repo_);
    git_in(repo_, {"init", "-q", "-b", "main"});
    write_file(repo_ / "a.txt", "a\n");
    write_file(repo_ / "b.txt", "b\n");
    git_in(repo_, {"add", "a.txt", "b.txt"});
    const std::string id = open(repo_);
    // The path the index does not hold is no error.
    EXPECT_EQ(ok(call("git_unstage", {{"workspaceId", id}, {"paths", {"a.txt", "gone.txt"}}})),
              "null");
    EXPECT_EQ(git_in(repo_, {"ls-files", "--cached"}), "b.txt\n");
    EXPECT_TRUE(fs::exists(repo_ / "a.txt"));
    EXPECT_EQ(take_git_changed(), std::vector<std::string>{id});
}

TEST_F(GitCommandsTest, CommittingAsksFirstForStagedSecrets) {
    make_repository(repo_, {{"README", "hello\n"}, {".env", "KEY=1\n"}});
    git_in(repo_, {"mv", ".env", "config.txt"});
    write_file(repo_ / "id_rsa", "unstaged key\n");
    const std::string id = open(repo_);
    // The rename's source is named, before the blank message is looked at.
    for (const char* message : {"Move settings", "  \n"}) {
        EXPECT_EQ(failure(call("git_commit", {{"workspaceId", id}, {"message", message}})),
                  kSecretsRefusal);
    }
    EXPECT_EQ(failure(call("git_commit",
                           {{"workspaceId", id}, {"message", " \n"}, {"allowProtected", true}})),
              R"({"code":"invalid_input","message":"write a commit message"})");
    EXPECT_TRUE(take_git_changed().empty());

    std::string made =
        ok(call("git_commit",
                {{"workspaceId", id}, {"message", "Move settings"}, {"allowProtected", true}}));
    EXPECT_EQ(json::parse(made)["subject"], "Move settings");
    EXPECT_TRUE(made.starts_with(R"({"hash":")" +
                                 git_in(repo_, {"rev-parse", "HEAD"}).substr(0, 40) +
                                 R"(","short_hash":")"))
        << made;
    EXPECT_EQ(take_git_changed(), std::vector<std::string>{id});

    // An unstaged secret does not hold up a commit.
    write_file(repo_ / "README", "changed\n");
    git_in(repo_, {"add", "README"});
    EXPECT_TRUE(call("git_commit", {{"workspaceId", id}, {"message", "Readme"}}).ok);
    EXPECT_EQ(take_git_changed(), std::vector<std::string>{id});
    EXPECT_EQ(json::parse(
                  failure(call("git_commit", {{"workspaceId", id}, {"message", "Again"}})))["code"],
              "git");
    EXPECT_TRUE(take_git_changed().empty());
}

TEST_F(GitCommandsTest, SwitchingBranches) {
    make_repository(repo_);
    git_in(repo_, {"branch", "plain"});
    const std::string id = open(repo_);
    auto switch_to = [&](const std::string& name, bool create) {
        return call("git_switch_branch", {{"workspaceId", id}, {"name", name}, {"create", create}});
    };

    // Refused while a reply that may change files runs in the workspace.
    RunInput editing{.provider_id = "p",
                     .workspace_id = id,
                     .task_id = std::nullopt,
                     .may_change_files = true,
                     .team_job = false};
    ASSERT_TRUE(register_run(fixture_.state(), "chat-1", editing).has_value());
    EXPECT_EQ(
        failure(switch_to("plain", false)),
        R"({"code":"busy","message":"a chat or task is changing this workspace; wait for it before moving the branch"})");
    EXPECT_TRUE(take_git_changed().empty());
    unregister_run(fixture_.state(), "chat-1");

    // A new branch skips the LFS check and answers null; an existing one says where LFS would
    // have downloaded from.
    fs::path origin = dir_ / "origin.git";
    git_in(dir_.path(), {"init", "-q", "--bare", origin.string()});
    git_in(repo_, {"remote", "add", "origin", "file://" + origin.string()});
    git_in(repo_, {"config", "lfs.url", "https://lfs.example/o/r"});
    EXPECT_EQ(ok(switch_to("fresh", true)), "null");
    EXPECT_EQ(git_in(repo_, {"branch", "--show-current"}), "fresh\n");
    EXPECT_EQ(take_git_changed(), std::vector<std::string>{id});
    EXPECT_EQ(ok(switch_to("plain", false)), R"("lfs.example")");
    EXPECT_EQ(take_git_changed(), std::vector<std::string>{id});

    std::string exists = json::parse(failure(switch_to("fresh", true)))["message"];
    EXPECT_NE(exists.find("a branch named 'fresh' already exists"), std::string::npos) << exists;
    EXPECT_EQ(failure(switch_to("-x", true)),
              R"({"code":"invalid_input","message":"-x is not a valid branch name"})");
    EXPECT_TRUE(take_git_changed().empty());
}

TEST_F(GitCommandsTest, SwitchingBranchesWaitsForADirectWorker) {
    make_repository(repo_);
    git_in(repo_, {"branch", "plain"});
    const std::string id = open(repo_);
    const std::string refused =
        R"({"code":"invalid_input","message":"a worker is changing files in this workspace (job )"
        R"(j7); wait for it to finish"})";
    TeamJobEntry job;
    job.job_id = "j7";
    job.workspace_id = id;
    job.direct = true;
    job.state = TeamJobWaiting{"Box"};
    fixture_.state().team_runtime.with(
        [&](TeamRuntimeData& runtime) { runtime.jobs.push_back(job); });
    for (TeamJobState state :
         {TeamJobState(TeamJobWaiting{"Box"}), TeamJobState(TeamJobRunning{})}) {
        fixture_.state().team_runtime.with(
            [&](TeamRuntimeData& runtime) { runtime.jobs[0].state = state; });
        EXPECT_EQ(failure(call("git_switch_branch",
                               {{"workspaceId", id}, {"name", "plain"}, {"create", false}})),
                  refused);
    }
    EXPECT_TRUE(take_git_changed().empty());
    EXPECT_EQ(git_in(repo_, {"branch", "--show-current"}), "main\n");

    // Finished, it holds nothing.
    fixture_.state().team_runtime.with(
        [](TeamRuntimeData& runtime) { runtime.jobs[0].state = TeamJobDone{}; });
    EXPECT_EQ(
        ok(call("git_switch_branch", {{"workspaceId", id}, {"name", "plain"}, {"create", false}})),
        "null");
}

}  // namespace
}  // namespace praxle::desktop
