// The search on several threads gives what the search on one gives, match for match and flag
// for flag, on trees that reach every cap and rule: folders read and files looked at out of
// order must still come out in walk order.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "praxle/workspace/search.hpp"
#include "search_threads.hpp"

namespace praxle::workspace {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

// Several scripts, mixed case, a CR LF line, and "hit" on some lines.
std::string text_file(int n) {
    std::string text;
    for (int line = 0; line < 12 + n % 7; ++line) {
        switch ((n + line) % 6) {
            case 0:
                text += "hit number " + std::to_string(n) + "\n";
                break;
            case 1:
                text +=
                    "\u0391\u03C5\u03C4\u03CC\u03BC\u03B1\u03C4\u03B7 "
                    "\u03A3\u03BF\u03C6\u03AF\u03B1 "
                    "\u03BA\u03B1\u03B9 \u03C3\u03BF\u03C6\u03AF\u03B1\n";
                break;
            case 2:
                text += "\u30D5\u30A1\u30A4\u30EB\u691C\u7D22 and HIT in Japanese\r\n";
                break;
            case 3:
                text += "  Stra\u00DFe \u0130stanbul \u212Aelvin " + std::to_string(line) + "  \n";
                break;
            case 4:
                text += "plain words only\n";
                break;
            default:
                text += "\u0444\u0430\u0439\u043B \u041F\u041E\u0418\u0421\u041A \u0434\u0430\n";
        }
    }
    return text;
}

// A tree with ignore rules, a repository with its own exclude file, protected, binary, too
// large and invalid files, links (loops among them), a folder deeper than the walk keeps open, and
// enough files in enough folders to spread over the threads.
void make_mixed_tree(const fs::path& root) {
    write_file(root / ".gitignore", "*.log\nbuild/\n!keep.log\n");
    write_file(root / ".ignore", "secret-*\n");
    for (int d = 0; d < 24; ++d) {
        const fs::path folder = root / ("d" + std::to_string(d % 6)) / ("sub" + std::to_string(d));
        for (int f = 0; f < 14; ++f)
            write_file(folder / ("f" + std::to_string(f) + ".txt"), text_file(d * 14 + f));
        write_file(folder / "x.log", "hit in an ignored file\n");
        write_file(folder / "secret-hit.txt", "hit\n");
    }
    write_file(root / "keep.log", "hit kept by a negated rule\n");
    write_file(root / "build/out.txt", "hit in an ignored folder\n");
    write_file(root / "repo/.git/info/exclude", "excluded.txt\n");
    write_file(root / "repo/.git/HEAD", "ref: refs/heads/main\n");
    write_file(root / "repo/excluded.txt", "hit\n");
    write_file(root / "repo/.gitignore", "!*.log\n");
    write_file(root / "repo/inner.log", "hit inside the repository\n");
    write_file(root / "repo/src/hit.rs", "fn hit() {}\n");
    write_file(root / ".env", "hit=1\n");
    write_file(root / "binary.dat", std::string("hit\0hit\n", 8));
    write_file(root / "bom.txt", "\xEF\xBB\xBFhit after a byte-order mark\n");
    write_file(root / "invalid.txt", "caf\xE9 hit \xFF\xFE\n");
    std::string large(kMaxSearchFileBytes, 'a');
    write_file(root / "large-exact.txt", large.substr(0, large.size() - 5) + "\nhit\n");
    write_file(root / "large-over.txt", large + "hit\n");
    fs::create_symlink("d0", root / "link-to-folder");
    fs::create_symlink("bom.txt", root / "link-to-file");
    fs::create_symlink(".", root / "d1" / "loop");
    fs::create_symlink("../..", root / "d2" / "sub2" / "back-up");
    ::mkfifo((root / "hit.fifo").c_str(), 0600);
    fs::path deep = root / "deep";
    for (int level = 0; level < 70; ++level) {
        deep /= "l" + std::to_string(level);
        if (level % 10 == 9)
            write_file(deep / "hit.txt", text_file(level));
    }
}

class ParallelSearch : public ::testing::Test {
  protected:
    // The result on one thread; on several threads, from the start and as search_workspace
    // starts them, must be the same, a few times over.
    void expect_same(const fs::path& root, const SearchQuery& query, const char* what) {
        const auto one = search_workspace_threads(root, query, 1);
        ASSERT_TRUE(one) << what;
        for (int round = 0; round < 3; ++round) {
            const auto many = search_workspace_threads(root, query, 6);
            ASSERT_TRUE(many) << what;
            EXPECT_EQ(*many, *one) << what << " on 6 threads, round " << round;
        }
        const auto adaptive = search_workspace(root, query);
        ASSERT_TRUE(adaptive) << what;
        EXPECT_EQ(*adaptive, *one) << what;
    }

