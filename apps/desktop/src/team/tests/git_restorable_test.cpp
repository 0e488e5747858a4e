// Whether Git could restore a direct job's files, against real repositories, with a recording
// git wrapper first on PATH counting the runs.
#include "team/git_restorable.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/git_fixtures.hpp"
#include "praxle/test_support/scoped_env.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::desktop {
namespace {

namespace fs = std::filesystem;
using test_support::git_in;
using test_support::make_repository;
using test_support::read_git_records;
using test_support::RecordedGitRun;

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class GitRestorable : public ::testing::Test {
  protected:
    GitRestorable() : config_(base_.path()) {
        const char* path = std::getenv("PATH");
        const std::string real_path = path ? path : "";
        fs::path real_git;
        for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"}) {
            if (fs::exists(fs::path(folder) / "git")) {
                real_git = fs::path(folder) / "git";
                break;
            }
        }
        test_support::write_recording_git(base_ / "bin", log(), real_git);
        env_.set("PATH", (base_ / "bin").native() + ":" + real_path);

        make_repository(repo(), {{"clean.txt", "one\n"},
                                 {"edited.txt", "one\n"},
                                 {"skip.txt", "one\n"},
                                 {"assume.txt", "one\n"},
                                 {".gitignore", "*.log\n"},
                                 {"sub/inner.txt", "one\n"}});
        write_file(repo() / "edited.txt", "two\n");
        write_file(repo() / "new.txt", "fresh\n");
        write_file(repo() / "build.log", "ignored\n");
        git_in(repo(), {"update-index", "--skip-worktree", "skip.txt"});
        git_in(repo(), {"update-index", "--assume-unchanged", "assume.txt"});
        fs::remove(log());
    }

    fs::path repo() const { return base_ / "repo"; }
    fs::path log() const { return base_ / "git.log"; }

    // The check's own ls-files and status runs so far, by their subcommand and path.
    std::vector<std::string> file_runs() const {
        std::vector<std::string> out;
        if (!fs::exists(log()))
            return out;
        for (const RecordedGitRun& run : read_git_records(log())) {
            if (std::find(run.args.begin(), run.args.end(), "--literal-pathspecs") ==
                run.args.end())
                continue;
            for (const char* word : {"ls-files", "status"}) {
                if (std::find(run.args.begin(), run.args.end(), word) != run.args.end())
                    out.push_back(std::string(word) + " " + run.args.back());
            }
        }
        return out;
    }

    test_support::TempDir base_{"praxle-git-restorable"};
    test_support::IsolatedGitConfig config_;
    test_support::ScopedEnv env_;
};

TEST_F(GitRestorable, OnlyTrackedUnchangedFilesPass) {
    struct Case {
        std::string path;
        bool restorable;
        std::vector<std::string> runs;
    };
    const std::vector<Case> cases = {
        {"clean.txt", true, {"ls-files clean.txt", "status clean.txt"}},
        {"edited.txt", false, {"ls-files edited.txt", "status edited.txt"}},
        {"new.txt", false, {"ls-files new.txt"}},
        {"build.log", false, {"ls-files build.log"}},
        {"skip.txt", false, {"ls-files skip.txt"}},
        {"assume.txt", false, {"ls-files assume.txt"}},
        // Not there yet: the job may create it, and Git is not asked about it.
        {"later/made.txt", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        fs::remove(log());
        auto answer = check_git_restorable(repo(), {c.path});
        ASSERT_TRUE(answer) << answer.error().display();
        EXPECT_EQ(*answer, c.restorable);
        EXPECT_EQ(file_runs(), c.runs);
    }
}

TEST_F(GitRestorable, TheFirstFailingFileEndsTheCheck) {
    auto answer =
        check_git_restorable(repo(), {"clean.txt", "missing.txt", "edited.txt", "new.txt"});
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
    EXPECT_EQ(file_runs(), (std::vector<std::string>{"ls-files clean.txt", "status clean.txt",
                                                     "ls-files edited.txt", "status edited.txt"}));
}

TEST_F(GitRestorable, RefusalsAndErrors) {
    struct Case {
        std::vector<std::string> paths;
        git::GitError error;
    };
    const std::vector<Case> cases = {
        {{"../x"}, git::GitError::invalid("invalid path ../x")},
        {{"clean.txt", "a\\..\\b"}, git::GitError::invalid("invalid path a\\..\\b")},
        {{"/etc/passwd"}, git::GitError::invalid("invalid path /etc/passwd")},
        {{""}, git::GitError::invalid("invalid path ")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.paths.back());
        auto answer = check_git_restorable(repo(), c.paths);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.error);
    }

    const fs::path plain = base_ / "plain";
    fs::create_directories(plain);
    auto outside = check_git_restorable(plain, {"a.txt"});
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().kind, git::GitErrorKind::NotRepo);
    // A folder inside a repository is not one of its own.
    fs::remove(log());
    auto inside = check_git_restorable(repo() / "sub", {"inner.txt"});
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error().kind, git::GitErrorKind::Invalid);
    EXPECT_EQ(file_runs(), std::vector<std::string>{});
}

TEST_F(GitRestorable, PartsTakeTheDiskLetterCaseOnlyWhenOneEntryMatches) {
    const fs::path top = base_ / "cases";
    write_file(top / "Src" / "Menu.js", "x");
    write_file(top / "docs" / "readme", "x");
    write_file(top / "docs" / "README", "x");
    write_file(top / "docs" / "Guide", "x");
    write_file(top / "docs" / "guide", "x");
    struct Case {
        std::string given;
        std::string handed;
    };
    const std::vector<Case> cases = {
        {"src/menu.js", "Src/Menu.js"},
        {"./SRC//MENU.JS", "Src/Menu.js"},
        {"src\\menu.js", "Src/Menu.js"},
        // Two entries differ only in case: the part is kept as written.
        {"docs/Readme", "docs/Readme"},
        // An exact entry wins over a second one matching in another case.
        {"docs/guide", "docs/guide"},
        {"src/none.js", "Src/none.js"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(disk_case_path(top, c.given), c.handed) << c.given;
}

}  // namespace
}  // namespace praxle::desktop
