#include "skills/skill_commands.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dispatch/tests/command_fixture.hpp"
#include "praxle/git/run.hpp"
#include "praxle/skills/library_url.hpp"
#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/git_fixtures.hpp"
#include "praxle/test_support/git_https_server.hpp"
#include "praxle/test_support/scoped_env.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::git_in;
using test_support::read_file;
using test_support::write_file;

const std::map<std::string, std::string> kPackFiles{
    {"tidy/SKILL.md", "---\nname: tidy\ndescription: Use when messy.\n---\nTidy up.\n"},
    {"README.md", "pack\n"},
};

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

class SkillCommandsTest : public ::testing::Test {
  protected:
    SkillCommandsTest() {
        for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"})
            env_.unset(name);
        env_.set("GIT_SSL_CAINFO", server_.ca_file().string());
    }

    testing::Answer call(const std::string& name, const json& args = json::object()) {
        return fixture_.call(name, args.dump());
    }
    json ok(const std::string& name, const json& args = json::object()) {
        testing::Answer answer = call(name, args);
        EXPECT_TRUE(answer.ok) << name << " " << args.dump() << ": " << answer.json;
        return json::parse(answer.json, nullptr, false);
    }
    json failure(const std::string& name, const json& args = json::object()) {
        testing::Answer answer = call(name, args);
        EXPECT_FALSE(answer.ok) << name << " " << args.dump() << ": " << answer.json;
        return json::parse(answer.json, nullptr, false);
    }
    static json error(std::string_view code, std::string_view message) {
        return json{{"code", code}, {"message", message}};
    }
    std::vector<std::string> pack_names(const json& catalog) {
        std::vector<std::string> names;
        for (const json& pack : catalog["packs"])
            names.push_back(pack["name"]);
        return names;
    }
    // The skills folder's entries.
    std::vector<std::string> listing() {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(skills_, ignored))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    void commit_in_pack(const std::string& pack) {
        git_in(skills_ / pack, {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit",
                                "-q", "--allow-empty", "-m", "mine"});
    }
    std::string pack_head(const std::string& pack) {
        return trimmed(git_in(skills_ / pack, {"rev-parse", "HEAD"}));
    }
    json check() { return ok("check_skill_updates"); }

    testing::CommandFixture fixture_;
    test_support::TempDir dir_{"praxle-skill-commands"};
    test_support::IsolatedGitConfig config_{dir_.path()};
    test_support::ScopedEnv env_;
    test_support::GitHttpsServer server_{PRAXLE_GIT_HTTPS_SERVE, dir_ / "served"};
    fs::path skills_ = fixture_.state().data_dir / "skills";
};

TEST_F(SkillCommandsTest, ListingInstallingEssentialsAndRemoving) {
    ASSERT_FALSE(fs::exists(skills_));
    testing::Answer empty = call("list_skills");
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.json,
              "{\"root\":" + json(skills_.string()).dump() + ",\"packs\":[],\"problems\":[]}");
    EXPECT_TRUE(fs::is_directory(skills_));

    EXPECT_EQ(ok("essentials_current"), false);
    testing::Answer installed = call("install_essentials");
    ASSERT_TRUE(installed.ok) << installed.json;
    const std::string pack_path = (skills_ / "praxle-essentials").string();
    // Members in order, with the null source_url.
    EXPECT_TRUE(installed.json.starts_with(
        "{\"root\":" + json(skills_.string()).dump() +
        ",\"packs\":[{\"name\":\"praxle-essentials\",\"path\":" + json(pack_path).dump() +
        ",\"source_url\":null,\"skills\":[{\"id\":\"praxle-essentials/"
        "codebase-onboarding\",\"name\":"
        "\"codebase-onboarding\",\"description\":\"Use when starting work"))
        << installed.json;
    EXPECT_TRUE(installed.json.ends_with("]}],\"problems\":[]}"));
    EXPECT_EQ(ok("essentials_current"), true);

    // A pack whose folder holds a link to an outside folder: the link goes, the target stays.
    write_file(dir_ / "outside/keep", "kept");
    write_file(skills_ / "copied/x/SKILL.md", "x");
    fs::create_directory_symlink(dir_ / "outside", skills_ / "copied/link");
    ::chmod((skills_ / "copied/x/SKILL.md").c_str(), 0444);
    json after = ok("remove_skill_pack", {{"name", "copied"}});
    EXPECT_EQ(pack_names(after), (std::vector<std::string>{"praxle-essentials"}));
    EXPECT_EQ(read_file(dir_ / "outside/keep"), "kept");

    json removed = ok("remove_skill_pack", {{"name", "praxle-essentials"}});
    EXPECT_TRUE(removed["packs"].empty());
    EXPECT_EQ(ok("essentials_current"), false);
}