    TempDir dir_;
    test_support::IsolatedGitConfig git_config_{dir_.path()};
};

TEST_F(ParallelSearch, EqualsTheSearchOnOneThread) {
    const fs::path root = dir_ / "mixed";
    make_mixed_tree(root);
    struct Case {
        const char* what;
        SearchQuery query;
        bool truncated;  // what the tree gives, so that every cap is met
    };
    const Case cases[] = {
        {"a rare word", {.query = "Number 300"}, false},
        {"a word past the result limit", {.query = "hit"}, true},
        {"one result", {.max_results = 1, .query = "HIT"}, true},
        {"seven results with context", {.max_results = 7, .query = "hit", .context = 2}, true},
        {"a folder's name", {.query = "sub1"}, false},
        {"nothing anywhere", {.query = "absent from every file"}, false},
        {"Greek in mixed case", {.query = "\u03a3\u03bf\u03c6\u038A\u0391"}, true},
        {"Japanese", {.query = "\u30D5\u30A1\u30A4\u30EB"}, true},
        {"a character that lowers to two", {.query = "\u0130STANBUL 3"}, false},
        {"the Kelvin sign", {.query = "kelvin 15"}, false},
        {"invalid UTF-8", {.query = "caf\uFFFD"}, false},
        {"a glob", {.query = "hit", .glob = "d3/**/*.txt"}, true},
        {"an expression", {.query = "^hit number \\d*7$", .regex = true}, false},
        {"an expression on words",
         {.max_results = 50, .query = "\\w+\u03b1\\s\\w+", .regex = true},
         true},
        {"an expression at line ends",
         {.max_results = 100, .query = "japanese$", .regex = true},
         true},
    };
    for (const Case& c : cases) {
        const auto one = search_workspace_threads(root, c.query, 1);
        ASSERT_TRUE(one) << c.what;
        EXPECT_EQ(one->truncated, c.truncated) << c.what;
        EXPECT_FALSE(one->matches.empty() && c.truncated) << c.what;
        expect_same(root, c.query, c.what);
    }
    // The large file over the limit, counted but not read, once the walk gets that far.
    EXPECT_EQ(search_workspace_threads(root, {.query = "absent"}, 6)->too_large, 1u);
}

TEST_F(ParallelSearch, FaultyQueriesFailAsOnOneThread) {
    // An expression is compiled while the folders are read: its fault still ends the search
    // with the error, before the glob's, on a tree with files and on one without any.
    const fs::path root = dir_ / "mixed";
    make_mixed_tree(root);
    fs::create_directories(dir_ / "empty");
    auto outcome = [](const fs::path& where, const SearchQuery& query, unsigned threads) {
        const auto result = search_workspace_threads(where, query, threads);
        return result ? std::string("(ok)") : result.error().display();
    };
    const SearchQuery cases[] = {
        {.query = "(hit", .regex = true},
        {.query = "hit[", .glob = "[ab", .regex = true},
        {.query = "hit", .glob = "[ab", .regex = true},
        {.query = "^hit number \\d*7$", .glob = "d3/**", .regex = true},
    };
    for (const SearchQuery& query : cases) {
        for (const fs::path& where : {root, dir_ / "empty"}) {
            const std::string one = outcome(where, query, 1);
            EXPECT_EQ(outcome(where, query, 6), one) << query.query << " in " << where;
            EXPECT_EQ(outcome(where, query, 12), one) << query.query << " in " << where;
        }
    }
    EXPECT_NE(outcome(root, cases[0], 1), "(ok)");
    EXPECT_EQ(outcome(root, cases[3], 1), "(ok)");
}

TEST_F(ParallelSearch, SearchesAtOnceShareTheHelpers) {
    const fs::path root = dir_ / "mixed";
    make_mixed_tree(root);
    const SearchQuery queries[] = {{.query = "hit"},
                                   {.query = "absent"},
                                   {.max_results = 3, .query = "\u30D5\u30A1"},
                                   {.query = "^hit number \\d+$", .regex = true}};
    std::vector<SearchResult> expected;
    for (const SearchQuery& query : queries)
        expected.push_back(search_workspace_threads(root, query, 1).value());
    std::vector<std::thread> callers;
    std::vector<std::vector<SearchResult>> got(std::size(queries));
    for (std::size_t i = 0; i < std::size(queries); ++i) {
        callers.emplace_back([&, i] {
            for (int round = 0; round < 4; ++round)
                got[i].push_back(search_workspace_threads(root, queries[i], 12).value());
        });
    }
    for (std::thread& caller : callers)
        caller.join();
    for (std::size_t i = 0; i < std::size(queries); ++i) {
        for (const SearchResult& result : got[i])
            EXPECT_EQ(result, expected[i]) << queries[i].query;
    }
}

TEST_F(ParallelSearch, StopsAtTheFileCapWhereOneThreadStops) {
    // Past 20,000 files, with matches before the cap and after it.
    const fs::path root = dir_ / "wide";
    for (std::size_t i = 0; i < kMaxSearchFiles + 40; ++i) {
        write_file(root / ("g" + std::to_string(i % 97)) / std::to_string(i),
                   i % 1000 == 7 ? "needle\n" : "");
    }
    for (const SearchQuery& query : {SearchQuery{.query = "needle"}, SearchQuery{.query = "7"},
                                     SearchQuery{.query = "g96/", .glob = "g9*"}}) {
        const auto one = search_workspace_threads(root, query, 1);
        ASSERT_TRUE(one);
        EXPECT_TRUE(one->truncated) << query.query;
        expect_same(root, query, query.query.c_str());
    }
}

}  // namespace
}  // namespace praxle::workspace
