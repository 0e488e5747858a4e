#include "praxle/workspace/paths.hpp"

#include <gtest/gtest.h>

#include "praxle/test_support/temp_dir.hpp"

namespace praxle::workspace {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

// The cleaned names joined with "|", or the error's display text.
std::string rules(std::string_view requested, const fs::path& root = "/home/u/MyApp") {
    auto cleaned = check_path_rules(requested, root);
    if (!cleaned)
        return cleaned.error().display();
    std::string out;
    for (const std::string& name : *cleaned)
        out += (out.empty() ? "" : "|") + name;
    return out;
}

TEST(CheckPathRules, Table) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {".", ""},
        {"./", ""},
        {"src//main.rs", "src|main.rs"},
        {"src\\main.rs", "src|main.rs"},
        {"./src/main.rs", "src|main.rs"},
        {"a/../b", "a/../b is outside the workspace"},
        {"..", ".. is outside the workspace"},
        {"/src/main.rs",
         "invalid path: /src/main.rs: use a path relative to the workspace root: src/main.rs"},
        {"/home/u/MyApp/src/a.rs",
         "invalid path: /home/u/MyApp/src/a.rs: use a path relative to the workspace root: "
         "src/a.rs"},
        {"/home/u/MyApp",
         "invalid path: /home/u/MyApp: use a path relative to the workspace root, like "
         "src/main.rs, or \"\" for the root"},
        {"/workspace/src/a.rs",
         "invalid path: /workspace/src/a.rs: use a path relative to the workspace root: src/a.rs"},
        {"/myapp/src/a.rs",
         "invalid path: /myapp/src/a.rs: use a path relative to the workspace root: src/a.rs"},
        {"/Workspace/MYAPP/x",
         "invalid path: /Workspace/MYAPP/x: use a path relative to the workspace root: x"},
        {"/a/../b",
         "invalid path: /a/../b: use a path relative to the workspace root, like src/main.rs, or "
         "\"\" for the root"},
        {"\\src\\a.rs",
         "invalid path: \\src\\a.rs: use a path relative to the workspace root: src/a.rs"},
        {"C:b.txt", "invalid path: C:b.txt: use a path relative to the workspace root: b.txt"},
        {"c:\\x\\y", "invalid path: c:\\x\\y: use a path relative to the workspace root: x/y"},
        {"\\\\server\\share\\src\\a.rs",
         "invalid path: \\\\server\\share\\src\\a.rs: use a path relative to the workspace root: "
         "src/a.rs"},
        {"//?/UNC/srv/share/a.rs",
         "invalid path: //?/UNC/srv/share/a.rs: use a path relative to the workspace root: a.rs"},
        {"notes.txt.", "invalid path: notes.txt.: file names must not end with a dot or a space"},
        {"notes.txt ", "invalid path: notes.txt : file names must not end with a dot or a space"},
        {"...", "invalid path: ...: file names must not end with a dot or a space"},
        // Any ASCII letter and a colon at the start is a drive prefix.
        {"a:b.txt", "invalid path: a:b.txt: use a path relative to the workspace root: b.txt"},
        {"ab:c.txt", "invalid path: ab:c.txt: file names must not contain a colon"},
        {"dir/a:b.txt", "invalid path: dir/a:b.txt: file names must not contain a colon"},
        {std::string_view("a\0b", 3), std::string_view("invalid path: a\0b: file names must not "
                                                       "contain a NUL byte",
                                                       57)},
        {"PROGRA~1/x.txt", "invalid path: PROGRA~1/x.txt: 8.3 short names are not allowed"},
        {"abc~1.txt", "invalid path: abc~1.txt: 8.3 short names are not allowed"},
        {"ab~12345", "invalid path: ab~12345: 8.3 short names are not allowed"},
        {"report~final.txt", "report~final.txt"},
        {"abc~1.json", "abc~1.json"},
        {"~1", "~1"},
        {"a~", "a~"},
        {"a~b", "a~b"},
        {"a~1~2", "a~1~2"},
        {"a~1.b.c", "a~1.b.c"},
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9~1",
         "invalid path: \u00e9\u00e9\u00e9\u00e9\u00e9"
         "\u00e9~1: 8.3 short names are not allowed"},
        {"con", "invalid path: con: this name is reserved by Windows"},
        {"LPT\u00b3", "invalid path: LPT\u00b3: this name is reserved by Windows"},
        {"Lpt\u00b9", "invalid path: Lpt\u00b9: this name is reserved by Windows"},
        {"com0", "invalid path: com0: this name is reserved by Windows"},
        {"con\u0131n$", "invalid path: con\u0131n$: this name is reserved by Windows"},
        {"CON.txt", "CON.txt"},
        {"nul.tar.gz", "nul.tar.gz"},
        {"COM10", "COM10"},
        // The first refusal wins, in component order.
        {"ab:c/../d", "invalid path: ab:c/../d: file names must not contain a colon"},
    };
    for (const auto& [requested, expected] : cases) {
        EXPECT_EQ(rules(requested), expected) << requested;
    }
}