TEST_F(SkillCommandsTest, RemoveRefusals) {
    write_file(skills_ / "file", "plain");
    fs::create_directories(dir_ / "target");
    write_file(dir_ / "target/keep", "kept");
    fs::create_directory_symlink(dir_ / "target", skills_ / "linked");
    fs::create_directories(skills_ / "with space");
    const std::vector<std::string> before = listing();
    const struct {
        std::string name;
        json answer;
    } cases[] = {
        {"..", error("invalid_input", "invalid name \"..\"")},
        {".git", error("invalid_input", "invalid name \".git\"")},
        {"a b", error("invalid_input", "invalid name \"a b\"")},
        {"a/b", error("invalid_input", "invalid name \"a/b\"")},
        {"", error("invalid_input", "invalid name \"\"")},
        {"with space", error("invalid_input", "invalid name \"with space\"")},
        {"unknown", error("not_found", "no skill pack named \"unknown\"")},
        {"file", error("not_found", "no skill pack named \"file\"")},
        {"linked", error("not_found", "no skill pack named \"linked\"")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure("remove_skill_pack", {{"name", c.name}}), c.answer) << c.name;
        EXPECT_EQ(failure("update_skill_pack", {{"name", c.name}}), c.answer) << c.name;
    }
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(read_file(dir_ / "target/keep"), "kept");
    EXPECT_EQ(read_file(skills_ / "file"), "plain");
}

