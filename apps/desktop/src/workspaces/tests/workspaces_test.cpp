#include "workspaces/workspaces.hpp"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/run_registry.hpp"
#include "core/state.hpp"
#include "dispatch/tests/command_fixture.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class WorkspacesTest : public ::testing::Test {
  protected:
    WorkspacesTest() {
        fs::create_directories(projects_ / "app");
        fs::create_directories(projects_ / "lib");
    }

    nlohmann::json ok(testing::Answer answer) {
        EXPECT_TRUE(answer.ok) << answer.json;
        return nlohmann::json::parse(answer.json, nullptr, false);
    }
    std::string failure(testing::Answer answer) {
        EXPECT_FALSE(answer.ok) << answer.json;
        return answer.json;
    }
    nlohmann::json open_path(const std::string& path) {
        return ok(fixture_.call("open_workspace_path", nlohmann::json{{"path", path}}.dump()));
    }
    std::vector<std::string> open_ids() {
        DatabaseLock lock = fixture_.state().db.lock();
        return *storage::load_open_workspace_ids(lock.connection());
    }
    std::string event_type(const std::string& envelope) {
        return nlohmann::json::parse(envelope)["event"]["type"];
    }

    testing::CommandFixture fixture_;
    test_support::TempDir dir_;
    fs::path projects_ = *simplified_canonical_path(dir_.path());
};

TEST_F(WorkspacesTest, RegistersTheCanonicalFolderOnceAndOpensIt) {
    nlohmann::json first = open_path("  " + (projects_ / "app").string() + "/  ");
    EXPECT_EQ(first["root_path"], (projects_ / "app").string());
    EXPECT_EQ(first["name"], "app");
    EXPECT_EQ(first["trust_level"], "untrusted");
    EXPECT_EQ(first["git_enabled"], true);
    EXPECT_EQ(first["is_git_repo"], false);

    // Through a link, and again after the folder became a repository: the same row.
    fs::create_directory_symlink(projects_ / "app", projects_ / "link");
    fs::create_directory(projects_ / "app" / ".git");
    fixture_.clock().advance(5s);
    nlohmann::json again = open_path((projects_ / "link").string());
    EXPECT_EQ(again["id"], first["id"]);
    EXPECT_EQ(again["root_path"], first["root_path"]);
    EXPECT_EQ(again["is_git_repo"], true);
    EXPECT_GT(again["last_opened_at"].get<std::string>(),
              first["last_opened_at"].get<std::string>());
    EXPECT_EQ(again["created_at"], first["created_at"]);

    EXPECT_EQ(open_ids(), std::vector<std::string>{first["id"]});
    std::vector<std::string> events = fixture_.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(event_type(events[1]), "workspace_opened");
    EXPECT_EQ(nlohmann::json::parse(events[1])["event"]["workspace"], again);
}

TEST_F(WorkspacesTest, RefusesWhatIsNotAFolder) {
    test_support::write_file(projects_ / "notes.txt", "x");
    EXPECT_EQ(failure(fixture_.call("open_workspace_path", R"({"path":"   "})")),
              R"({"code":"invalid_input","message":"enter a folder path"})");
    std::string missing = (projects_ / "gone").string();
    EXPECT_EQ(
        failure(fixture_.call("open_workspace_path", nlohmann::json{{"path", missing}}.dump())),
        R"({"code":"not_found","message":"does not exist: )" + missing + R"("})");
    std::string file = (projects_ / "notes.txt").string();
    EXPECT_EQ(failure(fixture_.call("open_workspace_path", nlohmann::json{{"path", file}}.dump())),
              R"({"code":"invalid_path","message":"not a folder: )" + file + R"("})");
    std::string under_file = (projects_ / "notes.txt" / "sub").string();
    EXPECT_EQ(
        failure(fixture_.call("open_workspace_path", nlohmann::json{{"path", under_file}}.dump())),
        R"({"code":"invalid_path","message":"cannot resolve )" + under_file +
            R"x(: Not a directory (os error 20)"})x");
    EXPECT_TRUE(fixture_.events().empty());
    EXPECT_TRUE(open_ids().empty());
}