TEST(RelativeToRoot, ComparesWholeComponents) {
    EXPECT_EQ(relative_to_root("/a/b", "/a/b"), "");
    EXPECT_EQ(relative_to_root("/a/b/c/d", "/a/b"), "c/d");
    EXPECT_EQ(relative_to_root("/x", "/"), "x");
    EXPECT_EQ(relative_to_root("/a/bc", "/a/b"), std::nullopt);
    EXPECT_EQ(relative_to_root("/a", "/a/b"), std::nullopt);
}

std::string error_text(const auto& result) {
    return result ? std::string("(ok)") : result.error().display();
}

class PathsOnDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root_);
        fs::create_directories(outside_);
        write_file(root_ / "src/main.rs", "fn main() {}\n");
        write_file(root_ / "README.md", "# readme\n");
        write_file(outside_ / "x.txt", "outside\n");
        fs::create_directories(root_ / ".git");
        fs::create_directory_symlink(outside_, root_ / "link");
        fs::create_directory_symlink(root_ / "src", root_ / "srclink");
        fs::create_directory_symlink(root_ / ".git", root_ / "gitlink");
        fs::create_symlink(root_ / "README.md", root_ / "readme-link");
        fs::create_symlink(root_ / "loop", root_ / "loop");
    }

    TempDir dir_;
    fs::path root_ = dir_ / "MyApp";
    fs::path outside_ = dir_ / "outside";
};

