#include "praxle/workspace/patch.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "patch_hooks.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "praxle/workspace/files.hpp"

namespace praxle::workspace {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

TEST(FileChangeJson, ObjectsAndArrays) {
    auto changes = json::parse<std::vector<FileChange>>(
        R"([{"path":"a.txt","new_content":"x","expected_hash":null,"extra":[1]},)"
        R"( {"path":"b.txt","expected_hash":"h","new_content":"y","byte_order_mark":true},)"
        R"( ["c.txt",null,"z"], ["d.txt","h2","w",false]])");
    ASSERT_TRUE(changes) << changes.error().text();
    EXPECT_EQ(*changes, (std::vector<FileChange>{
                            {"a.txt", std::nullopt, "x", std::nullopt},
                            {"b.txt", "h", "y", true},
                            {"c.txt", std::nullopt, "z", std::nullopt},
                            {"d.txt", "h2", "w", false},
                        }));
    const std::pair<std::string_view, std::string_view> refusals[] = {
        {R"([{"new_content":"x"}])", "missing field `path` at line 1 column 20"},
        {R"([{"path":1,"new_content":"x"}])",
         "invalid type: integer `1`, expected a string at line 1 column 10"},
        {R"([["a.txt","x"]])",
         "invalid length 2, expected struct FileChange with 4 elements at line 1 column 14"},
        {R"([7])", "invalid type: integer `7`, expected struct FileChange at line 1 column 2"},
    };
    for (const auto& [text, message] : refusals) {
        auto result = json::parse<std::vector<FileChange>>(text);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().text(), message);
    }
}

TEST(CleanPatchPath, Table) {
    EXPECT_EQ(clean_patch_path("a\\b//./c", false), "a/b/c");
    EXPECT_EQ(clean_patch_path("./../x/", false), "../x");
    EXPECT_EQ(clean_patch_path("e\u0301.txt", true), "\u00e9.txt");
    EXPECT_EQ(clean_patch_path("e\u0301.txt", false), "e\u0301.txt");
}

