#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dispatch/tests/command_fixture.hpp"
#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "praxle/workspace/files.hpp"
#include "workspaces/workspaces.hpp"

namespace praxle::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class FileCommandsTest : public ::testing::Test {
  protected:
    FileCommandsTest() {
        fs::create_directories(root_ / "src");
        test_support::write_file(root_ / "src/main.rs", "fn main() {}\n");
        test_support::write_file(root_ / ".env", "KEY=1\n");
        auto opened = fixture_.call("open_workspace_path", json{{"path", root_.string()}}.dump());
        EXPECT_TRUE(opened.ok) << opened.json;
        id_ = json::parse(opened.json)["id"];
    }

    testing::Answer call(const std::string& name, json args) {
        return fixture_.call(name, args.dump());
    }
    json ok(const testing::Answer& answer) {
        EXPECT_TRUE(answer.ok) << answer.json;
        return json::parse(answer.json, nullptr, false);
    }
    std::string failure(const testing::Answer& answer) {
        EXPECT_FALSE(answer.ok) << answer.json;
        return answer.json;
    }
    std::vector<json> files_changed() {
        std::vector<json> found;
        for (const std::string& envelope : fixture_.events()) {
            json event = json::parse(envelope)["event"];
            if (event["type"] == "files_changed")
                found.push_back(event);
        }
        return found;
    }

    testing::CommandFixture fixture_;
    test_support::TempDir dir_;
    // The walk reads no ignore rules of the machine running the tests.
    test_support::IsolatedGitConfig git_config_{dir_.path()};
    fs::path root_ = *simplified_canonical_path(dir_.path()) / "ws";
    std::string id_;
};

TEST_F(FileCommandsTest, ListReadAndSearch) {
    EXPECT_EQ(ok(call("list_dir", {{"workspaceId", id_}, {"path", ""}})),
              json::parse(R"([{"name":"src","path":"src","is_dir":true,"size":0,"protected":false},
                              {"name":".env","path":".env","is_dir":false,"size":6,"protected":true}])"));
    EXPECT_EQ(ok(call("read_file", {{"workspaceId", id_}, {"path", "src/main.rs"}})),
              (json{{"path", "src/main.rs"},
                    {"text", "fn main() {}\n"},
                    {"binary", false},
                    {"too_large", false},
                    {"protected", false},
                    {"size", 13},
                    {"hash", workspace::content_hash("fn main() {}\n")},
                    {"bom", false}}));
    EXPECT_EQ(ok(call("search_files", {{"workspaceId", id_}, {"query", "MAIN"}})),
              json::parse(R"({"too_large":0,"matches":[
                  {"path":"src/main.rs","line":null,"text":"src/main.rs"},
                  {"path":"src/main.rs","line":1,"text":"fn main() {}"}],"truncated":false})"));
}

TEST_F(FileCommandsTest, Failures) {
    EXPECT_EQ(failure(call("read_file", {{"workspaceId", id_}, {"path", "notes/plan.md"}})),
              R"({"code":"not_found","message":"file not found: notes/plan.md"})");
    EXPECT_EQ(failure(call("read_file", {{"workspaceId", id_}, {"path", "src"}})),
              R"({"code":"invalid_path","message":"invalid path: src: is a folder"})");
    EXPECT_EQ(failure(call("list_dir", {{"workspaceId", id_}, {"path", "gone"}})),
              R"({"code":"not_found","message":"does not exist: gone"})");
    EXPECT_EQ(failure(call("list_dir", {{"workspaceId", "nope"}, {"path", ""}})),
              R"({"code":"not_found","message":"workspace not found"})");
    EXPECT_EQ(failure(call("search_files", {{"workspaceId", id_}})),
              R"("invalid args `query` for command `search_files`: command search_files missing )"
              R"(required key query")");
    EXPECT_EQ(failure(call("preview_patch", {{"workspaceId", id_}, {"changes", json::array()}})),
              R"({"code":"invalid_path","message":"invalid path: the patch changes nothing"})");
}

