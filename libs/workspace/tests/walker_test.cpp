#include "praxle/workspace/walker.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>

#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/programs.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "praxle/workspace/listing.hpp"
#include "praxle/workspace/protection.hpp"
#include "praxle/workspace/search.hpp"

namespace praxle::workspace {
namespace {

namespace fs = std::filesystem;
using test_support::IsolatedGitConfig;
using test_support::TempDir;
using test_support::write_file;

using PathSet = std::set<std::string>;

// Relative paths of the files (not folders) a walk of `start` yields.
PathSet walked_files(const fs::path& root, const fs::path& start,
                     std::size_t max_depth = std::numeric_limits<std::size_t>::max()) {
    WorkspaceWalker walker = build_workspace_walker(root, start);
    walker.set_max_depth(max_depth);
    PathSet files;
    while (const WalkItem* item = walker.next()) {
        if (item->error || item->kind == EntryKind::Dir)
            continue;
        files.insert(std::string(item->path.substr(root.native().size() + 1)));
    }
    return files;
}

// The files whose content a search finds (every generated file holds the needle).
PathSet searched_files(const fs::path& root) {
    auto result = search_workspace(root, {.query = "zqzq"});
    EXPECT_TRUE(result && !result->truncated);
    PathSet files;
    for (const SearchMatch& match : result.value_or(SearchResult{}).matches) {
        if (match.line)
            files.insert(match.path);
    }
    return files;
}

// The files a search finds the needle in: the walk's files, protected ones and the ignore
// files themselves left out.
PathSet readable(const PathSet& files) {
    PathSet out;
    for (const std::string& file : files) {
        if (!protection_reason(file) && fs::path(file).filename() != ".gitignore")
            out.insert(file);
    }
    return out;
}

// The untracked, not ignored files as Git itself sees them.
PathSet git_files(const fs::path& repo) {
    const auto out =
        test_support::run_command("git -C " + test_support::shell_quote(repo.string()) +
                                  " ls-files -z --others --exclude-standard");
    EXPECT_EQ(out.status, 0);
    PathSet files;
    std::size_t start = 0;
    while (start < out.out.size()) {
        const std::size_t end = out.out.find('\0', start);
        files.insert(out.out.substr(start, end - start));
        start = end + 1;
    }
    return files;
}

void git_init(const fs::path& dir) {
    ASSERT_EQ(
        test_support::run_command("git -C " + test_support::shell_quote(dir.string()) + " init -q")
            .status,
        0);
}

const char* const kPatterns[] = {
    "*.log",
    "!keep.log",
    "build/",
    "/top.txt",
    "logs",
    "logs/",
    "!logs/",
    "a/b",
    "a/**/c.txt",
    "**/deep",
    "sub/*.o",
    "*.o",
    "!important.o",
    "d?ta",
    "[ab].txt",
    "[!a]*.md",
    "\\#hash",
    "\\!bang",
    "x\\ ",
    "trailing  ",
    "# comment",
    "",
    "/a",
    "b/",
    "**/b/*.txt",
    "c/**",
    "*~",
    "foo[0-9]",
    "[[:digit:]]*",
    "!/a/keep.log",
    "*/x.txt",
    "a/*/c.txt",
    "!b.txt",
    "sub",
    "!sub/",
    "deep/**/x.txt",
    "[a-c]",
    "*.t[!x]t",
    "\\[ab].txt",
    "!*.md",
    "**/a/**",
    "!**/",
    "sub?a.txt",
    "*/*.o",
    "a*/c.txt",
    "b/**/",
    "[[:alpha:]][[:punct:]]*",
    "x/\\x.txt",
};
const char* const kFiles[] = {
    "a.txt",    "b.txt", "keep.log", "err.log", "main.o",    "important.o", "top.txt",
    "data",     "dota",  "x ",       "#hash",   "!bang",     "readme.md",   "about.md",
    "c.txt",    "foo1",  "foo",      "1file",   "x.txt",     "file~",       "trailing",
    "[ab].txt", "c.tat", "a",        "a-b",     "subxa.txt", "a.o",
};
const char* const kDirs[] = {"a", "b", "c", "sub", "logs", "build", "deep", "x"};

struct TreeOptions {
    bool info_exclude = false;
    bool global_via_config = false;
};

std::string random_patterns(std::mt19937& random, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += kPatterns[random() % std::size(kPatterns)];
        text += random() % 5 == 0 ? "\r\n" : "\n";
    }
    return text;
}

// A random tree under `dir` with ignore files in some folders; `config_base` receives the
// global excludes.
void make_tree(std::mt19937& random, const fs::path& dir, const fs::path& config_base,
               const TreeOptions& options) {
    std::vector<fs::path> folders{dir};
    for (int i = 0; i < 12; ++i) {
        const fs::path parent = folders[random() % folders.size()];
        if (std::distance(dir.begin(), dir.end()) + 3 <
            std::distance(parent.begin(), parent.end())) {
            continue;
        }
        const fs::path child = parent / kDirs[random() % std::size(kDirs)];
        fs::create_directories(child);
        if (std::find(folders.begin(), folders.end(), child) == folders.end()) {
            folders.push_back(child);
        }
    }
    for (const fs::path& folder : folders) {
        const int files = 2 + static_cast<int>(random() % 6);
        for (int i = 0; i < files; ++i) {
            const fs::path file = folder / kFiles[random() % std::size(kFiles)];
            std::error_code ec;
            if (!fs::exists(file, ec))
                write_file(file, "zqzq\n");
        }
        if (random() % 3 != 0) {
            write_file(folder / ".gitignore",
                       random_patterns(random, 1 + static_cast<int>(random() % 5)));
        }
    }
    const std::string global = random_patterns(random, 2);
    if (options.global_via_config) {
        write_file(config_base / "excludes", global);
        write_file(config_base / "gitconfig", "[user]\n\tname = x\n[core]\n\texcludesFile = \"" +
                                                  (config_base / "excludes").string() +
                                                  "\" ; comment\n");
    } else {
        write_file(config_base / "xdg/git/ignore", global);
        write_file(config_base / "gitconfig", "");
    }
    if (options.info_exclude) {
        write_file(dir / ".git/info/exclude", random_patterns(random, 2));
    }
}

std::vector<fs::path> folders_of(const fs::path& root, const PathSet& files) {
    std::set<fs::path> folders;
    for (const std::string& file : files) {
        for (fs::path p = fs::path(file).parent_path(); !p.empty(); p = p.parent_path()) {
            folders.insert(root / p);
        }
    }
    return {folders.begin(), folders.end()};
}

PathSet direct_children(const fs::path& root, const fs::path& folder, const PathSet& files) {
    PathSet out;
    for (const std::string& file : files) {
        if ((root / file).parent_path() == folder)
            out.insert(file);
    }
    return out;
}

// The files (not folders) that listing one folder shows.
PathSet listed_files(const fs::path& root, const fs::path& folder) {
    const std::string relative = folder == root ? "" : folder.lexically_relative(root).string();
    const auto entries = list_workspace_dir(root, relative);
    EXPECT_TRUE(entries) << folder;
    PathSet files;
    for (const ListingEntry& entry : entries.value_or(std::vector<ListingEntry>{})) {
        if (!entry.is_dir)
            files.insert(entry.path);
    }
    return files;
}

// Walking or listing each folder that holds files applies the ignore files between it and the
// root.
void expect_listings_agree(const fs::path& root, const PathSet& expected, unsigned seed) {
    std::vector<fs::path> folders = folders_of(root, expected);
    folders.push_back(root);
    for (const fs::path& folder : folders) {
        const PathSet children = direct_children(root, folder, expected);
        EXPECT_EQ(walked_files(root, folder, 1), children)
            << "seed " << seed << " folder " << folder;
        EXPECT_EQ(listed_files(root, folder), children) << "seed " << seed << " folder " << folder;
    }
}

TEST(WalkerAgainstGit, InsideARepository) {
    for (unsigned seed = 1; seed <= 25; ++seed) {
        TempDir base;
        IsolatedGitConfig environment(base.path());
        const fs::path repo = base / "repo";
        fs::create_directories(repo);
        git_init(repo);
        std::mt19937 random(seed);
        make_tree(random, repo, base.path(),
                  {.info_exclude = true, .global_via_config = seed % 2 == 0});

        const PathSet expected = git_files(repo);
        EXPECT_EQ(walked_files(repo, repo), expected) << "seed " << seed;
        EXPECT_EQ(searched_files(repo), readable(expected)) << "seed " << seed;
        expect_listings_agree(repo, expected, seed);
    }
}

TEST(WalkerAgainstGit, OutsideAnyRepositoryGitRulesApplyFromTheRootDown) {
    for (unsigned seed = 100; seed <= 120; ++seed) {
        TempDir base;
        IsolatedGitConfig environment(base.path());
        const fs::path workspace = base / "ws";
        fs::create_directories(workspace);
        // Rules above the root are never read.
        write_file(base / ".gitignore", "*\n");
        std::mt19937 random(seed);
        make_tree(random, workspace, base.path(), {.global_via_config = seed % 2 == 0});

        const fs::path copy = base / "copy";
        fs::copy(workspace, copy, fs::copy_options::recursive);
        git_init(copy);
        const PathSet expected = git_files(copy);
        EXPECT_EQ(walked_files(workspace, workspace), expected) << "seed " << seed;
        EXPECT_EQ(searched_files(workspace), readable(expected)) << "seed " << seed;
        expect_listings_agree(workspace, expected, seed);
    }
}

TEST(WalkerAgainstGit, WorkspaceBelowTheRepositoryTop) {
    for (unsigned seed = 200; seed <= 210; ++seed) {
        TempDir base;
        IsolatedGitConfig environment(base.path());
        const fs::path repo = base / "repo";
        fs::create_directories(repo / "ws");
        git_init(repo);
        std::mt19937 random(seed);
        make_tree(random, repo / "ws", base.path(), {});
        write_file(repo / ".gitignore", random_patterns(random, 4));
        write_file(repo / ".git/info/exclude", random_patterns(random, 2));

        PathSet expected;
        for (const std::string& file : git_files(repo)) {
            if (file.starts_with("ws/"))
                expected.insert(file.substr(3));
        }
        EXPECT_EQ(walked_files(repo / "ws", repo / "ws"), expected) << "seed " << seed;
    }
}

TEST(Walker, HidesGitAndDsStoreEverywhereAndYieldsTheStartFolderFirst) {
    TempDir dir;
    IsolatedGitConfig environment(dir.path());
    const fs::path ws = dir / "ws";
    write_file(ws / ".DS_Store", "");
    write_file(ws / "sub/.git", "gitdir: nowhere\n");
    write_file(ws / "sub/.DS_Store/inner", "");
    write_file(ws / ".hidden", "");
    write_file(ws / "sub/file", "");
    fs::create_directories(ws / ".github");
    fs::create_symlink(ws / "sub", ws / "link");

    WorkspaceWalker walker = build_workspace_walker(ws, ws);
    const WalkItem* first = walker.next();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->depth, 0u);
    EXPECT_EQ(first->path, ws.native());
    std::set<std::pair<std::string, EntryKind>> seen;
    while (const WalkItem* item = walker.next()) {
        seen.emplace(std::string(item->path.substr(ws.native().size() + 1)), item->kind);
    }
    const std::set<std::pair<std::string, EntryKind>> expected = {{".hidden", EntryKind::File},
                                                                  {"sub", EntryKind::Dir},
                                                                  {"sub/file", EntryKind::File},
                                                                  {".github", EntryKind::Dir},
                                                                  {"link", EntryKind::Symlink}};
    EXPECT_EQ(seen, expected);
}

