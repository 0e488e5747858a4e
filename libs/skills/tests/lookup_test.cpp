#include "praxle/skills/lookup.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "praxle/test_support/temp_dir.hpp"

namespace praxle::skills {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

constexpr std::string_view kLibrary = "https://github.com/Example/superpowers.git";

class LookupTest : public ::testing::Test {
  protected:
    void skill(const std::string& relative, const std::string& name, const std::string& body) {
        write_file(skills_ / relative / "SKILL.md", "---\nname: " + name + "\n---\n" + body);
    }
    void origin(const std::string& pack, const std::string& url) {
        write_file(skills_ / pack / ".git/config", "[remote \"origin\"]\n\turl = " + url + "\n");
    }
    std::optional<std::string> loaded(std::string_view reference) {
        auto skill = load_skill(skills_, reference);
        if (!skill)
            return std::nullopt;
        return skill->id;
    }

    TempDir dir_{"praxle-lookup"};
    fs::path skills_ = dir_ / "skills";
};

TEST_F(LookupTest, FindById) {
    skill("tools", "top", "T");
    skill("tools/a/tidy", "Tidy", "B");
    auto top = find_skill_by_id(skills_, "tools/tools");
    ASSERT_TRUE(top);
    EXPECT_EQ(top->body, "T");
    EXPECT_EQ(find_skill_by_id(skills_, "tools/tidy")->name, "Tidy");
    EXPECT_EQ(find_skill_by_id(skills_, "notools").error(), SkillError::no_such_skill("notools"));
    EXPECT_EQ(find_skill_by_id(skills_, "tools/none").error().display(),
              "no skill with id \"tools/none\"");
    EXPECT_EQ(find_skill_by_id(skills_, ".hidden/x").error().display(), "invalid name \".hidden\"");
    EXPECT_EQ(find_skill_by_id(skills_, "a b/x").error().display(), "invalid name \"a b\"");
}

TEST(KnownPackRankTest, Table) {
    const struct {
        std::string name;
        std::optional<std::string> source_url;
        int rank;
    } cases[] = {
        {"superpowers", std::nullopt, 0},
        {"superpowers", "https://github.com/Example/superpowers.git", 0},
        {"superpowers", "HTTPS://GITHUB.COM/example/SUPERPOWERS/", 0},
        {"superpowers", "https://github.com/Example/superpowers.git.git//", 0},
        {"superpowers", "https://github.com/other/superpowers.git", 2},
        {"Superpowers", std::nullopt, 2},
        {"praxle-essentials", std::nullopt, 1},
        {"praxle-essentials", "https://h/praxle-essentials", 2},
        {"tools", std::nullopt, 2},
    };
    for (const auto& c : cases) {
        SkillPack pack{c.name, "", c.source_url, {}};
        EXPECT_EQ(known_pack_rank(pack, kLibrary), c.rank)
            << c.name << " " << c.source_url.value_or("-");
    }
    // Without a library address only a superpowers pack without source_url ranks first.
    EXPECT_EQ(known_pack_rank(SkillPack{"superpowers", "", std::nullopt, {}}, ""), 0);
    EXPECT_EQ(known_pack_rank(SkillPack{"superpowers", "", std::string(kLibrary), {}}, ""), 2);
}

TEST_F(LookupTest, LoadByIdThenByRankedName) {
    skill("aaa/b", "brainstorming", "aaa's");
    skill("superpowers/b", "brainstorming", "library's");
    skill("praxle-essentials/b", "brainstorming", "essentials'");
    skill("zzz/tidy", "aaa/b", "named like an id");
    skill("zzz/two/y", "twice", "second");
    skill("zzz/one/x", "twice", "first");
    // Rank 0 beats every other pack, then rank 1.
    EXPECT_EQ(loaded("brainstorming"), "superpowers/b");
    fs::remove_all(skills_ / "superpowers");
    EXPECT_EQ(loaded("brainstorming"), "praxle-essentials/b");
    // Cloned from elsewhere, both are ordinary packs: the name that sorts first wins.
    origin("praxle-essentials", "https://h/praxle-essentials.git");
    EXPECT_EQ(loaded("brainstorming"), "aaa/b");
    // An id wins over a name; within a pack the smaller id wins; names are case-sensitive.
    EXPECT_EQ(loaded("aaa/b"), "aaa/b");
    EXPECT_EQ(loaded("twice"), "zzz/x");
    EXPECT_EQ(loaded("Brainstorming"), std::nullopt);
    EXPECT_EQ(loaded("nothing"), std::nullopt);
    auto body = load_skill(skills_, "zzz/tidy");
    ASSERT_TRUE(body);
    EXPECT_EQ(body->body, "named like an id");
}

}  // namespace
}  // namespace praxle::skills
