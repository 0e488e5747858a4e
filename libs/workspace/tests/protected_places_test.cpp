#include "praxle/workspace/protected_places.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "praxle/test_support/sandbox_fixtures.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::workspace {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

std::vector<std::string> relative(const std::vector<fs::path>& paths, const fs::path& root) {
    std::vector<std::string> names;
    for (const fs::path& path : paths)
        names.push_back(path.lexically_relative(root).string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FindProtectedPlaces, FindsSecretsIgnoredOrNotAndKeepsGitReadOnly) {
    TempDir root;
    TempDir outside;
    write_file(root / ".gitignore", ".env\n*.pem\n");
    write_file(root / ".env", "TOKEN=1");
    write_file(root / ".env.example", "TOKEN=");
    write_file(root / "src/config/.env.local", "TOKEN=2");
    write_file(root / "src/main.c", "int main;");
    write_file(root / "keys/server.pem", "key");
    write_file(root / "deploy/.ssh/id_ed25519", "key");  // the folder stands for its contents
    write_file(root / "deploy/.ssh/config", "Host x");
    write_file(root / "SERVICE-ACCOUNT-prod.json", "{}");  // names compare case-insensitively
    write_file(root / ".git/config", "[core]");
    write_file(root / "vendor/lib/.git", "gitdir: ../../.git/modules/lib");
    write_file(outside / ".env", "TOKEN=3");
    fs::create_symlink(outside.path(), root / "linked");   // links are not walked
    fs::create_symlink("/etc/hostname", root / ".npmrc");  // but a protected name is hidden

    ProtectedPlaces places = find_protected_places(root.path());
    EXPECT_EQ(
        relative(places.hidden, root.path()),
        (std::vector<std::string>{".env", ".npmrc", "SERVICE-ACCOUNT-prod.json", "deploy/.ssh",
                                  "keys/server.pem", "src/config/.env.local"}));
    EXPECT_EQ(relative(places.git_folders, root.path()),
              (std::vector<std::string>{".git", "vendor/lib/.git"}));
    EXPECT_FALSE(places.over_cap);
    for (const fs::path& path : places.hidden)
        EXPECT_TRUE(path.is_absolute());
}

TEST(FindProtectedPlaces, OtherNamesOfProtectedFilesAreHidden) {
    TempDir root;
    write_file(root / ".env", "TOKEN=1");
    write_file(root / "deploy/.ssh/id_ed25519", "key");
    write_file(root / "a.txt", "plain");
    write_file(root / "src/deep/main.c", "int main;");
    fs::create_hard_link(root / ".env", root / "notes.txt");
    fs::create_hard_link(root / ".env", root / "src/deep/copy");
    fs::create_hard_link(root / "deploy/.ssh/id_ed25519", root / "key.txt");
    fs::create_hard_link(root / "a.txt", root / "b.txt");  // linked, but to no protected file
    fs::create_symlink("a.txt", root / "c.txt");

    EXPECT_EQ(
        relative(find_protected_places(root.path()).hidden, root.path()),
        (std::vector<std::string>{".env", "deploy/.ssh", "key.txt", "notes.txt", "src/deep/copy"}));
}

TEST(FindProtectedPlaces, StopsPastTheCap) {
    TempDir root;
    for (std::size_t i = 0; i < kMaxSandboxHiddenEntries; ++i)
        write_file(root / ("k" + std::to_string(i) + ".key"), "");
    ProtectedPlaces at_cap = find_protected_places(root.path());
    EXPECT_FALSE(at_cap.over_cap);
    EXPECT_EQ(at_cap.hidden.size(), kMaxSandboxHiddenEntries);

    write_file(root / "one-more.key", "");
    ProtectedPlaces over = find_protected_places(root.path());
    EXPECT_TRUE(over.over_cap);
    EXPECT_EQ(over.hidden.size(), kMaxSandboxHiddenEntries);

    // A root that is not a folder has nothing to hide.
    EXPECT_TRUE(find_protected_places(root / "missing").hidden.empty());
}

// A workspace with plain folders, a secret, a key folder, linked files and a Git folder, and a
// folder beside it; outside /tmp, where commands read them.
struct KeptWorkspace {
    TempDir dir = test_support::outside_tmp_dir("praxle-kept-places");
    fs::path root = fs::canonical(dir.path()) / "ws";
    fs::path outside = fs::canonical(dir.path()) / "outside";

    KeptWorkspace() {
        write_file(root / ".env", "TOKEN=1");
        write_file(root / "README", "readme");
        write_file(root / "src/notes.txt", "notes");
        write_file(root / "src/a/b/c.txt", "c");
        write_file(root / "src/a/b/config.key", "key");
        write_file(root / "lib/util.c", "int x;");
        write_file(root / "home/.ssh/config", "Host x");
        write_file(root / ".git/HEAD", "ref: refs/heads/main\n");
        write_file(outside / "kit/.env", "TOKEN=2");
        write_file(outside / "kit/tool.sh", "true");
    }

    // Both answers, their hidden entries in the same order.
    static ProtectedPlaces sorted(ProtectedPlaces places) {
        std::sort(places.hidden.begin(), places.hidden.end());
        std::sort(places.git_folders.begin(), places.git_folders.end());
        return places;
    }
    ::testing::AssertionResult same_as_walk(ProtectedPlacesWatch& watch) {
        const ProtectedPlaces kept = sorted(watch.current());
        const ProtectedPlaces walked = sorted(find_protected_places(root));
        if (kept.hidden == walked.hidden && kept.git_folders == walked.git_folders &&
            kept.over_cap == walked.over_cap)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "kept hidden: " << ::testing::PrintToString(relative(kept.hidden, root))
               << "\nwalked hidden: " << ::testing::PrintToString(relative(walked.hidden, root))
               << "\nkept git: " << ::testing::PrintToString(relative(kept.git_folders, root))
               << "\nwalked git: " << ::testing::PrintToString(relative(walked.git_folders, root));
    }
};

// Each change made just before the question is in the answer, which equals a full walk's.
TEST(KeptPlaces, EveryChangeIsInTheNextAnswer) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& root, const fs::path& outside)> change;
        std::vector<std::string> hidden;      // entries the answer must hide
        std::vector<std::string> not_hidden;  // and must no longer hide
    };
    const std::vector<Case> cases = {
        {"a new secret deep down",
         [](auto& root, auto&) { write_file(root / "src/a/b/.env.local", "T=3"); },
         {"src/a/b/.env.local"},
         {}},
        {"a harmless file renamed to .env",
         [](auto& root, auto&) { fs::rename(root / "src/notes.txt", root / "src/.env"); },
         {"src/.env"},
         {}},
        {"a new folder with keys",
         [](auto& root, auto&) {
             write_file(root / "deploy/keys/id_ed25519", "k");
             write_file(root / "deploy/keys/x/server.pem", "k");
         },
         {"deploy/keys/id_ed25519", "deploy/keys/x/server.pem"},
         {}},
        {"a folder with a secret moved in from outside",
         [](auto& root, auto& outside) { fs::rename(outside / "kit", root / "lib/kit"); },
         {"lib/kit/.env"},
         {}},
        {"a folder renamed to a key folder's name",
         [](auto& root, auto&) { fs::rename(root / "src/a", root / "src/.ssh"); },
         {"src/.ssh"},
         {"src/a/b/config.key"}},
        {"a folder with a key moved elsewhere in the tree",
         [](auto& root, auto&) { fs::rename(root / "src/a", root / "lib/moved"); },
         {"lib/moved/b/config.key"},
         {"src/a/b/config.key"}},
        {"a folder moved out of the tree",
         [](auto& root, auto& outside) { fs::rename(root / "src", outside / "src"); },
         {},
         {"src/a/b/config.key"}},
        {"a folder replaced by another of the same name",
         [](auto& root, auto&) {
             fs::remove_all(root / "lib");
             write_file(root / "lib/secrets.json", "{}");
         },
         {"lib/secrets.json"},
         {}},
        {"a secret linked under a harmless name",
         [](auto& root, auto&) { fs::create_hard_link(root / ".env", root / "src/a/copy.txt"); },
         {".env", "src/a/copy.txt"},
         {}},
        {"a harmless file linked under a secret's name",
         [](auto& root, auto&) { fs::create_hard_link(root / "src/notes.txt", root / "lib/.env"); },
         {"lib/.env", "src/notes.txt"},
         {}},
        {"a file linked into a key folder",
         [](auto& root, auto&) {
             fs::create_hard_link(root / "README", root / "home/.ssh/id_rsa");
         },
         {"home/.ssh", "README"},
         {}},
        {"a secret removed", [](auto& root, auto&) { fs::remove(root / ".env"); }, {}, {".env"}},
        {"a link with a secret's name",
         [](auto& root, auto&) { fs::create_symlink("/etc/hostname", root / "src/.npmrc"); },
         {"src/.npmrc"},
         {}},
        {"a nested repository",
         [](auto& root, auto&) { write_file(root / "vendor/dep/.git/HEAD", "x"); },
         {},
         {}},
        {"the root replaced by another folder",
         [](auto& root, auto& outside) {
             fs::rename(root, outside / "old-ws");
             write_file(root / "fresh/.env", "T=4");
         },
         {"fresh/.env"},
         {".env"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeptWorkspace fixture;
        ProtectedPlacesWatch watch(fixture.root);
        ASSERT_TRUE(fixture.same_as_walk(watch));
        ASSERT_TRUE(watch.watching());
        c.change(fixture.root, fixture.outside);
        EXPECT_TRUE(fixture.same_as_walk(watch));
        EXPECT_TRUE(watch.watching());
        const std::vector<std::string> hidden = relative(watch.current().hidden, fixture.root);
        for (const std::string& path : c.hidden)
            EXPECT_TRUE(std::find(hidden.begin(), hidden.end(), path) != hidden.end()) << path;
        for (const std::string& path : c.not_hidden)
            EXPECT_TRUE(std::find(hidden.begin(), hidden.end(), path) == hidden.end()) << path;
    }
}

// Past the kernel's queue of notices, or past the watches allowed, nothing kept is trusted: the
// answer is a full walk's, the secret made last included.
struct KeptPlacesFallback : ::testing::Test, KeptWorkspace {};

TEST_F(KeptPlacesFallback, AWatcherThatCannotKeepUpFallsBackToTheWalk) {
    fs::create_directories(root / "flood");
    ProtectedPlacesWatch watch(root);
    ASSERT_TRUE(same_as_walk(watch));
    long queue = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue;
    for (long i = 0; i <= queue; ++i) {
        const std::string name = (root / "flood" / ("f" + std::to_string(i))).string();
        const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name;
        ::close(fd);
    }
    write_file(root / "src/a/.env", "T=5");  // its notice is lost
    EXPECT_TRUE(same_as_walk(watch));
    EXPECT_TRUE(std::ranges::count(relative(watch.current().hidden, root), "src/a/.env") == 1);

    // The root and "src", "src/a", "src/a/b", "lib" and "home", "home/.ssh": seven folders.
    ProtectedPlacesWatch few(root, {.max_watches = 7});
    fs::remove_all(root / "flood");
    ASSERT_TRUE(same_as_walk(few));
    ASSERT_TRUE(few.watching());
    write_file(root / "lib/server.pem", "T=6");  // no new folder
    EXPECT_TRUE(same_as_walk(few));
    EXPECT_TRUE(few.watching());
    write_file(root / "lib/new/.env", "T=6");  // one folder more than it may watch
    EXPECT_TRUE(same_as_walk(few));
    EXPECT_FALSE(few.watching());
    write_file(root / "src/.env", "T=7");
    EXPECT_TRUE(same_as_walk(few));

    ProtectedPlacesWatch none(root, {.max_watches = 1});
    EXPECT_TRUE(same_as_walk(none));
    EXPECT_FALSE(none.watching());
}

TEST_F(KeptPlacesFallback, TheCapAndAMissingRootAnswerAsTheWalk) {
    ProtectedPlacesWatch watch(root);
    for (std::size_t i = 0; i < kMaxSandboxHiddenEntries; ++i)
        write_file(root / "many" / ("k" + std::to_string(i) + ".key"), "");
    EXPECT_TRUE(watch.current().over_cap);
    fs::remove_all(root / "many");
    EXPECT_FALSE(watch.current().over_cap);
    EXPECT_TRUE(same_as_walk(watch));
    fs::remove_all(root);
    EXPECT_TRUE(watch.current().hidden.empty());
    write_file(root / "back/.env", "T=8");
    EXPECT_TRUE(same_as_walk(watch));
}

}  // namespace
}  // namespace praxle::workspace
