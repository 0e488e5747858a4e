#include "praxle/git/secret_attributes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "git_test_fixture.hpp"
#include "praxle/base/ids.hpp"
#include "praxle/git/run.hpp"

namespace praxle::git {
namespace {

namespace fs = std::filesystem;
using test_support::git_in;
using test_support::read_file;
using test_support::write_file;

TEST(SecretAttributes, CaseBlindPatterns) {
    struct Case {
        std::string_view pattern, blind;
    } cases[] = {
        {".env.*", ".[eE][nN][vV].*"},
        {"**/.ssh/**", "**/.[sS][sS][hH]/**"},
        {"ID_rsa*", "[iI][dD]_[rR][sS][aA]*"},
        {"é1[", "é1["},
    };
    for (const Case& c : cases)
        EXPECT_EQ(case_blind(c.pattern), c.blind);
}

TEST(SecretAttributes, TextStartsWithTheUsersOwnAndMarksEveryPattern) {
    EXPECT_EQ(kSecretAttributesHeader.size(), 73u);
    std::string bare = secret_attributes_text(std::nullopt);
    EXPECT_TRUE(bare.starts_with(kSecretAttributesHeader));
    // The header, the secret patterns, the templates, then every secret pattern as a folder
    // (those that already name what lies below a folder as they are).
    EXPECT_EQ(std::count(bare.begin(), bare.end(), '\n'), 1 + 41 + 9 + 41);
    EXPECT_NE(bare.find("\n.[eE][nN][vV] -diff\n"), std::string::npos);
    EXPECT_NE(
        bare.find(
            ".[eE][nN][vV]_[tT][eE][mM][pP][lL][aA][tT][eE] !diff\n**/.[eE][nN][vV]/** -diff\n"),
        std::string::npos);
    EXPECT_TRUE(bare.ends_with("\n**/.[kK][uU][bB][eE]/[cC][oO][nN][fF][iI][gG]/** -diff\n"));
    // Every template line comes after every secret file line.
    EXPECT_LT(bare.find("\n.[eE][nN][vV] -diff\n"), bare.find(" !diff\n"));

    EXPECT_EQ(secret_attributes_text(std::string("*.txt text")), "*.txt text\n" + bare);
    EXPECT_EQ(secret_attributes_text(std::string("*.txt text\n")), "*.txt text\n" + bare);
    EXPECT_EQ(secret_attributes_text(std::string()), bare);
}

TEST(SecretAttributes, NamesComeFromSipHashOfTheText) {
    // SipHash-1-3, keys zero, over the bytes and one 0xFF.
    EXPECT_EQ(text_hash(""), 3476900567878811119ULL);
    EXPECT_EQ(text_hash("abc"), 17224545590736200989ULL);
    EXPECT_EQ(text_hash("12345678abcdefgh123"), 8855227748904389444ULL);
    EXPECT_EQ(secret_attributes_name("abc"), "attributes-ef09e0f4895a251d");
    EXPECT_EQ(secret_attributes_name(""), "attributes-30406ea523c53def");
}

class SecretAttributesFileTest : public testing::GitTest {
  protected:
    // A user attributes file whose text no other test has.
    fs::path user_file(const std::string& extra = "") {
        fs::path file = dir / "user-attributes";
        write_file(file, "# " + new_uuid_v4() + "\n" + extra);
        return file;
    }
};

TEST_F(SecretAttributesFileTest, GitTreatsEveryFileBelowAProtectedFolderAsSecret) {
    fs::path repo = dir / "repo";
    test_support::make_repository(repo);
    auto attributes = write_secret_attributes(std::nullopt);
    ASSERT_TRUE(attributes);
    // Asked through the runner, which hands git the generated file.
    std::string paths =
        ".env\nconfig/.env/db.yml\ndeploy/id_rsa.d/key.txt\nx/.kube/config/ctx\nsrc/app.py\n"
        "config/app.env.example\nconfig/.ENV/nested/db.example\n";
    auto answer = run_git(repo, {.args = {"check-attr", "--stdin", "diff"}, .input = paths});
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->stdout,
              ".env: diff: unset\n"
              "config/.env/db.yml: diff: unset\n"
              "deploy/id_rsa.d/key.txt: diff: unset\n"
              "x/.kube/config/ctx: diff: unset\n"
              "src/app.py: diff: unspecified\n"
              "config/app.env.example: diff: unspecified\n"
              "config/.ENV/nested/db.example: diff: unset\n");
}

TEST_F(SecretAttributesFileTest, WithoutAFolderTheFilesGoToAPrivateTemporaryFolder) {
    fs::path user = user_file();
    std::string text = secret_attributes_text(read_file(user));
    std::optional<fs::path> path = write_secret_attributes(user);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->filename(), secret_attributes_name(text));
    EXPECT_EQ(read_file(*path), text);
    std::string folder = path->parent_path().filename().string();
    EXPECT_TRUE(folder.starts_with("praxle-git-" + std::to_string(::getpid()) + "-")) << folder;
    EXPECT_EQ(test_support::mode_of(path->parent_path()) & 0777, 0700u);

