#include "praxle/workspace/diff.hpp"

#include <gtest/gtest.h>
#include <dtl/dtl.hpp>

#include <random>

#include "praxle/test_support/programs.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::workspace {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;

Deadline far_deadline() {
    return std::chrono::steady_clock::now() + 1h;
}
Deadline past_deadline() {
    return std::chrono::steady_clock::now() - 1s;
}

TEST(SplitDiffLines, EndingsStayWithTheirLines) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(split_diff_lines(""), V{});
    EXPECT_EQ(split_diff_lines("a\nb"), (V{"a\n", "b"}));
    EXPECT_EQ(split_diff_lines("a\r\nb\r\n"), (V{"a\r\n", "b\r\n"}));
    EXPECT_EQ(split_diff_lines("a\rb\r"), (V{"a\r", "b\r"}));
    EXPECT_EQ(split_diff_lines("\n\n"), (V{"\n", "\n"}));
}

struct UnifiedCase {
    const char* name;
    std::optional<std::string_view> old_text;
    std::string_view new_text;
    std::string_view diff;
    std::uint32_t additions;
    std::uint32_t deletions;
};

TEST(UnifiedDiff, ExactText) {
    const UnifiedCase cases[] = {
        {"equal texts give nothing", "a\nb\n", "a\nb\n", "", 0, 0},
        {"new file without a final line break", std::nullopt, "x",
         "--- /dev/null\n+++ b/f.txt\n@@ -0,0 +1 @@\n+x\n\\ No newline at end of file\n", 1, 0},
        {"empty new file", std::nullopt, "", "", 0, 0},
        {"emptied file", "a\nb\n", "", "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +0,0 @@\n-a\n-b\n", 0, 2},
        {"last line without break changed on both sides", "a\nb", "a\nc",
         "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n"
         "\\ No newline at end of file\n",
         1, 1},
        {"final line break added", "a", "a\n",
         "--- a/f.txt\n+++ b/f.txt\n@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+a\n", 1, 1},
        {"CRLF against LF: every ended line changes", "a\r\nb\r\n", "a\nb\n",
         "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,2 @@\n-a\r\n-b\r\n+a\n+b\n", 2, 2},
        {"a lone CR ends a line", "a\rb\n", "a\rc\n",
         "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,2 @@\n a\r-b\n+c\n", 1, 1},
        {"insertion into the middle", "1\n2\n3\n4\n5\n6\n7\n8\n", "1\n2\n3\n4\nnew\n5\n6\n7\n8\n",
         "--- a/f.txt\n+++ b/f.txt\n@@ -2,6 +2,7 @@\n 2\n 3\n 4\n+new\n 5\n 6\n 7\n", 1, 0},
        {"changes six lines apart share a hunk", "a\n1\n2\n3\n4\n5\n6\nb\n",
         "A\n1\n2\n3\n4\n5\n6\nB\n",
         "--- a/f.txt\n+++ b/f.txt\n@@ -1,8 +1,8 @@\n-a\n+A\n 1\n 2\n 3\n 4\n 5\n 6\n-b\n+B\n", 2,
         2},
        {"changes seven lines apart get two hunks", "a\n1\n2\n3\n4\n5\n6\n7\nb\n",
         "A\n1\n2\n3\n4\n5\n6\n7\nB\n",
         "--- a/f.txt\n+++ b/f.txt\n@@ -1,4 +1,4 @@\n-a\n+A\n 1\n 2\n 3\n@@ -6,4 +6,4 @@\n 5\n 6\n"
         " 7\n-b\n+B\n",
         2, 2},
        {"a duplicated line slides to the end of its run", "x\na\ny\n", "x\na\na\ny\n",
         "--- a/f.txt\n+++ b/f.txt\n@@ -1,3 +1,4 @@\n x\n a\n+a\n y\n", 1, 0},
    };
    for (const UnifiedCase& c : cases) {
        const UnifiedDiff diff = unified_diff("f.txt", c.old_text, c.new_text, far_deadline());
        EXPECT_EQ(diff.text, c.diff) << c.name;
        EXPECT_EQ(diff.additions, c.additions) << c.name;
        EXPECT_EQ(diff.deletions, c.deletions) << c.name;
    }
}

// Removes the two header lines, which `diff -u` writes with file names and times.
std::string body(const std::string& text) {
    std::size_t at = 0;
    for (int i = 0; i < 2 && at != std::string::npos; ++i) {
        at = text.find('\n', at);
        if (at != std::string::npos)
            ++at;
    }
    return at == std::string::npos ? std::string() : text.substr(at);
}

