#include "praxle/skills/skill_file.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "praxle/test_support/temp_dir.hpp"

namespace praxle::skills {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

TEST(FrontMatterTest, ReadsTheHeaderSubset) {
    using Keys = std::map<std::string, std::string>;
    const struct {
        std::string text;
        Keys keys;
        std::string body;
    } cases[] = {
        // Byte-order mark and CRLF line ends.
        {"\xEF\xBB\xBF---\r\nname: a\r\n---\r\nbody\r\n", {{"name", "a"}}, "body\r\n"},
        // No closing fence: no header, the whole text is the body.
        {"---\nname: a\nbody\n", {}, "---\nname: a\nbody\n"},
        // A closing fence with leading blanks does not close; trailing blanks do.
        {"---\nname: a\n  ---\nb\n", {}, "---\nname: a\n  ---\nb\n"},
        {"---\nname: a\n---  \nb\n", {{"name", "a"}}, "b\n"},
        // Only "---" and a line end opens a header.
        {"----\nname: a\n---\n", {}, "----\nname: a\n---\n"},
        {"--- \nname: a\n---\n", {}, "--- \nname: a\n---\n"},
        {"---", {}, "---"},
        // Block scalars: bare indicators, chomping and indentation, comments.
        {"---\nd: |\n  one\n  two\n\n  three\nn: x\n---\n",
         {{"d", "one\ntwo\n\nthree"}, {"n", "x"}},
         ""},
        {"---\nd: >\n  one\n  two\n---\n", {{"d", "one two"}}, ""},
        {"---\nd: |-\n  one\n---\n", {{"d", "one"}}, ""},
        {"---\nd: >2 # note\n  one\n  two\n---\n", {{"d", "one two"}}, ""},
        // "| x" is an ordinary value.
        {"---\nd: | x\n---\n", {{"d", "| x"}}, ""},
        // Quotes and their escapes; what follows the closing quote is dropped.
        {"---\nd: \"a \\\"b\\\" \\\\ \\n\\t\\q\" # c\n---\n", {{"d", "a \"b\" \\ \n\tq"}}, ""},
        {"---\nd: 'it''s' tail\n---\n", {{"d", "it's"}}, ""},
        {"---\nd: \"open\n---\n", {{"d", "open"}}, ""},
        {"---\nd: \"end\\\\\n---\n", {{"d", "end\\"}}, ""},
        // Continuation lines: an indented "#" line ends an unquoted value but joins an open
        // quoted one.
        {"---\nd: one\n  two\n  # three\n---\n", {{"d", "one two"}}, ""},
        {"---\nd: \"one\n  # two\"\n---\n", {{"d", "one # two"}}, ""},
        {"---\nd: \"one\"\n  two\n---\n", {{"d", "one"}}, ""},
        // Comments, lines without a colon, indented lines, repeated keys, the empty key.
        {"---\n# name: no\nname: a#b # c\njunk\n  x: y\nname: again\n: e\n---\n",
         {{"name", "again"}, {"", "e"}},
         ""},
        {"---\nname: a #c\n---\n", {{"name", "a"}}, ""},
    };
    for (const auto& c : cases) {
        FrontMatter front = split_front_matter(c.text);
        EXPECT_EQ(front.keys, c.keys) << c.text;
        EXPECT_EQ(front.body, c.body) << c.text;
    }
}

class SkillFileTest : public ::testing::Test {
  protected:
    fs::path write(const std::string& relative, std::string_view content) {
        fs::path file = dir_ / relative;
        write_file(file, content);
        return file;
    }
    TempDir dir_{"praxle-skill-file"};
};

TEST_F(SkillFileTest, NameDescriptionIdAndBody) {
    fs::path file = write("pack/tidy/SKILL.md",
                          "---\nname: \"  Tidy\t\n  up  \"\ndescription: Use when: messy.\n---\n"
                          "\n  Do it.\n\n");
    auto skill = read_skill_file("pack", file);
    ASSERT_TRUE(skill) << skill.error().display();
    EXPECT_EQ(*skill, (LoadedSkill{"pack/tidy", "Tidy up", "Use when: messy.", "Do it."}));

    // No name: the folder's; directly in the pack folder, the pack's folder name twice.
    auto plain = read_skill_file("tools", write("tools/SKILL.md", "Body only."));
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, (LoadedSkill{"tools/tools", "tools", "", "Body only."}));

    // At most 100 characters (scalar values, not bytes).
    std::string long_name(150, 'x');
    long_name.replace(0, 2, "\xC3\xA9");
    auto cut =
        read_skill_file("p", write("p/long/SKILL.md", "---\nname: " + long_name + "\n---\n"));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->name, "\xC3\xA9" + std::string(99, 'x'));
}

TEST_F(SkillFileTest, SizeLimitAndReadErrors) {
    const std::string head = "---\nname: big\n---\n";
    fs::path exact = write("p/exact/SKILL.md", head + std::string(262144 - head.size(), 'b'));
    EXPECT_TRUE(read_skill_file("p", exact));
    fs::path over = write("p/over/SKILL.md", head + std::string(262145 - head.size(), 'b'));
    auto refused = read_skill_file("p", over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), SkillError::invalid(over.string() + ": larger than 256 KB"));

    fs::path bad = write("p/bad/SKILL.md", "caf\xE9");
    auto not_utf8 = read_skill_file("p", bad);
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().display(), bad.string() + ": stream did not contain valid UTF-8");

    auto missing = read_skill_file("p", dir_ / "p/none/SKILL.md");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, SkillErrorKind::Io);
    EXPECT_EQ(missing.error().display(),
              (dir_ / "p/none/SKILL.md").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace praxle::skills