TEST_F(FileCommandsTest, PreviewThenApply) {
    const json change = {{"path", "src/main.rs"},
                         {"expected_hash", workspace::content_hash("fn main() {}\n")},
                         {"new_content", "fn main() {}\nfn more() {}\n"}};
    const json preview = ok(call("preview_patch", {{"workspaceId", id_}, {"changes", {change}}}));
    EXPECT_EQ(preview, json::parse(R"({"files":[{"path":"src/main.rs","is_new":false,
        "diff":"--- a/src/main.rs\n+++ b/src/main.rs\n@@ -1 +1,2 @@\n fn main() {}\n+fn more() {}\n",
        "additions":1,"deletions":0,"read_only":false}]})"));
    EXPECT_TRUE(files_changed().empty());

    const json applied = ok(call(
        "apply_patch", {{"workspaceId", id_},
                        {"changes", {change, json::array({"docs/new.md", nullptr, "# new\n"})}},
                        {"createFolders", true}}));
    EXPECT_EQ(applied, (json{{"hashes",
                              {workspace::content_hash("fn main() {}\nfn more() {}\n"),
                               workspace::content_hash("# new\n")}}}));
    EXPECT_EQ(test_support::read_file(root_ / "docs/new.md"), "# new\n");
    EXPECT_EQ(files_changed(), (std::vector<json>{{{"type", "files_changed"},
                                                   {"workspace_id", id_},
                                                   {"paths", {"src/main.rs", "docs/new.md"}}}}));
}

// files_changed goes out whatever the outcome, once the arguments were read.
TEST_F(FileCommandsTest, ApplyAnnouncesTheFilesAlsoWhenItFails) {
    const json stale = {{"path", "src\\main.rs"}, {"expected_hash", "0"}, {"new_content", "x"}};
    EXPECT_EQ(
        failure(call("apply_patch", {{"workspaceId", id_}, {"changes", {stale}}})),
        R"({"code":"conflict","message":"src\\main.rs changed on disk since the patch was made"})");
    EXPECT_EQ(failure(call("apply_patch", {{"workspaceId", "nope"}, {"changes", {stale}}})),
              R"({"code":"not_found","message":"workspace not found"})");
    EXPECT_EQ(failure(call("apply_patch", {{"workspaceId", id_}, {"changes", {{{"path", 1}}}}})),
              R"("invalid args `changes` for command `apply_patch`: invalid type: integer `1`, )"
              R"(expected a string")");
    const std::vector<json> events = files_changed();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["paths"], json::array({"src\\main.rs"}));
    EXPECT_EQ(events[1]["workspace_id"], "nope");
    EXPECT_EQ(test_support::read_file(root_ / "src/main.rs"), "fn main() {}\n");
}

TEST_F(FileCommandsTest, RevealPath) {
    EXPECT_EQ(ok(call("reveal_path", {{"workspaceId", id_}, {"path", ""}})), nullptr);
    EXPECT_EQ(ok(call("reveal_path", {{"workspaceId", id_}, {"path", "src\\main.rs"}})), nullptr);
    const std::vector<std::string> requests = fixture_.shell.requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), "open " + root_.string()),
              requests.end());
    EXPECT_NE(
        std::find(requests.begin(), requests.end(), "reveal " + (root_ / "src/main.rs").string()),
        requests.end());

    EXPECT_EQ(failure(call("reveal_path", {{"workspaceId", id_}, {"path", "../x"}})),
              R"({"code":"invalid_path","message":"../x is outside the workspace"})");
    // A missing entry is refused by the path resolution before the file manager is asked.
    EXPECT_EQ(failure(call("reveal_path", {{"workspaceId", id_}, {"path", "docs/gone.md"}})),
              R"({"code":"not_found","message":"does not exist: docs/gone.md"})");
    EXPECT_EQ(failure(call("reveal_path", {{"workspaceId", "nope"}, {"path", "src"}})),
              R"({"code":"not_found","message":"workspace not found"})");
    EXPECT_EQ(fixture_.shell.requests().size(), requests.size());
    fixture_.shell.failing.push_back("reveal " + (root_ / "src").string());
    EXPECT_EQ(failure(call("reveal_path", {{"workspaceId", id_}, {"path", "src"}})),
              R"({"code":"internal","message":"refused"})");
}

}  // namespace
}  // namespace praxle::desktop
