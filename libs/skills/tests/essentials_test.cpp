#include "praxle/skills/essentials.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "praxle/skills/catalog.hpp"
#include "praxle/skills/skill_file.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::skills {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

class EssentialsTest : public ::testing::Test {
  protected:
    bool current() {
        auto answer = essentials_are_current(skills_);
        EXPECT_TRUE(answer) << answer.error().display();
        return answer.value_or(false);
    }
    void install() {
        auto written = write_essentials_pack(skills_);
        ASSERT_TRUE(written) << written.error().display();
    }

    TempDir dir_{"praxle-essentials"};
    fs::path skills_ = dir_ / "skills";
    fs::path pack_ = skills_ / "praxle-essentials";
};

TEST_F(EssentialsTest, InstallAndCompare) {
    EXPECT_FALSE(current());
    install();
    EXPECT_TRUE(current());
    auto catalog = scan_skill_catalog(skills_);
    ASSERT_TRUE(catalog);
    ASSERT_EQ(catalog->packs.size(), 1u);
    std::vector<std::string> names;
    for (const SkillInfo& skill : catalog->packs[0].skills)
        names.push_back(skill.id);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "praxle-essentials/codebase-onboarding",
                         "praxle-essentials/commits-and-prs",
                         "praxle-essentials/dependency-upgrades",
                         "praxle-essentials/safe-refactoring",
                         "praxle-essentials/security-review",
                     }));
    EXPECT_TRUE(catalog->problems.empty());
    EXPECT_EQ(catalog->packs[0].skills[3].description,
              "Use when changing how code is structured without changing what it does - renaming, "
              "extracting, moving, splitting or simplifying - so behaviour stays the same and "
              "every step can be checked.");

    // An empty folder changes nothing; an empty file does.
    fs::create_directories(pack_ / "extra/deeper");
    EXPECT_TRUE(current());
    write_file(pack_ / "extra/deeper/empty", "");
    EXPECT_FALSE(current());
    install();
    EXPECT_TRUE(current());
    EXPECT_FALSE(fs::exists(pack_ / "extra"));

    // One changed byte, or CRLF line ends.
    const fs::path readme = pack_ / "README.md";
    std::string text = read_file(readme);
    std::string changed = text;
    changed[2] = 'p';
    write_file(readme, changed);
    EXPECT_FALSE(current());
    std::string crlf;
    for (char c : text)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    write_file(readme, crlf);
    EXPECT_FALSE(current());
    install();
    EXPECT_EQ(read_file(readme), text);
    EXPECT_TRUE(current());
}

TEST_F(EssentialsTest, WhatStandsAtThePackPath) {
    // A staging folder left behind goes first.
    write_file(skills_ / ".praxle-essentials.partial/stale", "x");
    // A plain file is refused and left as it is.
    write_file(pack_, "file");
    EXPECT_FALSE(current());
    auto refused = write_essentials_pack(skills_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), pack_.string() + ": Not a directory (os error 20)");
    EXPECT_EQ(read_file(pack_), "file");
    EXPECT_FALSE(fs::exists(skills_ / ".praxle-essentials.partial/stale"));
    fs::remove(pack_);

    // A link there goes as a link; what it points to stays.
    write_file(dir_ / "target/keep", "kept");
    fs::create_directory_symlink(dir_ / "target", pack_);
    install();
    EXPECT_EQ(read_file(dir_ / "target/keep"), "kept");
    EXPECT_FALSE(fs::is_symlink(pack_));
    EXPECT_TRUE(current());

    // A link inside the pack is an entry of its own and is not followed.
    fs::create_directory_symlink(dir_ / "target", pack_ / "loop");
    std::vector<fs::path> files;
    ASSERT_TRUE(collect_files(pack_, pack_, files));
    EXPECT_EQ(files.size(), 7u);
    EXPECT_FALSE(current());
}

TEST(EssentialsFilesTest, HeadersAreTheSkillsOwn) {
    for (const EssentialsFile& file : ESSENTIALS_FILES) {
        EXPECT_TRUE(file.content.ends_with('\n')) << file.path;
        if (file.path == "README.md")
            continue;
        FrontMatter front = split_front_matter(file.content);
        const std::string folder(file.path.substr(0, file.path.find('/')));
        EXPECT_EQ(front.keys.at("name"), folder);
        EXPECT_TRUE(front.keys.at("description").starts_with("Use when ")) << file.path;
        EXPECT_TRUE(front.body.starts_with("\n# ")) << file.path;
    }
}

}  // namespace
}  // namespace praxle::skills
