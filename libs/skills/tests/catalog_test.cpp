#include "praxle/skills/catalog.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "praxle/test_support/temp_dir.hpp"

namespace praxle::skills {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

std::string skill_text(const std::string& name) {
    return "---\nname: " + name + "\ndescription: d\n---\nbody\n";
}

class CatalogTest : public ::testing::Test {
  protected:
    void skill(const std::string& relative, const std::string& name) {
        write_file(skills_ / relative / "SKILL.md", skill_text(name));
    }
    SkillCatalog scan() {
        auto catalog = scan_skill_catalog(skills_);
        EXPECT_TRUE(catalog) << catalog.error().display();
        return catalog.value_or(SkillCatalog{});
    }
    std::vector<std::string> pack_names(const SkillCatalog& catalog) {
        std::vector<std::string> names;
        for (const SkillPack& pack : catalog.packs)
            names.push_back(pack.name);
        return names;
    }

    TempDir dir_{"praxle-catalog"};
    fs::path skills_ = dir_ / "data/skills";
};

TEST_F(CatalogTest, MissingFolderIsCreatedAndEmpty) {
    SkillCatalog catalog = scan();
    EXPECT_TRUE(fs::is_directory(skills_));
    EXPECT_EQ(catalog, (SkillCatalog{skills_.string(), {}, {}}));
}

TEST_F(CatalogTest, WhichFoldersArePacks) {
    skill("a/x", "x");
    skill("B/x", "x");
    skill("with space/x", "x");
    skill(".hidden/x", "x");
    write_file(skills_ / "file", "not a pack");
    fs::create_directories(dir_ / "elsewhere");
    fs::create_directory_symlink(dir_ / "elsewhere", skills_ / "link");
    fs::create_directories(skills_ / "empty");
    SkillCatalog catalog = scan();
    // Byte order: upper case before lower case.
    EXPECT_EQ(pack_names(catalog), (std::vector<std::string>{"B", "a", "empty", "with space"}));
    EXPECT_TRUE(catalog.packs[2].skills.empty());
    EXPECT_EQ(catalog.packs[2].source_url, std::nullopt);
    EXPECT_EQ(catalog.packs[2].path, (skills_ / "empty").string());
}

TEST_F(CatalogTest, WhichFilesAreSkills) {
    skill("p", "top");
    skill("p/a/b/c/d", "depth4");
    skill("p/a/b/c/d/e", "depth5");
    skill("p/node_modules/m", "module");
    skill("p/.dot/h", "hidden");
    write_file(skills_ / "p/lower/skill.md", skill_text("lower"));
    fs::create_directories(skills_ / "p/folder/SKILL.md");
    fs::create_directories(dir_ / "outside/o");
    write_file(dir_ / "outside/o/SKILL.md", skill_text("linked"));
    fs::create_directory_symlink(dir_ / "outside", skills_ / "p/linked");
    fs::create_symlink(dir_ / "outside/o/SKILL.md", skills_ / "p/filelink");
    // A FIFO named SKILL.md would block a reader: it is no skill file.
    fs::create_directories(skills_ / "p/fifo");
    ASSERT_EQ(::mkfifo((skills_ / "p/fifo/SKILL.md").c_str(), 0600), 0);

    std::vector<fs::path> files = find_skill_files(skills_ / "p");
    EXPECT_EQ(files,
              (std::vector<fs::path>{skills_ / "p/SKILL.md", skills_ / "p/a/b/c/d/SKILL.md"}));
    SkillCatalog catalog = scan();
    ASSERT_EQ(catalog.packs.size(), 1u);
    EXPECT_EQ(catalog.packs[0].skills,
              (std::vector<SkillInfo>{{"p/d", "depth4", "d"}, {"p/p", "top", "d"}}));
    EXPECT_TRUE(catalog.problems.empty());
}

TEST_F(CatalogTest, LimitsDuplicatesAndProblems) {
    for (int i = 0; i < 200; ++i)
        skill("full/s" + std::to_string(1000 + i), "s");
    // Failing files do not count toward the limit.
    write_file(skills_ / "full/a-bad/SKILL.md", "\xFF");
    SkillCatalog at_limit = scan();
    EXPECT_EQ(at_limit.packs[0].skills.size(), 200u);
    EXPECT_EQ(at_limit.problems.size(), 1u);
    EXPECT_EQ(at_limit.problems[0],
              (skills_ / "full/a-bad/SKILL.md").string() + ": stream did not contain valid UTF-8");

    skill("full/s9999", "s");
    SkillCatalog over = scan();
    EXPECT_EQ(over.packs[0].skills.size(), 200u);
    ASSERT_EQ(over.problems.size(), 2u);
    EXPECT_EQ(over.problems[1], "full: more than 200 skills; the rest were skipped");
    // Equal names stay in file order.
    EXPECT_EQ(over.packs[0].skills.front().id, "full/s1000");
    EXPECT_EQ(over.packs[0].skills.back().id, "full/s1199");

    skill("dup/one/x", "first");
    skill("dup/two/x", "second");
    SkillCatalog dup = scan();
    ASSERT_EQ(dup.packs[0].name, "dup");
    EXPECT_EQ(dup.packs[0].skills, (std::vector<SkillInfo>{{"dup/x", "first", "d"}}));
    EXPECT_EQ(dup.problems[0],
              (skills_ / "dup/two/x/SKILL.md").string() + ": duplicate skill id dup/x");
}

TEST_F(CatalogTest, OriginUrl) {
    const struct {
        std::string config;
        std::optional<std::string> url;
    } cases[] = {
        {"[core]\n\tbare = false\n[remote \"origin\"]\n\turl = https://h/r.git \n",
         "https://h/r.git"},
        {"[remote \"origin\"]\r\n\turl=https://h/crlf\r\n", "https://h/crlf"},
        {"[remote \"upstream\"]\n\turl = https://h/other\n", std::nullopt},
        {"[remote  \"origin\"]\n\turl = https://h/spaced\n", std::nullopt},
        {"[Remote \"origin\"]\n\turl = https://h/case\n", std::nullopt},
        {"[remote \"origin\"]\n\turlx = no\n\tfetch = +refs\n\turl = https://h/second\n",
         "https://h/second"},
    };
    for (const auto& c : cases) {
        write_file(skills_ / "p/.git/config", c.config);
        EXPECT_EQ(read_origin_url(skills_ / "p"), c.url) << c.config;
    }
}

TEST(PackNameTest, Rule) {
    for (std::string_view name : {"a", "A-b_c.1", "superpowers"})
        EXPECT_TRUE(check_pack_name(name)) << name;
    const struct {
        std::string_view name;
        std::string message;
    } refused[] = {
        {"", "invalid name \"\""},           {".", "invalid name \".\""},
        {"..", "invalid name \"..\""},       {".git", "invalid name \".git\""},
        {"a b", "invalid name \"a b\""},     {"a/b", "invalid name \"a/b\""},
        {"a%20b", "invalid name \"a%20b\""}, {"e\xCC\x81", "invalid name \"e\\u{301}\""},
    };
    for (const auto& c : refused) {
        auto result = check_pack_name(c.name);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), SkillError::invalid(c.message));
    }
}

}  // namespace
}  // namespace praxle::skills