TEST_F(SkillCommandsTest, InstallRefusalsComeBeforeAnyTraffic) {
    server_.add_repository("repo.git", kPackFiles);
    fs::create_directories(skills_ / "taken");
    write_file(skills_ / "plain", "file");
    const std::string base = "https://127.0.0.1:" + std::to_string(server_.port());
    const struct {
        std::string url;
        json answer;
    } cases[] = {
        {"http://127.0.0.1/repo.git", error("invalid_input", "use an https:// Git URL")},
        {"ssh://git@h/repo.git", error("invalid_input", "use an https:// Git URL")},
        {"file:///tmp/repo.git", error("invalid_input", "use an https:// Git URL")},
        {"git@github.com:owner/repo.git",
         error("invalid_input",
               "invalid URL: relative URL without a base; use an https:// Git URL")},
        {"--upload-pack=touch x",
         error("invalid_input",
               "invalid URL: relative URL without a base; use an https:// Git URL")},
        {"https://h:99999/repo.git",
         error("invalid_input", "invalid URL: invalid port number; use an https:// Git URL")},
        {"https://user@h/repo.git", error("invalid_input", "the URL must not contain credentials")},
        {"https://:secret@h/repo.git",
         error("invalid_input", "the URL must not contain credentials")},
        {"https://h", error("invalid_input", "the URL has no repository name")},
        {"https://h//", error("invalid_input", "the URL has no repository name")},
        {"https://h/a%20b.git", error("invalid_input", "invalid name \"a%20b\"")},
        {"https://h/a b", error("invalid_input", "invalid name \"a%20b\"")},
        {"https://h/owner/.git", error("invalid_input", "invalid name \"\"")},
        {base + "/taken.git",
         error("invalid_input", "a skill pack named \"taken\" is already installed")},
        {base + "/plain",
         error("invalid_input", "a skill pack named \"plain\" is already installed")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure("install_skill_pack", {{"url", c.url}}), c.answer) << c.url;
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(listing(), (std::vector<std::string>{"plain", "taken"}));
}

TEST_F(SkillCommandsTest, AddressVariantsInstallUnderTheRepositoryName) {
    server_.add_repository("repo.git", kPackFiles);
    server_.add_repository("Repo.GIT", kPackFiles);
    const std::string port = std::to_string(server_.port());
    server_.route_in_config("https://skills.praxle.invalid/");
    const std::string variants[] = {
        "  https://127.0.0.1:" + port + "/repo.git \n",
        "https://127.0.0.1:" + port + "/repo/",
        "HTTPS://SKILLS.PRAXLE.INVALID/repo.git",
        "https://LOCALHOST:" + port + "/repo.git",
    };
    for (const std::string& url : variants) {
        json catalog = ok("install_skill_pack", {{"url", url}});
        ASSERT_EQ(pack_names(catalog), (std::vector<std::string>{"repo"})) << url;
        const json& pack = catalog["packs"][0];
        EXPECT_EQ(
            pack["skills"],
            json::parse(R"([{"id":"repo/tidy","name":"tidy","description":"Use when messy."}])"));
        // Git was given the normalised address, which the clone keeps as its origin.
        EXPECT_EQ(
            pack["source_url"].get<std::string>().find_first_of(" \nABCDEFGHIJKLMNOPQRSTUVWXYZ"),
            std::string::npos)
            << pack["source_url"];
        EXPECT_EQ(trimmed(git_in(skills_ / "repo", {"rev-parse", "--is-shallow-repository"})),
                  "true");
        ok("remove_skill_pack", {{"name", "repo"}});
    }
    // The ".git" cut is case-sensitive.
    json upper = ok("install_skill_pack", {{"url", "https://127.0.0.1:" + port + "/Repo.GIT"}});
    EXPECT_EQ(pack_names(upper), (std::vector<std::string>{"Repo.GIT"}));

    // A failed clone leaves neither the staging folder nor the pack.
    json missing =
        failure("install_skill_pack", {{"url", "https://127.0.0.1:" + port + "/gone.git"}});
    EXPECT_EQ(missing["code"], "internal");
    EXPECT_TRUE(missing["message"].get<std::string>().starts_with("git failed: ")) << missing;
    EXPECT_EQ(listing(), (std::vector<std::string>{"Repo.GIT"}));
}

TEST_F(SkillCommandsTest, CheckAndUpdate) {
    server_.add_repository("pack.git", kPackFiles);
    server_.add_repository("other.git", kPackFiles);
    server_.add_repository("third.git", kPackFiles);
    for (const char* name : {"pack", "other", "third"})
        ok("install_skill_pack", {{"url", server_.url(std::string(name) + ".git")}});
    ok("install_essentials");
    server_.push_commit("pack.git", {{"tidy/SKILL.md", "---\nname: tidy\n---\nNewer.\n"}});
    server_.push_commit("pack.git", {{"new/SKILL.md", "---\nname: new\n---\nNew.\n"}});
    // One remote that cannot be reached among three.
    git_in(skills_ / "other", {"remote", "set-url", "origin", server_.url("gone.git")});

    testing::Answer checked = call("check_skill_updates");
    ASSERT_TRUE(checked.ok) << checked.json;
    json updates = json::parse(checked.json);
    ASSERT_EQ(updates.size(), 3u) << updates;
    EXPECT_EQ(updates[0]["name"], "other");
    EXPECT_TRUE(updates[0]["behind"].is_null());
    EXPECT_TRUE(updates[0]["error"].get<std::string>().starts_with("git failed: ")) << updates[0];
    EXPECT_EQ(checked.json.substr(checked.json.find("{\"name\":\"pack\"")),
              "{\"name\":\"pack\",\"behind\":2,\"error\":null},{\"name\":\"third\",\"behind\":0,"
              "\"error\":null}]");

    testing::Answer updated = call("update_skill_pack", {{"name", "pack"}});
    ASSERT_TRUE(updated.ok) << updated.json << checked.json;
    EXPECT_TRUE(updated.json.starts_with("{\"catalog\":{\"root\":"));
    EXPECT_TRUE(updated.json.ends_with(",\"pulled\":2}"));
    EXPECT_EQ(pack_head("pack"), server_.head("pack.git"));
    EXPECT_EQ(read_file(skills_ / "pack/tidy/SKILL.md"), "---\nname: tidy\n---\nNewer.\n");
    EXPECT_EQ(check()[1]["behind"], 0);
    EXPECT_EQ(ok("update_skill_pack", {{"name", "pack"}})["pulled"], 0);
}

TEST_F(SkillCommandsTest, UpdateRefusesOwnCommitsAndRecoversRewrites) {
    const std::string own =
        "git failed: this pack has commits of its own, which an update would throw away; nothing "
        "was changed. Remove the pack and install it again to get the latest version";
    for (const char* name : {"full", "own", "forced", "modified", "noupstream", "moved"})
        server_.add_repository(std::string(name) + ".git", kPackFiles);
    // A full clone in the skills folder itself; installs are shallow.
    git_in(dir_.path(), {"clone", "-q", server_.url("full.git"), (skills_ / "full").string()});
    for (const char* name : {"own", "forced", "modified", "noupstream", "moved"})
        ok("install_skill_pack", {{"url", server_.url(std::string(name) + ".git")}});
    for (const char* name : {"full", "own", "forced", "modified", "noupstream", "moved"})
        server_.push_commit(std::string(name) + ".git", {{"more", name}});

    // Full clone with a commit of its own: the merge's own refusal, nothing changed.
    commit_in_pack("full");
    std::string full_head = pack_head("full");
    json full = failure("update_skill_pack", {{"name", "full"}});
    EXPECT_EQ(full["code"], "internal");
    EXPECT_TRUE(full["message"].get<std::string>().starts_with("git failed: ")) << full;
    EXPECT_NE(full["message"], own);
    EXPECT_EQ(pack_head("full"), full_head);

    // Shallow with a commit of its own.
    commit_in_pack("own");
    std::string own_head = pack_head("own");
    EXPECT_EQ(failure("update_skill_pack", {{"name", "own"}}), error("internal", own));
    EXPECT_EQ(pack_head("own"), own_head);

    // Shallow, upstream force-pushed: reset onto it.
    server_.rewrite_history("forced.git",
                            {{"tidy/SKILL.md", "---\nname: tidy\n---\nRewritten.\n"}, {"b", "1"}});
    server_.push_commit("forced.git", {{"c", "2"}});
    json forced = ok("update_skill_pack", {{"name", "forced"}});
    EXPECT_GT(forced["pulled"].get<int>(), 0);
    EXPECT_EQ(pack_head("forced"), server_.head("forced.git"));
    EXPECT_EQ(read_file(skills_ / "forced/tidy/SKILL.md"), "---\nname: tidy\n---\nRewritten.\n");

    // The same with a modified tracked file: the merge's error, no reset, the change kept.
    server_.rewrite_history("modified.git", {{"x", "1"}});
    write_file(skills_ / "modified/README.md", "changed\n");
    std::string modified_head = pack_head("modified");
    json modified = failure("update_skill_pack", {{"name", "modified"}});
    EXPECT_TRUE(modified["message"].get<std::string>().starts_with("git failed: ")) << modified;
    EXPECT_NE(modified["message"], own);
    EXPECT_EQ(pack_head("modified"), modified_head);
    EXPECT_EQ(read_file(skills_ / "modified/README.md"), "changed\n");

    // No upstream: the count's failure.
    git_in(skills_ / "noupstream", {"branch", "-q", "--unset-upstream"});
    json none = failure("update_skill_pack", {{"name", "noupstream"}});
    EXPECT_TRUE(none["message"].get<std::string>().starts_with("git failed: ")) << none;

    // A configuration that moves the work tree elsewhere: the pack folder is still the one updated.
    fs::create_directories(dir_ / "elsewhere");
    git_in(skills_ / "moved", {"config", "core.worktree", (dir_ / "elsewhere").string()});
    json moved = ok("update_skill_pack", {{"name", "moved"}});
    EXPECT_EQ(moved["pulled"], 1);
    EXPECT_EQ(read_file(skills_ / "moved/more"), "moved");
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

TEST_F(SkillCommandsTest, PacksThatAreNoRepositoryOfTheirOwnRunNoGit) {
    server_.add_repository("pack.git", kPackFiles);
    ok("install_skill_pack", {{"url", server_.url("pack.git")}});
    write_file(skills_ / "pack/.git/commondir", "../elsewhere\n");
    const std::size_t served = server_.requests().size();
    // A recording git first on PATH shows that no git runs at all.
    const fs::path log = dir_ / "git-runs.log";
    auto real_git = git::find_git_program();
    ASSERT_TRUE(real_git);
    test_support::write_recording_git(dir_ / "bin", log, *real_git);
    env_.set("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));
    const json shared =
        error("internal",
              "git failed: this pack's .git folder points at another repository, so "
              "it is not updated");
    EXPECT_EQ(failure("update_skill_pack", {{"name", "pack"}}), shared);
    json updates = check();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0],
              (json{{"name", "pack"}, {"behind", nullptr}, {"error", shared["message"]}}));
    EXPECT_EQ(server_.requests().size(), served);
    EXPECT_TRUE(test_support::read_git_records(log).empty());
    // The wrapper does see the runs there are.
    (void)failure("install_skill_pack", {{"url", server_.url("gone.git")}});
    EXPECT_FALSE(test_support::read_git_records(log).empty());

    // A copied folder without .git inside a repository that holds the data folder.
    test_support::make_repository(fixture_.state().data_dir);
    write_file(skills_ / "copied/SKILL.md", "x");
    EXPECT_EQ(failure("update_skill_pack", {{"name", "copied"}}),
              error("internal",
                    "git failed: this pack has no .git folder of its own, so it is not updated"));
}

TEST_F(SkillCommandsTest, GitMissingFromPath) {
    fs::create_directories(dir_ / "empty-bin");
    env_.set("PATH", (dir_ / "empty-bin").string());
    EXPECT_EQ(failure("install_skill_pack", {{"url", server_.url("pack.git")}}),
              error("internal", "git failed: Git is not installed or not on PATH"));
    EXPECT_EQ(listing(), std::vector<std::string>{});
}

TEST(SkillLibraryTest, TestBuildsNameAnInvalidAddress) {
    EXPECT_TRUE(std::string_view(skills::kSkillLibraryUrl).starts_with("https://"));
    EXPECT_TRUE(std::string_view(skills::kSkillLibraryUrl).find(".invalid/") !=
                std::string_view::npos);
}

}  // namespace
}  // namespace praxle::desktop
