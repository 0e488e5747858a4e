// Confined git commands that name Git objects, against real git in a temporary repository whose
// protected files are tracked: what prints or writes out a protected file by an object id, a
// folder of a commit, a set of refs or an encoding is refused; everyday reads keep working and,
// run for real, print no secret.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "confine_fixture.hpp"
#include "praxle/agent/program_runner.hpp"
#include "praxle/git/run.hpp"
#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/git_fixtures.hpp"

namespace praxle::agent::confine_test {
namespace {

using test_support::git_in;
using test_support::IsolatedGitConfig;
using test_support::make_repository;

std::string prints(std::string_view x) {
    return "git " + std::string(x) +
           " can print what protected files hold, which isn't allowed while commands are kept "
           "inside the project folder (Settings → Agent)";
}
std::string not_commit(std::string_view argument, std::string_view type) {
    return std::string(argument) + ": names a Git " + std::string(type) +
           " rather than a commit, and it may hold a protected file, so commands may not use it "
           "while they are kept inside the project folder (Settings → Agent); name files by "
           "revision and path instead, as in HEAD:src/main.c";
}
std::string folder_holds(std::string_view argument, std::string_view path) {
    return std::string(argument) + ": the folder it names holds " + std::string(path) +
           ": may contain secrets, so commands may not use it while they are kept inside the "
           "project folder (Settings → Agent)";
}
std::string unchecked(std::string_view sub, std::string_view detail) {
    return "outside: git " + std::string(sub) +
           ": Praxle could not check which Git objects it names (" + std::string(detail) +
           "), and one may hold a protected file; commands are kept inside the project folder "
           "(Settings → Agent)";
}

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// Two commits of a project whose .env and .kube/config are tracked and changed, a protected file
// only the first commit holds, one only the index holds, and an annotated tag the user made of
// the secret blob.
class GitObjectsTest : public ::testing::Test {
  protected:
    GitObjectsTest() {
        make_repository(root(), {{".env", "TOKEN=first-secret\n"},
                                 {".kube/config", "kube-first-secret\n"},
                                 {"a.txt", "hello\n"},
                                 {"old/.npmrc", "token=old-secret\n"},
                                 {"src/main.c", "int main;\n"}});
        git_in(root(), {"rm", "-q", "old/.npmrc"});
        write_file(root() / ".env", "TOKEN=second-secret\n");
        write_file(root() / ".kube/config", "kube-second-secret\n");
        write_file(root() / "a.txt", "hello again\n");
        git_in(root(), {"commit", "-qam", "two: more"});
        write_file(root() / "staged/.pgpass", "db:staged-secret\n");
        git_in(root(), {"add", "staged"});
        fs::remove_all(root() / "staged");
        env_ = first_line(git_in(root(), {"rev-parse", "HEAD:.env"}));
        old_env_ = first_line(git_in(root(), {"rev-parse", "HEAD~1:.env"}));
        kube_ = first_line(git_in(root(), {"rev-parse", "HEAD:.kube"}));
        old_kube_ = first_line(git_in(root(), {"rev-parse", "HEAD~1:.kube"}));
        text_ = first_line(git_in(root(), {"rev-parse", "HEAD:a.txt"}));
        head_ = first_line(git_in(root(), {"rev-parse", "HEAD"}));
        git_in(root(), {"tag", "-a", "-m", "sealed", "sealed", env_});
    }

    fs::path root() const { return base_.path() / "proj"; }

    // {env}, {old-env}, {kube}, {old-kube}, {text} and {head} become the ids; {env7} the first
    // seven characters of the secret blob's.
    Command expand(const Command& command) const {
        const std::pair<std::string_view, std::string> ids[] = {{"{env}", env_},
                                                                {"{old-env}", old_env_},
                                                                {"{kube}", kube_},
                                                                {"{old-kube}", old_kube_},
                                                                {"{text}", text_},
                                                                {"{head}", head_},
                                                                {"{env7}", env_.substr(0, 7)}};
        Command out;
        for (std::string word : command) {
            for (const auto& [mark, id] : ids) {
                for (auto at = word.find(mark); at != std::string::npos; at = word.find(mark))
                    word.replace(at, mark.size(), id);
            }
            out.push_back(std::move(word));
        }
        return out;
    }