TEST_F(PathsOnDisk, ResolveWorkspacePath) {
    EXPECT_EQ(resolve_workspace_path(root_, "").value(), root_);
    EXPECT_EQ(resolve_workspace_path(root_, ".").value(), root_);
    EXPECT_EQ(resolve_workspace_path(root_, "src\\main.rs").value(), root_ / "src/main.rs");
    EXPECT_EQ(resolve_workspace_path(root_, "srclink/main.rs").value(), root_ / "src/main.rs");
    EXPECT_EQ(error_text(resolve_workspace_path(root_, "notes/plan.md")),
              "does not exist: notes/plan.md");
    EXPECT_EQ(error_text(resolve_workspace_path(root_, "README.md/x")),
              "does not exist: README.md/x");
    EXPECT_EQ(error_text(resolve_workspace_path(root_, "link/x.txt")),
              "link/x.txt is outside the workspace");
    EXPECT_EQ(error_text(resolve_workspace_path(root_, "loop/x")),
              "cannot resolve " + (root_ / "loop/x").string() +
                  ": Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(error_text(resolve_workspace_path(dir_ / "gone", "a")), "does not exist: a");
}

TEST_F(PathsOnDisk, NormalizeRelativePathRefusesLinksOnTheWay) {
    EXPECT_EQ(error_text(normalize_relative_path(root_, "link/x.txt")),
              "protected: link/x.txt: link is a symbolic link");
    EXPECT_EQ(error_text(normalize_relative_path(root_, "srclink/main.rs")),
              "protected: srclink/main.rs: srclink is a symbolic link");
    EXPECT_TRUE(normalize_relative_path(root_, "src/main.rs"));
    EXPECT_TRUE(normalize_relative_path(root_, "new/dir/file.txt"));
    EXPECT_TRUE(normalize_relative_path(root_, "README.md/x"));
    EXPECT_EQ(error_text(normalize_relative_path(root_, "../x")), "../x is outside the workspace");
}

TEST_F(PathsOnDisk, ResolveWriteTarget) {
    EXPECT_EQ(resolve_write_target(root_, "src/new.rs").value(), root_ / "src/new.rs");
    EXPECT_EQ(resolve_write_target(root_, "srclink/new.rs").value(), root_ / "src/new.rs");
    // The parent's kind is not looked at: the later write fails instead.
    EXPECT_EQ(resolve_write_target(root_, "README.md/x.txt").value(), root_ / "README.md/x.txt");
    const std::pair<std::string_view, std::string> refusals[] = {
        {"", "invalid path: a file name is required"},
        {"CON.txt", "invalid path: CON.txt: this name is reserved by Windows"},
        {"new/dir/file.txt", "invalid path: new/dir/file.txt: its folder does not exist"},
        {".env", "protected: .env: may contain secrets"},
        {"gitlink/config", "protected: gitlink/config: Praxle never writes inside .git"},
        {"readme-link", "protected: readme-link: is a symbolic link"},
        {"link/y.txt", "link/y.txt is outside the workspace"},
    };
    for (const auto& [requested, expected] : refusals) {
        EXPECT_EQ(error_text(resolve_write_target(root_, requested)), expected) << requested;
    }
}

TEST_F(PathsOnDisk, ProtectedPathsAreRefusedBeforeTheDiskIsLookedAt) {
    const fs::path missing_root = dir_ / "no-such-root";
    EXPECT_EQ(error_text(resolve_write_target(missing_root, ".env")),
              "protected: .env: may contain secrets");
    EXPECT_EQ(error_text(ensure_parent_folders(missing_root, "config/.git/hooks/x", true)),
              "protected: config/.git/hooks/x: Praxle never writes inside .git");
    EXPECT_FALSE(fs::exists(missing_root));
}

TEST_F(PathsOnDisk, EnsureParentFolders) {
    auto dry = ensure_parent_folders(root_, "new/dir/file.txt", false);
    ASSERT_TRUE(dry) << dry.error().display();
    EXPECT_TRUE(dry->empty());
    EXPECT_FALSE(fs::exists(root_ / "new"));

    auto created = ensure_parent_folders(root_, "new/dir/file.txt", true);
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ(*created, (std::vector<fs::path>{root_ / "new", root_ / "new/dir"}));
    EXPECT_TRUE(fs::is_directory(root_ / "new/dir"));
    // Existing folders are neither an error nor reported.
    EXPECT_EQ(ensure_parent_folders(root_, "new/dir/other.txt", true).value(),
              std::vector<fs::path>{});
    EXPECT_EQ(ensure_parent_folders(root_, "top.txt", true).value(), std::vector<fs::path>{});
    EXPECT_EQ(ensure_parent_folders(root_, "", true).value(), std::vector<fs::path>{});

    EXPECT_EQ(error_text(ensure_parent_folders(root_, "README.md/x.txt", true)),
              "invalid path: README.md/x.txt: part of the path is a file, not a folder");
    EXPECT_EQ(error_text(ensure_parent_folders(root_, "link/a/b.txt", true)),
              "link/a/b.txt is outside the workspace");
    EXPECT_EQ(error_text(ensure_parent_folders(root_, "gitlink/hooks/x", true)),
              "protected: gitlink/hooks/x: Praxle never writes inside .git");
    EXPECT_FALSE(fs::exists(outside_ / "a"));
}

TEST_F(PathsOnDisk, EnsureParentFoldersRemovesWhatItMadeWhenACreationFails) {
    const std::string long_name(300, 'n');
    const std::string requested = "fresh/" + long_name + "/file.txt";
    const std::string text = error_text(ensure_parent_folders(root_, requested, true));
    EXPECT_EQ(text, "cannot resolve " + (root_ / "fresh" / long_name).string() +
                        ": File name too long (os error 36)");
    EXPECT_FALSE(fs::exists(root_ / "fresh"));
}

}  // namespace
}  // namespace praxle::workspace
