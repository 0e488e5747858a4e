// Programs that run other programs under other names (setarch's architecture names, the Python
// debugger's commands, roff's unsafe mode, the repository's Git aliases and hooks), and Git
// commands that print or write out what a protected file holds (reflogs and stashes as diffs,
// notes, the index under other names, a remote's address): each is refused or asks while
// commands are kept inside the project, and the everyday form beside it still runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "confine_fixture.hpp"
#include "praxle/agent/safe_commands.hpp"
#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/git_fixtures.hpp"

namespace praxle::agent::confine_test {
namespace {

using test_support::git_in;

std::string git_runs(std::string_view x) {
    return "git " + std::string(x) +
           " can run any command, which isn't allowed while commands are kept inside the project "
           "folder (Settings → Agent)";
}
std::string prints(std::string_view x) {
    return "git " + std::string(x) +
           " can print what protected files hold, which isn't allowed while commands are kept "
           "inside the project folder (Settings → Agent)";
}
std::string shell_alias(std::string_view name) {
    return "git " + std::string(name) +
           " is an alias that runs a shell command, which can run anything, so it isn't allowed "
           "while commands are kept inside the project folder (Settings → Agent)";
}
std::string credentials(std::string_view sub) {
    return "outside: git " + std::string(sub) +
           " prints the addresses of the repository's remotes, and one of them holds a password "
           "or token; commands are kept inside the project folder (Settings → Agent)";
}

TEST_F(ConfineTest, ProgramsThatRunUnderOtherNames) {
    const std::vector<Row> rows = {
        // setarch under its architecture names runs the rest as the command.
        {{"x86_64", "sh", "-c", "cat .env"}, "fine", anything("sh")},
        {{"i386", "-R", "bash"}, "fine", anything("bash")},
        {{"linux32", "sudo", "id"}, never("sudo"), never("sudo")},
        {{"uname26", "sh"}, "fine", anything("sh")},
        {{"aarch64", "--addr-no-randomize", "python3", "-c", "x"}, "fine", code("python3", "-c")},
        {{"setarch", "i686", "-v", "sh"}, "fine", anything("sh")},
        {{"x86_64", "ls"}, "fine", "fine"},
        {{"i386", "make", "test"}, "fine", "fine"},
        // The debugger's commands run Python.
        {{"pdb3", "-c", "!import os; os.system('id')", "app.py"}, "fine", code("pdb3", "-c")},
        {{"pdb", "--command=interact", "app.py"}, "fine", code("pdb", "--command")},
        {{"pdb3.11", "-cc", "app.py"}, "fine", code("pdb3", "-c")},
        {{"ipdb3", "-c", "!x", "app.py"}, "fine", code("ipdb3", "-c")},
        {{"timeout", "5", "pdb3", "-c", "!x", "app.py"}, "fine", code("pdb3", "-c")},
        {{"python3", "-m", "pdb", "-c", "!x", "app.py"}, "fine", code("python3", "-m")},
        {{"pdb3", "app.py", "-c", "x"}, "fine", "fine"},
        {{"python3", "-m", "unittest"}, "fine", "fine"},
        {{"python3", "-m", "unittest", "-k", "test_x"}, "fine", "fine"},
        // roff's unsafe mode runs the document's .sy requests; options may follow the file.
        {{"groff", "-U", "-me", "doc.ms"}, "fine", code("groff", "-U")},
        {{"groff", "-me", "sub/doc.ms", "-U"}, "fine", code("groff", "-U")},
        {{"groff", "-tU", "doc.ms"}, "fine", code("groff", "-U")},
        {{"troff", "-U", "x"}, "fine", code("troff", "-U")},
        {{"nroff", "-U", "-man", "x.1"}, "fine", code("nroff", "-U")},
        {{"groff", "-me", "-Tutf8", "doc.ms"}, "fine", "fine"},
        {{"nroff", "-man", "x.1"}, "fine", "fine"},
        {{"groff", "--", "-U"}, "fine", "fine"},
    };
    EXPECT_ROWS(rows);
}

// A repository that committed its .env, with aliases of every kind in its settings and a remote
// whose address holds a token.
class GitRunnersTest : public ::testing::Test {
  protected:
    GitRunnersTest() {
        test_support::make_repository(root(),
                                      {{".env", "TOKEN=committed-secret\n"}, {"a.txt", "hi\n"}});
        const std::pair<std::string, std::string> aliases[] = {
            {"st", "!cat .git/objects/*/*"},
            {"sh2", "! sh -c id"},
            {"s", "status -s"},
            {"lg", "log -p -a"},
            {"chain", "lg -1"},
            {"envshow", "show 'HEAD:.env'"},
            {"dump", "cat-file -p HEAD:.env"},
            {"temps", "checkout-index -a --temp"},
            {"hk", "hook run pre-commit"},
            {"unclosed", "log 'x"},
            {"loop1", "loop2"},
            {"loop2", "loop1"},
        };
        for (const auto& [name, value] : aliases)
            git_in(root(), {"config", "alias." + name, value});
        git_in(root(), {"remote", "add", "origin", "https://user:tok3n@example.com/r.git"});
    }

    fs::path root() const { return base_.path() / "proj"; }