TEST(UnifiedDiff, AgreesWithDiffOnSimpleChanges) {
    struct Pair {
        std::string_view a, b;
    };
    const Pair pairs[] = {
        {"one\ntwo\nthree\n", "one\n2\nthree\n"},
        {"a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl\nm\n", "a\nB\nc\nd\ne\nf\ng\nh\ni\nj\nk\nL\nm\n"},
        {"fn main() {\n    println!(\"hi\");\n}\n",
         "fn main() {\n    let x = 1;\n    println!(\"hi {}\", x);\n}\n"},
        {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", "0\n1\n2\n3\n5\n6\n7\n8\n9\n10\n11\n"},
        {"same\nlast", "same\nlast\n"},
        {"x\ny\nz\n", "x\ny\nz\nw"},
        {"a\na\na\nb\n", "a\na\nb\n"},
        {"", "new\n"},
    };
    TempDir dir;
    for (const Pair& pair : pairs) {
        test_support::write_file(dir / "a", pair.a);
        test_support::write_file(dir / "b", pair.b);
        const auto ours = unified_diff("f", pair.a, pair.b, far_deadline());
        const auto theirs = test_support::run_command("diff -u " + (dir / "a").string() + " " +
                                                      (dir / "b").string());
        EXPECT_EQ(body(ours.text), body(theirs.out)) << pair.a << "\n=>\n" << pair.b;
    }
}

// Unchanged lines of both sides, in order, must be the same lines.
void expect_consistent(const std::vector<std::string_view>& a,
                       const std::vector<std::string_view>& b, const LineDiff& diff) {
    std::vector<std::string_view> kept_a, kept_b;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!diff.deleted[i])
            kept_a.push_back(a[i]);
    }
    for (std::size_t j = 0; j < b.size(); ++j) {
        if (!diff.inserted[j])
            kept_b.push_back(b[j]);
    }
    EXPECT_EQ(kept_a, kept_b);
}

TEST(DiffLines, MinimalLikeTheOracleOnRandomTexts) {
    std::mt19937 random(7);
    const std::string_view alphabet[] = {"a\n", "b\n", "c\n", "d\n", "e"};
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string_view> a, b;
        const int na = static_cast<int>(random() % 40);
        const int nb = static_cast<int>(random() % 40);
        const unsigned letters = 2 + random() % 4;
        for (int i = 0; i < na; ++i)
            a.push_back(alphabet[random() % letters]);
        for (int i = 0; i < nb; ++i)
            b.push_back(alphabet[random() % letters]);

        const LineDiff diff = diff_lines(a, b, far_deadline());
        expect_consistent(a, b, diff);
        const auto edits = std::count(diff.deleted.begin(), diff.deleted.end(), true) +
                           std::count(diff.inserted.begin(), diff.inserted.end(), true);
        dtl::Diff<std::string_view, std::vector<std::string_view>> oracle(a, b);
        oracle.compose();
        EXPECT_EQ(edits, oracle.getEditDistance()) << "round " << round;
    }
}

TEST(DiffLines, PastTheDeadlineTheDifferingMiddleIsReplacedWhole) {
    const auto a = split_diff_lines("head\n1\nx\n2\ntail\n");
    const auto b = split_diff_lines("head\n2\nx\n1\ntail\n");
    const LineDiff diff = diff_lines(a, b, past_deadline());
    EXPECT_EQ(diff.deleted, (std::vector<bool>{false, true, true, true, false}));
    EXPECT_EQ(diff.inserted, (std::vector<bool>{false, true, true, true, false}));

    const LineDiff exact = diff_lines(a, b, far_deadline());
    const auto edits = std::count(exact.deleted.begin(), exact.deleted.end(), true) +
                       std::count(exact.inserted.begin(), exact.inserted.end(), true);
    EXPECT_EQ(edits, 4);
}

// Two texts of 2 MiB each whose exact comparison would take far longer than the deadline: the
// diff still comes back soon after it, and stays a correct (coarser) diff.
TEST(DiffLines, PathologicalInputsFinishSoonAfterTheDeadline) {
    std::mt19937 random(11);
    std::string distinct_a, distinct_b, sparse_a, sparse_b;
    constexpr std::size_t kSize = 2 * 1024 * 1024;
    for (std::size_t i = 0; distinct_a.size() < kSize; ++i) {
        distinct_a += "a" + std::to_string(i) + "\n";
        distinct_b += "b" + std::to_string(i) + "\n";
    }
    while (sparse_a.size() < kSize) {
        sparse_a += random() % 7 == 0 ? "y\n" : "x\n";
        sparse_b += random() % 7 == 0 ? "y\n" : "x\n";
    }
    for (const auto& [a_text, b_text] :
         {std::pair{&distinct_a, &distinct_b}, std::pair{&sparse_a, &sparse_b}}) {
        const auto started = std::chrono::steady_clock::now();
        const UnifiedDiff diff = unified_diff("big.txt", *a_text, *b_text, started + 2s);
        const auto took = std::chrono::steady_clock::now() - started;
        // Generous slack: sanitizer builds are several times slower after the deadline too.
        EXPECT_LT(took, 2s + 20s);
        EXPECT_GT(diff.additions, 0u);
        EXPECT_FALSE(diff.text.empty());
    }
}

}  // namespace
}  // namespace praxle::workspace