class Patch : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(root_); }

    std::string hash_of(std::string_view path) { return content_hash(read_file(root_ / path)); }

    FileChange change(std::string path, std::string content,
                      std::optional<std::string> expected = std::nullopt) {
        return FileChange{std::move(path), std::move(expected), std::move(content), std::nullopt};
    }

    std::string validation(const std::vector<FileChange>& changes) {
        auto result = validate_changes(root_, changes);
        return result ? "(ok)" : result.error().display();
    }

    std::string preview_failure(const std::vector<FileChange>& changes, bool create = false) {
        auto result = preview_changes(root_, changes, create);
        return result ? "(ok)" : result.error().display();
    }

    FileDiff preview_one(const FileChange& c, bool create = false) {
        auto result = preview_changes(root_, {c}, create);
        EXPECT_TRUE(result) << result.error().display();
        return result ? result->front() : FileDiff{};
    }

    std::string apply_failure(const std::vector<FileChange>& changes, bool create = false) {
        auto result = apply_changes(root_, changes, create);
        return result ? "(ok)" : result.error().display();
    }

    // Everything below the root, so a test can tell that nothing was left behind.
    std::vector<std::string> tree() {
        std::vector<std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(root_)) {
            out.push_back(entry.path().lexically_relative(root_).string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir dir_;
    fs::path root_ = dir_ / "ws";
};

TEST_F(Patch, Validation) {
    std::vector<FileChange> hundred;
    for (int i = 0; i < 100; ++i)
        hundred.push_back(change("f" + std::to_string(i), ""));
    EXPECT_EQ(validation(hundred), "(ok)");
    hundred.push_back(change("f100", ""));
    EXPECT_EQ(validation(hundred), "invalid path: a patch may change at most 100 files");
    EXPECT_EQ(validation({}), "invalid path: the patch changes nothing");

    write_file(root_ / "src/a.rs", "");
    fs::create_directories(root_ / "real");
    fs::create_directory_symlink(root_ / "real", root_ / "link");
    const std::pair<std::vector<std::string>, std::string_view> cases[] = {
        {{"src/a.rs", "src\\a.rs"}, "invalid path: src\\a.rs appears more than once in the patch"},
        {{"new/a.rs", "./new//a.rs"},
         "invalid path: ./new//a.rs appears more than once in the patch"},
        {{"link/x", "real/x"}, "invalid path: real/x appears more than once in the patch"},
        {{"\u00e9.txt", "e\u0301.txt"},
         "invalid path: e\u0301.txt appears more than once in the patch"},
        {{"docs", "docs/readme.md"}, "invalid path: docs is both a file and a folder in the patch"},
        {{"docs/readme.md", "docs"}, "invalid path: docs is both a file and a folder in the patch"},
        {{"SRC/a.rs", "src/a.rs"}, "(ok)"},  // file names are case-sensitive here
        {{""}, "(ok)"},
    };
    for (const auto& [paths, expected] : cases) {
        std::vector<FileChange> changes;
        for (const std::string& p : paths)
            changes.push_back(change(p, ""));
        EXPECT_EQ(validation(changes), expected) << paths.front();
    }
    // A change that passes validation can still fail its write-target check.
    EXPECT_EQ(preview_failure({change("", "x")}), "invalid path: a file name is required");
    EXPECT_EQ(preview_failure({change(".git/config", "x")}),
              "protected: .git/config: Praxle never writes inside .git");
}

TEST_F(Patch, PreviewDiffs) {
    write_file(root_ / "same.txt", "a\nb\n");
    write_file(root_ / "crlf.txt", "a\r\nb\r\n");
    write_file(root_ / "bom.txt",
               "\xEF\xBB\xBF"
               "one\n");
    write_file(root_ / "plain.txt", "one\n");

    EXPECT_EQ(preview_one(change("same.txt", "a\nb\n")),
              (FileDiff{.path = "same.txt", .diff = ""}));
    EXPECT_EQ(preview_one(change("a.txt", "x")),
              (FileDiff{.path = "a.txt",
                        .is_new = true,
                        .diff = "--- /dev/null\n+++ b/a.txt\n@@ -0,0 +1 @@\n+x\n\\ No newline at "
                                "end of file\n",
                        .additions = 1}));
    const FileDiff crlf = preview_one(change("crlf.txt", "a\nb\n"));
    EXPECT_EQ(crlf.additions, 2u);
    EXPECT_EQ(crlf.deletions, 2u);
    // The mark of a file that has one is not part of what changes.
    EXPECT_EQ(preview_one(change("bom.txt", "one\n")).diff, "");
    EXPECT_EQ(preview_one(change("bom.txt",
                                 "\xEF\xBB\xBF"
                                 "one\n"))
                  .diff,
              "");
    EXPECT_EQ(preview_one(change("plain.txt",
                                 "\xEF\xBB\xBF"
                                 "one\n"))
                  .additions,
              1u);
    // The path is reported as the caller wrote it.
    EXPECT_EQ(preview_one(change("./same.txt", "a\n")).path, "./same.txt");
}

TEST_F(Patch, PreviewChecks) {
    write_file(root_ / "bin.dat", "caf\xE9\n");
    write_file(root_ / "locked.txt", "x\n");
    fs::permissions(root_ / "locked.txt", fs::perms::owner_read | fs::perms::group_read);
    fs::create_directories(root_ / "folder");

    EXPECT_EQ(preview_failure({change("bin.dat", "x")}), "invalid path: bin.dat: not a text file");
    EXPECT_EQ(preview_failure({change("folder", "x")}), "invalid path: folder: not a regular file");
    EXPECT_TRUE(preview_one(change("locked.txt", "y\n")).read_only);
    EXPECT_EQ(preview_failure({change("new/dir/a.txt", "x")}),
              "invalid path: new/dir/a.txt: its folder does not exist");
    EXPECT_TRUE(preview_one(change("new/dir/a.txt", "x"), true).is_new);
    EXPECT_FALSE(fs::exists(root_ / "new"));
}

TEST_F(Patch, ApplyWritesFilesAndReturnsTheirHashes) {
    write_file(root_ / "src/a.rs", "old a\n");
    write_file(root_ / "run.sh", "#!/bin/sh\n");
    fs::permissions(root_ / "run.sh", fs::perms::owner_all | fs::perms::group_read);
    const auto hashes = apply_changes(
        root_,
        {change("src/a.rs", "new a\n", hash_of("src/a.rs")),
         change("run.sh", "#!/bin/sh\necho hi\n", hash_of("run.sh")), change("src/b.rs", "b\n")},
        false);
    ASSERT_TRUE(hashes) << hashes.error().display();
    EXPECT_EQ(read_file(root_ / "src/a.rs"), "new a\n");
    EXPECT_EQ(read_file(root_ / "src/b.rs"), "b\n");
    EXPECT_EQ(*hashes, (std::vector<std::string>{read_workspace_file(root_, "src/a.rs")->hash,
                                                 read_workspace_file(root_, "run.sh")->hash,
                                                 read_workspace_file(root_, "src/b.rs")->hash}));
    // A replaced file keeps its permission bits; a new one gets 0666 less the umask.
    EXPECT_EQ(test_support::mode_of(root_ / "run.sh"), 0740u);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(test_support::mode_of(root_ / "src/b.rs"), 0666u & ~mask);
    EXPECT_EQ(tree(), (std::vector<std::string>{"run.sh", "src", "src/a.rs", "src/b.rs"}));
}

TEST_F(Patch, ByteOrderMarkChoices) {
    struct Case {
        std::string current;
        std::string content;
        std::optional<bool> choice;
        std::string written;
    };
    const std::string bom = "\xEF\xBB\xBF";
    const Case cases[] = {
        {bom + "old\n", "new\n", std::nullopt, bom + "new\n"},
        {"old\n", "new\n", std::nullopt, "new\n"},
        {"old\n", bom + "new\n", std::nullopt, bom + "new\n"},
        {"old\n", "new\n", true, bom + "new\n"},
        {"old\n", bom + "new\n", true, bom + "new\n"},
        {bom + "old\n", bom + "new\n", false, "new\n"},
        {bom + "old\n", bom + bom + "new\n", false, bom + "new\n"},
    };
    for (const Case& c : cases) {
        write_file(root_ / "f.txt", c.current);
        FileChange ch = change("f.txt", c.content, content_hash(c.current));
        ch.byte_order_mark = c.choice;
        const auto hashes = apply_changes(root_, {ch}, false);
        ASSERT_TRUE(hashes) << hashes.error().display();
        EXPECT_EQ(read_file(root_ / "f.txt"), c.written);
        EXPECT_EQ(hashes->front(), content_hash(c.written));
    }
}

TEST_F(Patch, ConflictsChangeNothing) {
    write_file(root_ / "src/a.rs", "seen\n");
    const std::string seen = hash_of("src/a.rs");
    write_file(root_ / "src/a.rs", "changed by someone else\n");
    write_file(root_ / "exists.txt", "x");
    const std::pair<std::vector<FileChange>, std::string_view> cases[] = {
        {{change("src/a.rs", "mine\n", seen)}, "src/a.rs changed on disk since the patch was made"},
        {{change("gone.txt", "mine\n", seen)}, "gone.txt no longer exists"},
        {{change("new.txt", "a"), change("exists.txt", "mine\n")}, "exists.txt already exists"},
    };
    const auto before = tree();
    for (const auto& [changes, message] : cases) {
        EXPECT_EQ(apply_failure(changes), message);
        EXPECT_EQ(tree(), before);
    }
    EXPECT_EQ(read_file(root_ / "src/a.rs"), "changed by someone else\n");
    EXPECT_EQ(to_command_error(apply_changes(root_, cases[0].first, false).error()).code,
              ErrorCode::Conflict);
}

TEST_F(Patch, ReadOnlyIsRefusedBeforeAnythingIsWritten) {
    write_file(root_ / "a.txt", "a\n");
    write_file(root_ / "b.txt", "b\n");
    fs::permissions(root_ / "b.txt", fs::perms::owner_read);
    EXPECT_EQ(apply_failure({change("a.txt", "A\n", hash_of("a.txt")),
                             change("b.txt", "B\n", hash_of("b.txt"))}),
              "protected: b.txt: the file is read-only; make it writable to change it");
    EXPECT_EQ(read_file(root_ / "a.txt"), "a\n");
}

TEST_F(Patch, MissingFolders) {
    EXPECT_EQ(apply_failure({change("docs/new/readme.md", "# hi\n")}),
              "invalid path: docs/new/readme.md: its folder does not exist");
    ASSERT_TRUE(apply_changes(root_, {change("docs/new/readme.md", "# hi\n")}, true));
    EXPECT_EQ(read_file(root_ / "docs/new/readme.md"), "# hi\n");
}

// A failure while staging, after the folders were made: the temporary files and the new folders
// are removed again. The write is made to fail by a file size limit in a child process.
TEST_F(Patch, StagingFailureRemovesWhatThePatchCreated) {
    write_file(root_ / "keep.txt", "keep\n");
    const auto before = tree();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1000, 1000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto result = apply_changes(
            root_,
            {change("docs/new/readme.md", "# hi\n"), change("big.txt", std::string(5000, 'x'))},
            true);
        const bool expected = !result &&
                              result.error().kind() == WorkspaceErrorKind::CannotResolve &&
                              result.error().display().find("File too large") != std::string::npos;
        ::_exit(expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(tree(), before);
}

TEST_F(Patch, FailureWhileMovingTheThirdFileIsPartlyApplied) {
    write_file(root_ / "c.txt", "c\n");
    const std::vector<FileChange> changes = {change("new/a.txt", "A\n"), change("b.txt", "B\n"),
                                             change("c.txt", "C\n", hash_of("c.txt"))};
    // Someone changes c.txt after the first two files were moved into place.
    detail::set_before_commit_hook([&](std::size_t index) {
        if (index == 2)
            write_file(root_ / "c.txt", "changed\n");
    });
    auto result = apply_changes(root_, changes, true);
    detail::set_before_commit_hook(nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(to_command_error(result.error()),
              (CommandError{ErrorCode::Internal,
                            "patch partly applied: c.txt changed on disk since it was opened; "
                            "already written: new/a.txt, b.txt"}));
    EXPECT_EQ(read_file(root_ / "new/a.txt"), "A\n");
    EXPECT_EQ(read_file(root_ / "b.txt"), "B\n");
    // The folder made for a file already written stays; the third temporary file is gone.
    EXPECT_EQ(tree(), (std::vector<std::string>{"b.txt", "c.txt", "new", "new/a.txt"}));
}

TEST_F(Patch, AByteOrderMarkAddedAfterStagingIsAConflict) {
    write_file(root_ / "f.txt", "same\n");
    // The content hash leaves the mark out, so only the mark state tells the change.
    detail::set_before_commit_hook([&](std::size_t) {
        write_file(root_ / "f.txt",
                   "\xEF\xBB\xBF"
                   "same\n");
    });
    auto result = apply_changes(root_, {change("f.txt", "new\n", hash_of("f.txt"))}, false);
    detail::set_before_commit_hook(nullptr);
    EXPECT_EQ(result ? "(ok)" : result.error().display(),
              "f.txt changed on disk since it was opened");
    EXPECT_EQ(tree(), (std::vector<std::string>{"f.txt"}));
}

TEST_F(Patch, ANewFileThatAppearsBeforeItsMoveIsNeverReplaced) {
    detail::set_before_commit_hook([&](std::size_t) { write_file(root_ / "n.txt", "theirs\n"); });
    auto result = apply_changes(root_, {change("n.txt", "mine\n")}, false);
    detail::set_before_commit_hook(nullptr);
    EXPECT_EQ(result ? "(ok)" : result.error().display(), "n.txt already exists");
    EXPECT_EQ(read_file(root_ / "n.txt"), "theirs\n");
    EXPECT_EQ(tree(), (std::vector<std::string>{"n.txt"}));
}

}  // namespace
}  // namespace praxle::workspace