TEST_F(WorkspacesTest, ExpandsTheHomeFolder) {
    const char* old_home = std::getenv("HOME");
    std::string saved = old_home ? old_home : "";
    ::setenv("HOME", projects_.c_str(), 1);
    fs::create_directories(projects_ / "projects" / "app");
    struct Case {
        const char* typed;
        fs::path expected;
    };
    const Case cases[] = {
        {"~", projects_},
        {"~/projects/app", projects_ / "projects" / "app"},
        {"~//projects/app", projects_ / "projects" / "app"},
        {"~\\projects/app", projects_ / "projects" / "app"},
        {"~user/x", "~user/x"},
        {"relative/x", "relative/x"},
    };
    for (const Case& c : cases) {
        auto expanded = expand_home_path(c.typed);
        ASSERT_TRUE(expanded.has_value()) << c.typed;
        EXPECT_EQ(*expanded, c.expected) << c.typed;
    }
    if (old_home)
        ::setenv("HOME", saved.c_str(), 1);
}

TEST_F(WorkspacesTest, ASecondPassFindsTheFolderUnderAnotherStoredSpelling) {
    fs::create_directory_symlink(projects_ / "lib", projects_ / "alias");
    std::string alias = (projects_ / "alias").string();
    {
        DatabaseLock lock = fixture_.state().db.lock();
        ASSERT_TRUE(lock->execute(
            "INSERT INTO workspaces (id, name, root_path, is_git_repo, created_at, last_opened_at) "
            "VALUES ('w-old', 'alias', ?1, 0, 'a', 'a')",
            {alias}));
    }
    nlohmann::json workspace = open_path((projects_ / "lib").string());
    EXPECT_EQ(workspace["id"], "w-old");
    EXPECT_EQ(workspace["root_path"], alias);
    EXPECT_EQ(workspace["name"], "alias");
}

TEST_F(WorkspacesTest, ListsFindsClosesAndReopens) {
    std::vector<std::string> ids;
    for (int i = 0; i < 25; ++i) {
        fs::create_directory(projects_ / ("p" + std::to_string(i)));
        fixture_.clock().advance(1s);
        ids.push_back(open_path((projects_ / ("p" + std::to_string(i))).string())["id"]);
    }
    nlohmann::json recent = ok(fixture_.call("list_workspaces"));
    ASSERT_EQ(recent.size(), 20u);
    EXPECT_EQ(recent[0]["id"], ids[24]);
    EXPECT_EQ(recent[19]["id"], ids[5]);

    nlohmann::json found =
        ok(fixture_.call("find_workspaces", nlohmann::json{{"ids", {ids[0], ids[0], "x"}}}.dump()));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1]["id"], ids[0]);

    std::size_t events = fixture_.events().size();
    EXPECT_EQ(ok(fixture_.call("close_workspace", R"({"id":"never-open"})")), nullptr);
    EXPECT_EQ(fixture_.events().size(), events);
    EXPECT_EQ(ok(fixture_.call("close_workspace", nlohmann::json{{"id", ids[3]}}.dump())), nullptr);
    EXPECT_EQ(fixture_.events().back(),
              R"({"version":1,"event":{"type":"workspace_closed","id":")" + ids[3] + R"("}})");
    EXPECT_EQ(open_ids().size(), 24u);

    nlohmann::json reopened =
        ok(fixture_.call("open_workspace", nlohmann::json{{"id", ids[3]}}.dump()));
    EXPECT_EQ(reopened["id"], ids[3]);
    EXPECT_EQ(open_ids().back(), ids[3]);
    EXPECT_EQ(failure(fixture_.call("open_workspace", R"({"id":"nope"})")),
              R"({"code":"not_found","message":"workspace is not in the recent list"})");

    nlohmann::json open_now = ok(fixture_.call("open_workspaces"));
    EXPECT_EQ(open_now.size(), 25u);
}