    // The same text again: the path is trusted without reading or writing the file.
    write_file(*path, "tampered");
    EXPECT_EQ(write_secret_attributes(user), path);
    EXPECT_EQ(read_file(*path), "tampered");
    // One folder per process.
    std::optional<fs::path> other = write_secret_attributes(user_file());
    ASSERT_TRUE(other);
    EXPECT_EQ(other->parent_path(), path->parent_path());
}

TEST_F(SecretAttributesFileTest, AFileOnDiskIsRewrittenOnlyWhenItsTextDiffers) {
    fs::path folder = write_secret_attributes(std::nullopt)->parent_path();

    fs::path same_user = user_file();
    std::string same_text = secret_attributes_text(read_file(same_user));
    fs::path same = folder / secret_attributes_name(same_text);
    write_file(same, same_text);
    struct stat before {};
    ASSERT_EQ(::stat(same.c_str(), &before), 0);
    EXPECT_EQ(write_secret_attributes(same_user), same);
    struct stat after {};
    ASSERT_EQ(::stat(same.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);

    fs::path stale_user = user_file();
    std::string stale_text = secret_attributes_text(read_file(stale_user));
    fs::path stale = folder / secret_attributes_name(stale_text);
    write_file(stale, "stale");
    EXPECT_EQ(write_secret_attributes(stale_user), stale);
    EXPECT_EQ(read_file(stale), stale_text);

    // An unreadable or non-UTF-8 user file contributes nothing.
    write_file(dir / "bad", "\xff\xfe");
    EXPECT_EQ(write_secret_attributes(dir / "bad"), write_secret_attributes(std::nullopt));
    EXPECT_EQ(write_secret_attributes(dir / "missing"), write_secret_attributes(std::nullopt));
}

TEST_F(SecretAttributesFileTest, SecretFilesDiffAsBinaryWhateverTheirCase) {
    fs::path repo = dir / "repo";
    std::map<std::string, std::string> files{
        {".env", "TOKEN=1\n"},
        {"id_rsa", "KEY1\n"},
        {"ID_RSA", "KEY2\n"},
        {"Id_Ed25519.pub", "PUB\n"},
        {"config/.ssh/known", "HOST\n"},
        {".ssh/id_ed25519.sample", "KEY3\n"},
        {".gnupg/x.template", "KEY4\n"},
        {".env.example", "TOKEN=\n"},
        {"secrets.json.sample", "{}\n"},
        {"notes.txt", "plain\n"},
        {"mine.conf", "mine\n"},
    };
    test_support::make_repository(repo, files);
    for (const auto& [path, content] : files)
        write_file(repo / path, content + "NEW\n");
    // The user's own attributes stay in force.
    write_file(dir / "xdg/git/attributes", "mine.conf -diff\n");

    auto diff = run_git(repo, {.args = {"diff"}});
    ASSERT_TRUE(diff) << diff.error().display();
    for (const char* secret : {".env", "id_rsa", "ID_RSA", "Id_Ed25519.pub", "config/.ssh/known",
                               ".ssh/id_ed25519.sample", ".gnupg/x.template", "mine.conf"}) {
        std::string line = fmt::format("Binary files a/{0} and b/{0} differ", secret);
        EXPECT_NE(diff->stdout.find(line), std::string::npos) << secret;
    }
    EXPECT_EQ(diff->stdout.find("TOKEN=1"), std::string::npos);
    EXPECT_EQ(diff->stdout.find("KEY"), std::string::npos);
    for (const char* shown : {".env.example", "secrets.json.sample", "notes.txt"}) {
        EXPECT_NE(diff->stdout.find(fmt::format("+++ b/{}", shown)), std::string::npos) << shown;
    }
}

}  // namespace
}  // namespace praxle::git