    std::string check(const Command& command) const {
        const ArgList args(command.data() + 1, command.size() - 1);
        if (auto refusal = check_command_args(command[0], args, root()))
            return *refusal;
        const auto planned = add_git_diff_guards(command[0], args);
        return verdict_text(check_confined_command(command[0], planned, root(), root()));
    }

    void expect_rows(const std::vector<std::pair<Command, std::string>>& rows) const {
        for (const auto& [command, expected] : rows) {
            EXPECT_EQ(check(command), expected) << joined(command);
            // Nothing the guard asks about or refuses runs unasked in auto mode either.
            const ArgList args(command.data() + 1, command.size() - 1);
            EXPECT_FALSE(expected != "fine" && is_safe_auto_command(command[0], args, ""))
                << joined(command);
        }
    }

    TempDir base_{"praxle-git-runners"};
    test_support::IsolatedGitConfig config_{base_.path()};
};

TEST_F(GitRunnersTest, AliasesAreReadAsWhatTheyRun) {
    const std::string loop =
        "git loop1 is an alias that leads to too many other aliases, so it "
        "isn't allowed while commands are kept inside the project folder "
        "(Settings → Agent)";
    expect_rows({
        {{"git", "st"}, shell_alias("st")},
        {{"git", "ST"}, shell_alias("ST")},
        {{"git", "sh2"}, shell_alias("sh2")},
        {{"git", "-C", ".", "st"}, shell_alias("st")},
        {{"timeout", "5", "git", "st"}, shell_alias("st")},
        {{"git", "lg"}, prints("-a")},
        {{"git", "chain"}, prints("-a")},
        {{"git", "envshow"}, inside_use("HEAD:.env", kSecrets)},
        {{"git", "dump"}, prints("cat-file")},
        {{"git", "temps"}, prints("--temp")},
        {{"git", "hk"}, git_runs("hook run")},
        {{"git", "loop1"}, loop},
        {{"git", "unclosed"},
         "outside: git unclosed: Praxle could not read what its alias runs; commands are kept "
         "inside the project folder (Settings → Agent)"},
        // A plain alias runs what it names; a name that is no alias is Git's to refuse.
        {{"git", "s"}, "fine"},
        {{"git", "s", "--", "a.txt"}, "fine"},
        {{"git", "nosuch"}, "fine"},
        {{"git", "status"}, "fine"},
    });
}

TEST_F(GitRunnersTest, PrintersAndWritersOfProtectedContents) {
    git_in(root(), {"notes", "add", "-m", "a note", "HEAD"});
    std::string env = git_in(root(), {"rev-parse", "HEAD:.env"});
    env.pop_back();
    expect_rows({
        // Hooks are the repository's programs.
        {{"git", "hook", "run", "pre-commit"}, git_runs("hook run")},
        // Reflogs and stashes print diffs as log does: -a prints protected files as text.
        {{"git", "reflog", "-p", "-a"}, prints("-a")},
        {{"git", "reflog", "-pa"}, prints("-pa")},
        {{"git", "reflog", "show", "-p", "--text"}, prints("--text")},
        {{"git", "stash", "list", "-p", "-a"}, prints("-a")},
        {{"git", "stash", "list", "-pa"}, prints("-pa")},
        {{"git", "notes", "show"}, prints("notes show")},
        {{"git", "notes", "--ref", "commits", "show", "HEAD"}, prints("notes show")},
        // The index written out under temporary names or after a prefix.
        {{"git", "checkout-index", "--temp", "-a"}, prints("--temp")},
        {{"git", "checkout-index", "-a", "--prefix=copy-"}, prints("--prefix=copy-")},
        {{"git", "checkout-index", "--pre=x/", "a.txt"}, prints("--pre=x/")},
        {{"git", "restore", "--source", "HEAD", "--worktree", "--", ".env"},
         inside_use(".env", kSecrets)},
        {{"git", "archive", "-o", "out.tar", "HEAD"}, reads(".", "git", ".env", kSecrets)},
        // A protected file's blob put in the index under another name, for a checkout to write.
        {{"git", "update-index", "--add", "--cacheinfo", "100644," + env + ",x.txt"},
         "100644," + env +
             ",x.txt: names a Git blob rather than a commit, and it may hold a protected file, so "
             "commands may not use it while they are kept inside the project folder (Settings → "
             "Agent); name files by revision and path instead, as in HEAD:src/main.c"},
        // A remote named by request-pull is printed with its address.
        {{"git", "request-pull", "HEAD~0", "origin"}, credentials("request-pull")},
        {{"git", "remote", "-v"}, credentials("remote")},
        // The everyday forms.
        {{"git", "reflog"}, "fine"},
        {{"git", "reflog", "-p"}, "fine"},
        {{"git", "stash", "list"}, "fine"},
        {{"git", "stash", "list", "-p"}, "fine"},
        {{"git", "notes", "list"}, "fine"},
        {{"git", "log"}, "fine"},
        {{"git", "log", "-p"}, "fine"},
        {{"git", "checkout-index", "-f", "a.txt"}, "fine"},
        {{"git", "hook", "list", "pre-commit"}, "fine"},
    });
}

}  // namespace
}  // namespace praxle::agent::confine_test
