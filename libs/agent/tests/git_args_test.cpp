// The Git argument rules: what check_git_args refuses, the read-only configuration query, and
// the git row of the argument walk (the rules, then protected paths, then git grep's reads).

#include "praxle/agent/git_args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "confine_fixture.hpp"
#include "praxle/agent/safe_commands.hpp"

namespace praxle::agent {
namespace {

using namespace confine_test;
using Words = std::vector<std::string>;
using test_support::write_file;

std::string git_any(std::string_view x) {
    return "git " + std::string(x) +
           " can run any command, which isn't allowed while commands are kept inside the project "
           "folder (Settings → Agent)";
}

std::string verdict(const Words& args) {
    const auto refusal = check_git_args(args);
    return refusal ? *refusal : "passes";
}

TEST(CheckGitArgs, GlobalOptions) {
    const std::pair<Words, std::string> cases[] = {
        {{"-c", "core.pager=less", "log"}, git_any("-c")},
        {{"--exec-path=/tmp", "status"}, git_any("--exec-path=/tmp")},
        {{"-C", "sub", "--git-dir=.git", "status"}, "passes"},
        {{"-p", "log"}, git_any("-p")},
        {{"--paginate", "log"}, git_any("--paginate")},
        {{"-P", "log"}, "passes"},
        {{}, "passes"},
        {{"--version"}, "passes"},
        {{"--exec-path"}, git_any("--exec-path")},
        {{"--list-cmds=main"}, git_any("--list-cmds=main")},
        {{"--config-env", "core.pager=X", "log"}, git_any("--config-env")},
        {{"--shallow-file", "x", "log"}, git_any("--shallow-file")},
        {{"--super-prefix=x", "log"}, git_any("--super-prefix=x")},
        // The 23 allowed names, with the value skipped after those written alone.
        {{"-C",
          "-c",
          "-P",
          "-v",
          "-h",
          "--bare",
          "--help",
          "--git-dir",
          "-c",
          "--version",
          "--no-pager",
          "--man-path",
          "--work-tree",
          "x",
          "--namespace",
          "y",
          "--no-advice",
          "--html-path",
          "--info-path",
          "--attr-source",
          "HEAD",
          "--no-lazy-fetch",
          "--glob-pathspecs",
          "--icase-pathspecs",
          "--noglob-pathspecs",
          "--no-optional-locks",
          "--literal-pathspecs",
          "--no-replace-objects",
          "status"},
         "passes"},
        {{"--git-dir=x", "--work-tree=y", "--namespace=n", "--attr-source=HEAD", "log"}, "passes"},
        // Names compare exactly: no abbreviation, no other case.
        {{"--no-pag", "log"}, git_any("--no-pag")},
        {{"--Bare", "log"}, git_any("--Bare")},
        {{"-C=x", "log"}, "passes"},
    };
    for (const auto& [args, expected] : cases) {
        const std::string line = joined(args);
        EXPECT_EQ(verdict(args), expected) << line;
    }
}

TEST(CheckGitArgs, Subcommands) {
    const std::pair<Words, std::string> cases[] = {
        {{"daemon"}, git_any("daemon")},
        {{"difftool", "--tool=x"}, git_any("difftool")},
        {{"-C", "x", "mergetool"}, git_any("mergetool")},
        {{"instaweb"}, git_any("instaweb")},
        {{"send-email", "x"}, git_any("send-email")},
        {{"merge-index", "x"}, git_any("merge-index")},
        {{"filter-branch"}, git_any("filter-branch")},
        {{"for-each-repo", "--config=x", "gc"}, git_any("for-each-repo")},
        {{"bisect--helper", "run", "sh", "-c", "x"}, git_any("bisect--helper")},
        {{"submodule--helper", "foreach", "--", "x"}, git_any("submodule--helper")},
        {{"web--browse", "x"}, git_any("web--browse")},
        {{"Daemon"}, "passes"},
        {{"grep", "-O", "foo"}, git_any("grep --open-files-in-pager")},
        {{"grep", "-iO", "foo"}, git_any("grep --open-files-in-pager")},
        {{"grep", "--open-files-in-p", "foo"}, git_any("grep --open-files-in-pager")},
        {{"grep", "--o=less", "foo"}, git_any("grep --open-files-in-pager")},
        {{"grep", "-e", "O"}, "passes"},
        {{"grep", "-eO"}, "passes"},
        {{"grep", "-A3O", "x"}, "passes"},
        {{"rebase", "-ix", "HEAD~3"}, git_any("rebase --exec")},
        {{"rebase", "--exec=make"}, git_any("rebase --exec")},
        {{"rebase", "--ex", "make"}, git_any("rebase --exec")},
        {{"rebase", "-X", "theirs", "main"}, "passes"},
        {{"rebase", "-sx", "main"}, "passes"},
        {{"clone", "-u", "x", "url"}, git_any("clone -c or -u")},
        {{"clone", "-qc", "k=v", "url"}, git_any("clone -c or -u")},
        {{"clone", "-bmain", "url"}, "passes"},
        {{"clone", "-oc", "url"}, "passes"},
        {{"clone", "--conf=x", "url"}, git_any("clone --config")},
        {{"clone", "--templ=dir", "url"}, git_any("--template")},
        {{"init", "--templ=dir"}, git_any("--template")},
        {{"init", "-q"}, "passes"},
        // Where several rules match, the first in order answers: clone's -c/-u, then its
        // --config, then --template, then the transport scans.
        {{"clone", "-c", "x", "--config=y", "--template=z", "url"}, git_any("clone -c or -u")},
        {{"clone", "--template=z", "--config=y", "-u", "x", "url"}, git_any("clone -c or -u")},
        {{"clone", "--config=x", "--template=y", "url"}, git_any("clone --config")},
        {{"clone", "--template=y", "--conf=x", "url"}, git_any("clone --config")},
        {{"clone", "--template=z", "ext::sh evil"}, git_any("--template")},
        {{"clone", "--upload-pack=x", "--template=z", "url"}, git_any("--template")},
        {{"clone", "ext::sh evil", "--upload-pack=x"}, git_any("--upload-pack=x")},
        {{"init", "--template=z", "--exec=x"}, git_any("--template")},
        {{"rebase", "--exec=make", "--upload-pack=x"}, git_any("rebase --exec")},
        {{"grep", "-O", "--exec=x"}, git_any("grep --open-files-in-pager")},
        {{"bisect", "run", "--exec=x"}, git_any("bisect run")},
        {{"submodule", "foreach", "--upload-pack=x"}, git_any("submodule foreach")},
        {{"bisect", "run", "make"}, git_any("bisect run")},
        {{"bisect", "start"}, "passes"},
        {{"submodule", "foreach", "ls"}, git_any("submodule foreach")},
        {{"submodule", "update", "--init"}, "passes"},
        // The transport scans, each over the whole rest before the next.
        {{"clone", "ext::sh evil", "dir"}, git_any("ext::sh evil")},
        {{"fetch", "fd::3"}, git_any("fd::3")},
        {{"push", "--receive-pack=x", "origin"}, git_any("--receive-pack=x")},
        {{"ls-remote", "--upload-p=x", "origin"}, git_any("--upload-p=x")},
        {{"fetch", "--exec=a", "--upload-pack=b"}, git_any("--upload-pack=b")},
        {{"push", "--e", "--receive-pack=x"}, git_any("--receive-pack=x")},
        {{"archive", "ext::x", "--e=y"}, git_any("--e=y")},
        {{"pull", "--rebase", "origin"}, "passes"},
        {{"remote", "add", "o", "https://example.com/r.git"}, "passes"},
        {{"submodule", "add", "fd::0"}, git_any("fd::0")},
        // The default check: plain prefixes.
        {{"log", "--exec=x"}, git_any("--exec=x")},
        {{"status", "--exec-path"}, git_any("--exec-path")},
        {{"log", "--upload-packer"}, git_any("--upload-packer")},
        {{"log", "--e"}, "passes"},
        {{"grep", "--exec", "x"}, git_any("--exec")},
        {{"config", "--get", "x.y", "--exec"}, git_any("config")},
        {{"log", "--oneline", "-5"}, "passes"},
        {{"status"}, "passes"},
    };
    for (const auto& [args, expected] : cases) {
        const std::string line = joined(args);
        EXPECT_EQ(verdict(args), expected) << line;
    }
}

TEST(CheckGitArgs, ConfigQueries) {
    const std::pair<Words, bool> cases[] = {
        {{"user.name"}, true},
        {{"user.name", "Bob"}, false},
        {{"--unset", "user.name"}, false},
        {{"get", "user.name"}, true},
        {{"list"}, true},
        {{"--list", "--show-origin"}, true},
        {{"--type", "bool", "--get", "core.bare"}, true},
        {{"--type=bool", "core.bare"}, true},
        {{"--file", "x", "user.name"}, true},
        {{"-f", "--unset", "user.name"}, true},
        {{"-l"}, true},
        {{"--get-regexp", "^alias"}, true},
        {{"--global", "--get-all", "x.y", "pattern"}, true},
        {{}, false},
        {{"username"}, false},
        {{"--global"}, false},
        {{"set", "user.name", "Bob"}, false},
        {{"get", "--edit"}, false},
        {{"-e"}, false},
        {{"--add", "x.y", "z"}, false},
        {{"--replace-all", "x.y", "z"}, false},
        {{"--blob", "HEAD:x", "--get", "x.y"}, false},
        {{"--rename-section", "a", "b"}, false},
        {{"--get", "x.y", "--unset"}, false},
        {{"--GET", "x.y"}, false},
    };
    for (const auto& [args, read_only] : cases) {
        const std::string line = joined(args);
        EXPECT_EQ(git_config_is_read_only(args), read_only) << line;
        Words command{"config"};
        command.insert(command.end(), args.begin(), args.end());
        EXPECT_EQ(verdict(command), read_only ? "passes" : git_any("config")) << line;
    }
}

TEST(CheckGitArgs, ExclusionPathspecs) {
    for (std::string_view spec :
         {":!x", ":^x", ":/!x", ":!/x", ":(exclude)x", ":(top,exclude)x", ":(exclude,icase)", ":!"})
        EXPECT_TRUE(is_exclusion_pathspec(spec)) << spec;
    for (std::string_view spec : {"x", "!x", ":/x", ":x!", ":(top)x", ":(excluded)x",
                                  ":(top,exclude-ish)x", ":(glob)!x", ":/:!x", ""})
        EXPECT_FALSE(is_exclusion_pathspec(spec)) << spec;
}

TEST(CheckGitArgs, Helpers) {
    EXPECT_TRUE(is_long_option_abbrev("--e", "exec"));
    EXPECT_TRUE(is_long_option_abbrev("--exe", "exec"));
    EXPECT_TRUE(is_long_option_abbrev("--exec=make test", "exec"));
    EXPECT_FALSE(is_long_option_abbrev("--", "exec"));
    EXPECT_FALSE(is_long_option_abbrev("--executable", "exec"));
    EXPECT_FALSE(is_long_option_abbrev("--=exec", "exec"));
    EXPECT_FALSE(is_long_option_abbrev("-exec", "exec"));
    EXPECT_TRUE(short_cluster_has_letter("-vx", "x", "sXCS"));
    EXPECT_TRUE(short_cluster_has_letter("-ix", "x", "sXCS"));
    EXPECT_FALSE(short_cluster_has_letter("-sx", "x", "sXCS"));
    EXPECT_FALSE(short_cluster_has_letter("-", "x", ""));
    EXPECT_FALSE(short_cluster_has_letter("x", "x", ""));
    EXPECT_FALSE(short_cluster_has_letter("--x", "x", ""));
    EXPECT_TRUE(has_exact_arg(Words{"a", "run"}, "run"));
    EXPECT_FALSE(has_exact_arg(Words{"a", "--run"}, "run"));
    EXPECT_EQ(find_long_option(Words{"-x", "--tem", "--template=y"}, "template"), "--tem");
}

TEST_F(ConfineTest, GitRow) {
    const std::vector<Row> rows = {
        {{"git", "status"}, "fine", "fine"},
        {{"git", "log", "--oneline"}, "fine", "fine"},
        {{"timeout", "5", "git", "log"}, "fine", "fine"},
        {{"git", "-c", "core.pager=less", "log"}, "fine", git_any("-c")},
        {{"git", "rebase", "-x", "make", "main"}, "fine", git_any("rebase --exec")},
        {{"nice", "git", "config", "alias.x", "!sh"}, "fine", git_any("config")},
        {{"git", "show", "HEAD:.env"}, "fine", inside_use("HEAD:.env", kSecrets)},
        {{"git", "show", ":0:.env"}, "fine", inside_use(":0:.env", kSecrets)},
        {{"git", "log", "--", ".env"}, "fine", inside_use(".env", kSecrets)},
        {{"git", "log", "--", ":(top).ssh/id_rsa"}, "fine", inside_use(":(top).ssh/id_rsa", kSsh)},
        {{"git", "log", "--", "sub/../.git/config"},
         "fine",
         inside_use("sub/../.git/config", kGit)},
        {{"git", "log", "--", "../../.env"}, "fine", inside_use("../../.env", kSecrets)},
        {{"git", "commit", "-m", ".env"}, "fine", "fine"},
        {{"git", "fetch", "https://example.com/.env"}, "fine", "fine"},
        // git grep reads the files it searches: all of the tree, or what its pathspecs pick.
        {{"git", "grep", "TOKEN", "--", "src"}, "fine", "fine"},
        {{"git", "grep", "-e", "x", "src/main.c"}, "fine", "fine"},
        {{"git", "grep", "", "--", ".en?"},
         "fine",
         ".: git would read the files under it, among them .env: may contain secrets, so it may "
         "not run while commands are kept inside the project folder (Settings → Agent); leave "
         "that file out or name the files to read"},
        {{"git", "grep", "TOKEN"},
         "fine",
         ".: git would read the files under it, among them .env: may contain secrets, so it may "
         "not run while commands are kept inside the project folder (Settings → Agent); leave "
         "that file out or name the files to read"},
        {{"git", "grep", "TOKEN", "HEAD~1"},
         "fine",
         ".: git would read the files under it, among them .env: may contain secrets, so it may "
         "not run while commands are kept inside the project folder (Settings → Agent); leave "
         "that file out or name the files to read"},
        {{"git", "grep", "TOKEN", "--", "*.c"}, "fine", "fine"},
        {{"git", "grep", "TOKEN", "--", ".", ":!.env", ":(exclude).ssh"}, "fine", "fine"},
        {{"git", "grep", "TOKEN", "--", ".", ":!.env"},
         "fine",
         ".: git would read the files under it, among them .ssh/id_rsa: may contain SSH keys, so "
         "it may not run while commands are kept inside the project folder (Settings → Agent); "
         "leave that file out or name the files to read"},
        {{"git", "grep", "TOKEN", "--", "*", ":!.env", ":!.ssh/*"}, "fine", "fine"},
    };
    EXPECT_ROWS(rows);
    // An exclusion names one path, not every file of that name.
    write_file(root() / "sub/.env", "B=2\n");
    EXPECT_EQ(run({"git", "grep", "TOKEN", "--", ".", ":!.env", ":(exclude).ssh"}, true),
              ".: git would read the files under it, among them sub/.env: may contain secrets, so "
              "it may not run while commands are kept inside the project folder (Settings → "
              "Agent); leave that file out or name the files to read");
}

// The read-only Git rule of auto approval asks the argument rules too.
TEST(SafeGitRead, AutoCommandAlsoNeedsTheGitArgumentRules) {
    EXPECT_TRUE(is_safe_auto_command("git", Words{"status"}, ""));
    EXPECT_TRUE(is_safe_auto_command(
        "git", Words{"log", "--no-ext-diff", "--no-textconv", "--oneline"}, ""));
    EXPECT_FALSE(is_safe_auto_command("git", Words{"push"}, ""));
    EXPECT_FALSE(is_safe_auto_command("git", Words{"-c", "core.pager=x", "status"}, ""));
    EXPECT_FALSE(is_safe_auto_command("git", Words{"status", "--exec-path"}, ""));
}

}  // namespace
}  // namespace praxle::agent