// Entries open by name in the folder the item gives, up to the depth where the walk stops
// keeping folders open; below it the search opens by path and still finds everything.
TEST(Walker, ItemsOpenByNameInTheirFolder) {
    TempDir dir;
    IsolatedGitConfig environment(dir.path());
    const fs::path ws = dir / "ws";
    fs::path deep = ws;
    for (int i = 0; i < 70; ++i)
        deep /= "d";
    write_file(deep / "bottom.txt", "zqzq\n");
    write_file(ws / "top.txt", "zqzq\n");
    WorkspaceWalker walker = build_workspace_walker(ws, ws);
    std::size_t by_name = 0;
    std::size_t by_path = 0;
    while (const WalkItem* item = walker.next()) {
        if (item->depth == 0)
            continue;
        struct stat via_path {};
        ASSERT_EQ(::lstat(std::string(item->path).c_str(), &via_path), 0);
        if (item->folder_fd < 0) {
            ++by_path;
            continue;
        }
        struct stat via_name {};
        ASSERT_EQ(::fstatat(item->folder_fd, item->name.data(), &via_name, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_EQ(via_name.st_ino, via_path.st_ino) << item->path;
        ++by_name;
    }
    EXPECT_GT(by_name, 60u);
    EXPECT_GT(by_path, 0u);
    const fs::path bottom = fs::relative(deep / "bottom.txt", ws);
    EXPECT_EQ(searched_files(ws), (PathSet{"top.txt", bottom.string()}));
}

// .ignore files use the same syntax; the nearest .ignore match decides before any .gitignore.
TEST(Walker, IgnoreFiles) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // path, content
        PathSet expected;
    };
    const Case cases[] = {
        {"an .ignore pattern hides like a .gitignore one",
         {{".ignore", "*.tmp\n"}, {"a.tmp", ""}, {"b.txt", ""}},
         {".ignore", "b.txt"}},
        {".ignore re-includes what .gitignore hides",
         {{".gitignore", "*.log\n"}, {".ignore", "!keep.log\n"}, {"keep.log", ""}, {"x.log", ""}},
         {".gitignore", ".ignore", "keep.log"}},
        {"a nested .ignore applies below its folder only",
         {{"sub/.ignore", "*.txt\n"}, {"sub/a.txt", ""}, {"a.txt", ""}},
         {"sub/.ignore", "a.txt"}},
        {".gitignore cannot re-include what .ignore hides",
         {{".ignore", "*.log\n"}, {".gitignore", "!keep.log\n"}, {"keep.log", ""}},
         {".gitignore", ".ignore"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        IsolatedGitConfig environment(dir.path());
        const fs::path ws = dir / "ws";
        fs::create_directories(ws);
        for (const auto& [path, content] : c.files)
            write_file(ws / path, content);
        EXPECT_EQ(walked_files(ws, ws), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace praxle::workspace
