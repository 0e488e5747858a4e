#include "praxle/workspace/ignore.hpp"

#include <gtest/gtest.h>

#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/programs.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::workspace {
namespace {

namespace fs = std::filesystem;

struct Case {
    std::string rules;  // the content of one ignore file
    std::string path;
    bool is_dir;
    bool ignored;
};

const Case kCases[] = {
    {"a/b?c.txt\n", "a/b/c.txt", false, false},
    {"a/b?c.txt\n", "a/bxc.txt", false, true},
    {"a/b[/]c.txt\n", "a/b/c.txt", false, false},
    {"a/b[!x]c.txt\n", "a/b/c.txt", false, false},
    {"a/*.txt\n", "a/x/y.txt", false, false},
    {"a/*.txt\n", "a/y.txt", false, true},
    {"a/**/b\n", "a/b", false, true},
    {"a/**/b\n", "a/x/y/b", false, true},
    {"**/foo\n", "foo", false, true},
    {"**/foo\n", "x/y/foo", true, true},
    {"foo/**\n", "foo/x/y", false, true},
    {"foo/**\n", "foo", true, false},
    {"*.log\n", "dir/x.log", false, true},
    {"/top\n", "sub/top", false, false},
    {"/top\n", "top", false, true},
    {"build/\n", "build", false, false},
    {"build/\n", "build", true, true},
    {"build/\n", "src/build", true, true},
    {"\\#x\n", "#x", false, true},
    {"#x\n", "#x", false, false},
    {"\\!x\n", "!x", false, true},
    {"x\\ \n", "x ", false, true},
    {"trailing  \n", "trailing", false, true},
    {"[!a]*\n", "abc", false, false},
    {"[!a]*\n", "bbc", false, true},
    {"[]a]x\n", "]x", false, true},
    {"[[:digit:]]x\n", "1x", false, true},
    {"[[:nope:]]x\n", "1x", false, false},
    {"[a-c]x\n", "bx", false, true},
    {"[a-c]x\n", "dx", false, false},
    {"a**b\n", "axyb", false, true},
    {"a/**b\n", "a/xb", false, true},
    {"a/**b\n", "a/x/b", false, false},
    {"*.log\n!keep.log\n", "keep.log", false, false},
    {"!keep.log\n*.log\n", "keep.log", false, true},
    {"*.log\r\n", "x.log", false, true},
    {"\xEF\xBB\xBF*.log\n", "x.log", false, true},
    {"dir\\\n", "dir\\", false, false},
    {"doc/frotz/\n", "doc/frotz", true, true},
    {"doc/frotz/\n", "a/doc/frotz", true, false},
    {"frotz/\n", "a/doc/frotz", true, true},
    {"a/b\n", "x/a/b", false, false},
    {"*\n!*/\n", "d", true, false},
    {"?\n", "\xC3\xA9", false, false},
};

TEST(IgnoreRules, GitSemantics) {
    for (const Case& c : kCases) {
        const IgnoreRules rules = IgnoreRules::parse(c.rules);
        EXPECT_EQ(rules.match(c.path, c.is_dir) == IgnoreMatch::Ignore, c.ignored)
            << c.rules << " on " << c.path;
    }
}

// The same table, asked of Git itself, so the expectations above are Git's and not ours.
TEST(IgnoreRules, TableAgreesWithGit) {
    for (const Case& c : kCases) {
        test_support::TempDir base;
        test_support::IsolatedGitConfig git_config(base.path());
        const fs::path repo = base / "repo";
        fs::create_directories(repo);
        const auto quoted = test_support::shell_quote(repo.string());
        ASSERT_EQ(test_support::run_command("git -C " + quoted + " init -q").status, 0);
        test_support::write_file(repo / ".gitignore", c.rules);
        if (c.is_dir) {
            fs::create_directories(repo / c.path);
        } else {
            test_support::write_file(repo / c.path, "");
        }
        const auto out =
            test_support::run_command("cd " + quoted + " && git check-ignore -q --no-index " +
                                      test_support::shell_quote(c.path));
        EXPECT_EQ(out.status == 0, c.ignored) << c.rules << " on " << c.path;
    }
}

TEST(Wildmatch, StaysFastOnManyStars) {
    const std::string text(4000, 'a');
    EXPECT_FALSE(wildmatch("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", text, true));
    EXPECT_FALSE(wildmatch("**/*a/**/*a/**/*a/**/*a/**/*b", text + "/" + text, true));
    // Stars between literals where the last literal fails before the text ends: no abort
    // outcome cuts the search short, each split point is tried once.
    std::string stars;
    for (int i = 0; i < 24; ++i)
        stars += "*a";
    const std::string almost = std::string(200, 'a') + "c";
    EXPECT_FALSE(wildmatch(stars + "b", almost, false));
    EXPECT_FALSE(wildmatch(stars + "b", almost, true));
    EXPECT_TRUE(wildmatch(stars + "c", almost, true));
    EXPECT_EQ(IgnoreRules::parse(stars + "b\n").match(almost, false), IgnoreMatch::None);
}

}  // namespace
}  // namespace praxle::workspace