TEST_F(WorkspacesTest, OpeningAWorkspaceWhoseFolderWentAwayChangesNothing) {
    fs::create_directory(projects_ / "tmp-project");
    nlohmann::json workspace = open_path((projects_ / "tmp-project").string());
    fs::remove(projects_ / "tmp-project");
    std::vector<std::string> before = open_ids();
    EXPECT_EQ(
        failure(fixture_.call("open_workspace", nlohmann::json{{"id", workspace["id"]}}.dump())),
        R"({"code":"not_found","message":"does not exist: )" +
            workspace["root_path"].get<std::string>() + R"("})");
    EXPECT_EQ(open_ids(), before);
}

TEST_F(WorkspacesTest, GitSwitchAndRemoval) {
    nlohmann::json workspace = open_path((projects_ / "app").string());
    std::string id = workspace["id"];
    EXPECT_EQ(failure(fixture_.call("set_workspace_git", R"({"id":"nope","enabled":false})")),
              R"({"code":"not_found","message":"workspace not found"})");
    nlohmann::json off = ok(
        fixture_.call("set_workspace_git", nlohmann::json{{"id", id}, {"enabled", false}}.dump()));
    EXPECT_EQ(off["git_enabled"], false);
    EXPECT_EQ(event_type(fixture_.events().back()), "workspace_updated");

    // A chat of the workspace with a running reply: removal asks it to stop.
    {
        DatabaseLock lock = fixture_.state().db.lock();
        ASSERT_TRUE(lock->execute(
            "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) "
            "VALUES ('p', 'p', 'ollama', 'http://127.0.0.1:1', 'loopback', 'a', 'a')"));
        ASSERT_TRUE(storage::insert_session(lock.connection(), id, "p", "m", "chat",
                                            SessionMode::Chat, Access::Ask, {}));
    }
    std::string session_id;
    {
        DatabaseLock lock = fixture_.state().db.lock();
        session_id = (*storage::load_sessions(lock.connection(), id)).at(0).id;
    }
    auto run = register_run(fixture_.state(), session_id, testing::provider_run("p"));
    ASSERT_TRUE(run.has_value());

    EXPECT_EQ(ok(fixture_.call("remove_workspace", nlohmann::json{{"id", id}}.dump())), nullptr);
    EXPECT_TRUE(run->cancel_token.is_cancelled());
    EXPECT_TRUE(open_ids().empty());
    std::vector<std::string> events = fixture_.events();
    EXPECT_EQ(events.back(),
              R"({"version":1,"event":{"type":"workspace_removed","id":")" + id + R"("}})");
    for (const std::string& e : events)
        EXPECT_NE(event_type(e), "workspace_closed");

    // An unknown id still leaves the open list and answers null, without an event.
    {
        DatabaseLock lock = fixture_.state().db.lock();
        std::vector<std::string> stale{"stale"};
        ASSERT_TRUE(storage::save_open_workspace_ids(lock.connection(), stale));
    }
    std::size_t count = fixture_.events().size();
    EXPECT_EQ(ok(fixture_.call("remove_workspace", R"({"id":"stale"})")), nullptr);
    EXPECT_TRUE(open_ids().empty());
    EXPECT_EQ(fixture_.events().size(), count);
}