    // The planner's order, confined, with `git` asked about objects (the real git when empty).
    std::string check(const Command& command, const GuardGit& git = {}) const {
        const ArgList args(command.data() + 1, command.size() - 1);
        if (auto refusal = check_command_args(command[0], args, root()))
            return *refusal;
        const auto planned = add_git_diff_guards(command[0], args);
        return verdict_text(check_confined_command(command[0], planned, root(), root(), git));
    }

    TempDir base_{"praxle-git-objects"};
    IsolatedGitConfig config_{base_.path()};
    std::string env_, old_env_, kube_, old_kube_, text_, head_;
};

TEST_F(GitObjectsTest, PlumbingThatPrintsOrPacksObjectsIsRefused) {
    const std::vector<std::pair<Command, std::string>> rows = {
        {{"git", "cat-file", "-p", "{env}"}, prints("cat-file")},
        {{"git", "cat-file", "blob", "{env7}"}, prints("cat-file")},
        {{"git", "cat-file", "--batch-all-objects", "--batch"}, prints("cat-file")},
        {{"git", "cat-file", "-t", "{env}"}, "fine"},
        {{"git", "cat-file", "-s", "{env}"}, "fine"},
        {{"git", "fast-export", "--all"}, prints("fast-export")},
        {{"git", "pack-objects", "--revs", "--all", "--stdout"}, prints("pack-objects")},
        {{"git", "unpack-file", "{env}"}, prints("unpack-file")},
        {{"git", "bundle", "create", "-", "HEAD"}, prints("bundle create")},
        {{"git", "bundle", "list-heads", "x.bundle"}, "fine"},
        {{"git", "merge-tree", "HEAD~1", "HEAD", "HEAD"},
         prints("merge-tree without --write-tree")},
        {{"git", "merge-tree", "--write-tree", "HEAD~1", "HEAD"}, "fine"},
        {{"git", "archive", "--remote=.", "HEAD", "a.txt"}, prints("--remote=.")},
        {{"git", "show", "--indexed-objects"}, prints("--indexed-objects")},
        {{"git", "for-each-ref", "--format=%(*raw)"}, prints("--format=%(*raw)")},
        {{"git", "tag", "-l", "--format", "%(raw)"}, prints("%(raw)")},
        {{"git", "for-each-ref", "--format=%(refname) %(objecttype)"}, "fine"},
        {{"git", "verify-pack", "-v", ".git/objects/pack/x.idx"},
         inside_use(".git/objects/pack/x.idx", kGit)},
    };
    for (const auto& [command, expected] : rows)
        EXPECT_EQ(check(expand(command)), expected) << joined(command);
}

TEST_F(GitObjectsTest, TextAndBinaryDiffsAreRefused) {
    const std::vector<std::pair<Command, std::string>> rows = {
        {{"git", "diff", "--binary", "HEAD~1", "HEAD"}, prints("--binary")},
        {{"git", "diff", "--bi", "HEAD~1", "HEAD", "--", "a.txt"}, prints("--bi")},
        {{"git", "log", "-p", "--binary", "-1"}, prints("--binary")},
        {{"git", "show", "--binary", "HEAD"}, prints("--binary")},
        {{"git", "diff-index", "-p", "--binary", "HEAD~1"}, prints("--binary")},
        {{"git", "diff", "--text", "HEAD~1", "HEAD"}, prints("--text")},
        {{"git", "diff-tree", "-p", "--text", "HEAD"}, prints("--text")},
        {{"git", "log", "-pa", "-1"}, prints("-pa")},
        {{"git", "show", "-a", "HEAD"}, prints("-a")},
        {{"git", "stash", "show", "-p", "-a"}, prints("-a")},
        {{"git", "grep", "-a", "TOKEN", "HEAD", "--", "a.txt"}, prints("-a")},
        {{"git", "grep", "--text", "TOKEN"}, prints("--text")},
        {{"git", "format-patch", "--stdout", "-1"}, prints("format-patch without --no-binary")},
        {{"git", "format-patch", "--no-binary", "--stdout", "-1"}, "fine"},
        // The value of -U, and a pattern after -e, are not the text flag.
        {{"git", "log", "-U3a", "-1"}, "fine"},
        {{"git", "grep", "-ea", "HEAD", "--", "a.txt"}, "fine"},
        {{"git", "log", "-L1,1:.env"}, inside_use("-L1,1:.env", kSecrets)},
        {{"git", "log", "-L", "1,1:.env"}, inside_use("1,1:.env", kSecrets)},
        {{"git", "blame", "HEAD~1", ".env"}, inside_use(".env", kSecrets)},
    };
    for (const auto& [command, expected] : rows)
        EXPECT_EQ(check(expand(command)), expected) << joined(command);
}

TEST_F(GitObjectsTest, ObjectsNamedOtherThanByCommitAndPathAreRefused) {
    const std::vector<std::pair<Command, std::string>> rows = {
        {{"git", "show", "{env}"}, not_commit("{env}", "blob")},
        {{"git", "show", "{env7}"}, not_commit("{env7}", "blob")},
        {{"git", "show", "sealed"}, not_commit("sealed", "blob")},
        {{"git", "diff", "{old-env}", "{env}"}, not_commit("{old-env}", "blob")},
        {{"git", "diff-tree", "-p", "{old-kube}", "{kube}"}, not_commit("{old-kube}", "tree")},
        {{"git", "show", "HEAD^{tree}"}, not_commit("HEAD^{tree}", "tree")},
        {{"git", "show", "{kube}:config"}, not_commit("{kube}:config", "tree")},
        {{"git", "log", "--oneline", "HEAD~1..{env}"}, "fine"},  // log takes commits only
        // A ':' inside the braces of a revision hides where the path begins from the path rules.
        {{"git", "show", "HEAD^{/o}:.env"}, inside_use("HEAD^{/o}:.env", kSecrets)},
        {{"git", "show", "HEAD^{/:}:.env"}, inside_use("HEAD^{/:}:.env", kSecrets)},
        {{"git", "show", "HEAD^{/:}:a.txt"}, "fine"},
        {{"git", "tag", "leak", "{env}"}, not_commit("{env}", "blob")},
        {{"git", "replace", "-f", "{text}", "{env}"}, not_commit("{text}", "blob")},
        {{"git", "update-index", "--add", "--cacheinfo", "100644,{env},leak.txt"},
         not_commit("100644,{env},leak.txt", "blob")},
        {{"git", "notes", "add", "-C", "{env}", "HEAD"}, not_commit("{env}", "blob")},
        // A folder of a commit gives its files shorter paths, no longer protected.
        {{"git", "show", "HEAD:.kube"}, folder_holds("HEAD:.kube", ".kube/config")},
        {{"git", "diff", "HEAD~1:.kube", "HEAD:.kube"},
         folder_holds("HEAD~1:.kube", ".kube/config")},
        {{"git", "restore", "--source=HEAD:.kube", "config"},
         folder_holds("--source=HEAD:.kube", ".kube/config")},
        {{"git", "read-tree", "--prefix=k/", "HEAD:.kube"},
         folder_holds("HEAD:.kube", ".kube/config")},
        // What git grep and git archive read from a revision.
        {{"git", "grep", "-e", "TOKEN", "{head}"}, reads(".", "git", ".env", kSecrets)},
        {{"git", "grep", "-e", "token", "HEAD~1", "--", "old"},
         reads("HEAD~1", "git", "old/.npmrc", kSecrets)},
        {{"git", "archive", "HEAD~1", "old"}, reads("HEAD~1", "git", "old/.npmrc", kSecrets)},
        {{"git", "grep", "-e", "token", "HEAD", "--", "old"}, "fine"},
        {{"git", "grep", "--cached", "-e", "db", "--", "staged"},
         reads("--cached", "git", "staged/.pgpass", kSecrets)},
        {{"git", "grep", "--ca", "db", "--", "staged/"},
         reads("--cached", "git", "staged/.pgpass", kSecrets)},
        {{"git", "grep", "--cached", "-e", "hello", "--", "src", "a.txt"}, "fine"},
        {{"git", "grep", "-e", "TOKEN", "{env}", "--", "src"}, not_commit("{env}", "blob")},
        {{"git", "archive", "HEAD:.kube"}, reads(".", "git", ".env", kSecrets)},
        {{"git", "show", "--tags"}, prints("show --tags")},
        {{"git", "show", "--glob=refs/tags/*"}, prints("show --glob=refs/tags/*")},
        {{"git", "log", "--all", "-p"}, "fine"},
    };
    for (const auto& [command, expected] : rows)
        EXPECT_EQ(check(expand(command)), expand({expected})[0]) << joined(command);
}

// Everyday reads pass, and run for real they print no secret: the secret-attributes file keeps
// protected files out of the diffs.
TEST_F(GitObjectsTest, EverydayReadsPassAndPrintNoSecret) {
    const std::vector<Command> rows = {
        {"git", "show", "HEAD"},
        {"git", "show", "{head}"},
        {"git", "show", "HEAD~1", "--stat"},
        {"git", "diff", "HEAD~1", "HEAD"},
        {"git", "diff", "HEAD~1"},
        {"git", "log", "-p"},
        {"git", "log", "--oneline", "{head}"},
        {"git", "show", "HEAD:a.txt"},
        {"git", "show", "HEAD:"},
        {"git", "show", "HEAD:src"},
        {"git", "diff", "HEAD~1:a.txt", "HEAD:a.txt"},
        {"git", "ls-tree", "-r", "HEAD"},
        {"git", "grep", "-e", "hello", "HEAD", "--", "a.txt", "src"},
        {"git", "archive", "--format=tar", "HEAD", "src"},
        {"git", "cat-file", "-t", "{env}"},
    };
    const StopFlag stop = new_stop_flag();
    for (const Command& row : rows) {
        const Command command = expand(row);
        ASSERT_EQ(check(command), "fine") << joined(row);
        const auto planned =
            add_git_diff_guards(command[0], Command(command.begin() + 1, command.end()));
        const auto run = run_program(command[0], planned, root(), std::chrono::seconds(30), stop);
        ASSERT_TRUE(run.has_value()) << joined(row);
        EXPECT_EQ(run->exit_code.value_or(-1), 0) << joined(row) << run->stderr;
        EXPECT_EQ(run->stdout.find("secret"), std::string::npos) << joined(row) << run->stdout;
    }
}

TEST_F(GitObjectsTest, RulesHoldOnlyWhileConfined) {
    for (const Command& row : std::vector<Command>{{"git", "cat-file", "-p", "{env}"},
                                                   {"git", "show", "{env}"},
                                                   {"git", "diff", "--binary"}}) {
        const Command command = expand(row);
        EXPECT_EQ(check_command_args(command[0], ArgList(command).subspan(1), root()), std::nullopt)
            << joined(row);
    }
}

// What git cannot answer asks the user; no repository names no objects.
TEST_F(GitObjectsTest, AGitThatCannotAnswerAsks) {
    const auto answering = [](GuardGitAnswer answer) {
        return GuardGit([answer](const fs::path&, const std::vector<std::string>&,
                                 const std::string&) { return answer; });
    };
    using Kind = GuardGitAnswer::Kind;
    const Command show = {"git", "show", "HEAD"};
    EXPECT_EQ(check(show, answering({Kind::Failed, "git timed out"})),
              unchecked("show", "git timed out"));
    EXPECT_EQ(check(show, answering({Kind::Output, "commit 12ab\nblob 34cd\n"})),
              unchecked("show", "git cat-file gave an answer Praxle could not read"));
    EXPECT_EQ(check(show, answering({Kind::Output, "no answer at all\n"})),
              unchecked("show", "git cat-file gave an answer Praxle could not read"));
    EXPECT_EQ(check(show, answering({Kind::Output, "HEAD^{} ambiguous\n"})),
              "HEAD: Git reads it as more than one object, and one may hold a protected file, so "
              "commands may not use it while they are kept inside the project folder (Settings → "
              "Agent); give more of the object id");
    EXPECT_EQ(check(show, answering({Kind::NotRepository, {}})), "fine");
    EXPECT_EQ(check({"git", "show", "HEAD"}, answering({Kind::Output, "blob 34cd\n"})),
              not_commit("HEAD", "blob"));

    // A folder whose listing fails asks too; the first question is answered for real.
    int runs = 0;
    const GuardGit listing_fails = [&runs](const fs::path& folder,
                                           const std::vector<std::string>& args,
                                           const std::string& input) -> GuardGitAnswer {
        if (runs++ > 0)
            return {GuardGitAnswer::Kind::Failed, "ls-tree failed"};
        auto output = git::run_git(folder, {.args = args, .input = input});
        return {GuardGitAnswer::Kind::Output, output ? output->stdout : ""};
    };
    EXPECT_EQ(check({"git", "show", "HEAD:src"}, listing_fails),
              unchecked("show", "ls-tree failed"));

    // find -execdir runs git in every folder it reaches, which no single question answers.
    EXPECT_EQ(check({"find", "src", "-execdir", "git", "show", "{}", ";"}),
              unchecked("show", "find runs it in every folder it reaches"));
}

}  // namespace
}  // namespace praxle::agent::confine_test