// Removal settles the team jobs of every chat of the workspace, and says the team changed once
// when any of them changed, never when none did.
TEST_F(WorkspacesTest, RemovalSettlesEachChatsTeamJobsWithOneTeamChanged) {
    ASSERT_NE(fixture_.app.state<WorkspaceChatSettler>(), nullptr);
    std::vector<std::string> settled;
    std::set<std::string> changing;
    fixture_.app.manage(std::make_shared<WorkspaceChatSettler>(
        WorkspaceChatSettler{[&](AppState&, std::string_view session_id) {
            settled.emplace_back(session_id);
            return changing.contains(std::string(session_id));
        }}));
    {
        DatabaseLock lock = fixture_.state().db.lock();
        ASSERT_TRUE(lock->execute(
            "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) "
            "VALUES ('p', 'p', 'ollama', 'http://127.0.0.1:1', 'loopback', 'a', 'a')"));
    }
    auto workspace_with_chats = [&](const std::string& folder) {
        const std::string id = open_path((projects_ / folder).string())["id"];
        std::vector<std::string> chats;
        DatabaseLock lock = fixture_.state().db.lock();
        for (const char* title : {"one", "two"})
            chats.push_back(storage::insert_session(lock.connection(), id, "p", "m", title,
                                                    SessionMode::Chat, Access::Ask, {})
                                ->id);
        return std::pair{id, chats};
    };
    auto team_changes = [&] {
        std::vector<std::string> events = fixture_.events();
        return std::ranges::count_if(
            events, [&](const std::string& e) { return event_type(e) == "team_changed"; });
    };

    const auto [app_id, app_chats] = workspace_with_chats("app");
    changing = {app_chats[0], app_chats[1]};
    EXPECT_EQ(ok(fixture_.call("remove_workspace", nlohmann::json{{"id", app_id}}.dump())),
              nullptr);
    EXPECT_THAT(settled, ::testing::UnorderedElementsAreArray(app_chats));
    EXPECT_EQ(team_changes(), 1);

    settled.clear();
    const auto [lib_id, lib_chats] = workspace_with_chats("lib");
    changing.clear();
    EXPECT_EQ(ok(fixture_.call("remove_workspace", nlohmann::json{{"id", lib_id}}.dump())),
              nullptr);
    EXPECT_THAT(settled, ::testing::UnorderedElementsAreArray(lib_chats));
    EXPECT_EQ(team_changes(), 1);
}

TEST_F(WorkspacesTest, PickingRegistersTheChosenFolderAsItIs) {
    fs::create_directory(projects_ / "  spaced");
    fixture_.shell.picker = [&](std::function<void(FolderChoice)> answer) {
        answer(projects_ / "  spaced");
    };
    nlohmann::json picked = ok(fixture_.call("pick_workspace"));
    EXPECT_EQ(picked["name"], "  spaced");
    EXPECT_THAT(fixture_.shell.requests(), ::testing::Contains("pick Open a project folder"));

    fixture_.shell.picker = [](std::function<void(FolderChoice)> answer) { answer(std::nullopt); };
    EXPECT_EQ(failure(fixture_.call("pick_workspace")),
              R"({"code":"cancelled","message":"no folder selected"})");
    fixture_.shell.picker = [](std::function<void(FolderChoice)>) {};  // the loop ended first
    EXPECT_EQ(failure(fixture_.call("pick_workspace")),
              R"({"code":"internal","message":"channel closed"})");
    EXPECT_EQ(open_ids().size(), 1u);
}

TEST_F(WorkspacesTest, ResolvingAWorkspaceChecksItsFolderEachTime) {
    fs::create_directory(projects_ / "real");
    fs::create_directory_symlink(projects_ / "real", projects_ / "via-link");
    auto store_root = [&](const std::string& id, const std::string& root) {
        DatabaseLock lock = fixture_.state().db.lock();
        ASSERT_TRUE(lock->execute(
            "INSERT INTO workspaces (id, name, root_path, is_git_repo, created_at, last_opened_at) "
            "VALUES (?1, 'x', ?2, 0, 'a', 'a')",
            {id, root}));
    };
    test_support::write_file(projects_ / "file", "x");
    store_root("linked", (projects_ / "via-link").string());
    store_root("gone", (projects_ / "gone").string());
    store_root("file", (projects_ / "file").string());
    store_root("under-file", (projects_ / "file" / "sub").string());

    EXPECT_EQ(*resolve_workspace(fixture_.state(), "linked"), projects_ / "real");
    auto code_and_message = [&](std::string_view id) {
        auto error = resolve_workspace(fixture_.state(), id).error();
        return std::string(to_word(error.code)) + ": " + error.message;
    };
    EXPECT_EQ(code_and_message("nope"), "not_found: workspace not found");
    EXPECT_EQ(code_and_message("gone"),
              "not_found: does not exist: " + (projects_ / "gone").string());
    EXPECT_EQ(code_and_message("file"),
              "invalid_path: not a folder: " + (projects_ / "file").string());
    EXPECT_EQ(code_and_message("under-file"), "invalid_path: cannot resolve " +
                                                  (projects_ / "file" / "sub").string() +
                                                  ": Not a directory (os error 20)");
}

}  // namespace
}  // namespace praxle::desktop
