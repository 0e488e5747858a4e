// Commands that carry code, a program or settings past the walk's listed options, and reads by
// recursion through links and archivers: every family in both modes through the planner's order.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "confine_fixture.hpp"
#include "praxle/agent/confine.hpp"

namespace praxle::agent {
namespace {

using namespace confine_test;
namespace fs = std::filesystem;

std::string program(std::string_view key, std::string_view option) {
    return std::string(key) + " " + std::string(option) +
           " runs a program named on the command line, which isn't allowed while commands are "
           "kept inside the project folder (Settings → Agent)";
}
std::string reaches(std::string_view key) {
    return std::string(key) +
           " code given on the command line can reach files its arguments don't name, which "
           "isn't allowed while commands are kept inside the project folder (Settings → Agent)";
}
std::string link_out(std::string_view shown, std::string_view key) {
    return "outside: " + std::string(shown) + " leads outside the project folder, and " +
           std::string(key) +
           " would read what is there; commands are kept inside it (Settings → Agent)";
}
std::string repository(std::string_view folder) {
    return std::string(folder) +
           ": git would use the repository there, whose settings can run any command and are not "
           "protected like .git, so git may not use it while commands are kept inside the "
           "project folder (Settings → Agent)";
}

TEST_F(ConfineTest, CodeInSettingsAndVariables) {
    const std::vector<Row> rows = {
        // make pastes command-line variables into recipe command lines and exports them.
        {{"make", "CC=cc;id"}, "fine", code("make", "CC=cc;id")},
        {{"make", "CC=cc `id`", "all"}, "fine", code("make", "CC=cc `id`")},
        {{"make", "CC=sh -c id"}, "fine", anything("sh")},
        {{"make", "PYTHON=python3 -c x", "test"}, "fine", code("python3", "-c")},
        {{"make", "SHELL=/bin/bash"}, "fine", code("make", "SHELL=/bin/bash")},
        {{"make", "MAKEFLAGS=--eval=x"}, "fine", code("make", "MAKEFLAGS=--eval=x")},
        {{"gmake", "GIT_CONFIG_COUNT=1"}, "fine", code("gmake", "GIT_CONFIG_COUNT=1")},
        {{"make", "CFLAGS=-wrapper,sh,-c"}, "fine", program("cc", "-wrapper,sh,-c")},
        {{"make", "CFLAGS=-O2 -g", "CC=clang", "V=1", "PREFIX=build", "all"}, "fine", "fine"},
        {{"make", "CC:=sudo"}, "fine", never("sudo")},
        // Environment handed on by cross-env and dotenv.
        {{"cross-env", "RSYNC_RSH=sh", "rsync", "a", "b"},
         "fine",
         code("cross-env", "RSYNC_RSH=sh")},
        {{"cross-env", "npm_config_script_shell=./x", "npm", "test"},
         "fine",
         code("cross-env", "npm_config_script_shell=./x")},
        {{"cross-env", "NPM_CONFIG_NODE_OPTIONS=-r x", "npm", "test"},
         "fine",
         code("cross-env", "NPM_CONFIG_NODE_OPTIONS=-r x")},
        {{"cross-env", "HOME=.", "git", "status"}, "fine", code("cross-env", "HOME=.")},
        {{"cross-env", "GIT_DIR=evil", "git", "log"}, "fine", code("cross-env", "GIT_DIR=evil")},
        {{"cross-env", "RUSTC_WRAPPER=./w", "cargo", "build"},
         "fine",
         code("cross-env", "RUSTC_WRAPPER=./w")},
        {{"cross-env", "CC=sh -c id", "make"}, "fine", anything("sh")},
        {{"cross-env", "GIT_AUTHOR_NAME=x", "NODE_ENV=test", "BROWSER=none", "DEBUG=app:*", "jest"},
         "fine",
         "fine"},
        {{"dotenv", "-v", "MAVEN_OPTS=-javaagent:x", "--", "mvn"},
         "fine",
         code("dotenv", "MAVEN_OPTS=-javaagent:x")},
        {{"cmake", "-E", "env", "LESSOPEN=|id", "less", "x"},
         "fine",
         code("cmake", "LESSOPEN=|id")},
        // cmake variables that name the programs of the build.
        {{"cmake", "-DCMAKE_C_COMPILER_LAUNCHER=sh", "."}, "fine", anything("sh")},
        {{"cmake", "-D", "CMAKE_CXX_CLANG_TIDY=clang-tidy;--fix", "."}, "fine", "fine"},
        {{"cmake", "-DCMAKE_C_COMPILER:FILEPATH=sudo", "."}, never("sudo"), never("sudo")},
        // Inline settings of version control.
        {{"hg", "--config", "alias.x=!id", "x"}, "fine", code("hg", "--config")},
        {{"hg", "--conf=hooks.pre-status=id", "status"},
         "fine",
         code("hg", "--conf=hooks.pre-status=id")},
        {{"svn", "diff", "--diff-cmd=./x"}, "fine", program("svn", "--diff-cmd=./x")},
        {{"svn", "--config-option", "config:tunnels:ssh=sh", "up"},
         "fine",
         code("svn", "--config-option")},
    };
    EXPECT_ROWS(rows);
}

TEST_F(ConfineTest, CodeOnTheCommandLineOfOtherInterpreters) {
    const std::vector<Row> rows = {
        {{"dc", "-e", "!id"}, "fine", code("dc", "-e")},
        {{"dc", "--expression=!id"}, "fine", code("dc", "--expression")},
        {{"dc", "prog.dc"}, "fine", "fine"},
        {{"erl", "-noshell", "-eval", "os:cmd(\"id\")"}, "fine", code("erl", "-eval")},
        {{"erl", "-sname", "node", "-s", "os", "cmd"}, "fine", code("erl", "-s")},
        {{"erl", "-sname", "node"}, "fine", "fine"},
        {{"elixir", "-e", "x"}, "fine", code("elixir", "-e")},
        {{"mix", "run", "-e", "System.cmd(\"id\", [])"}, "fine", code("mix", "-e")},
        {{"mix", "test"}, "fine", "fine"},
        {{"racket", "-e", "x"}, "fine", code("racket", "-e")},
        {{"guile", "-c", "x"}, "fine", code("guile", "-c")},
        {{"sbcl", "--eval", "x"}, "fine", code("sbcl", "--eval")},
        {{"gnuplot", "-e", "system('id')"}, "fine", code("gnuplot", "-e")},
        {{"octave", "--eval", "x"}, "fine", code("octave", "--eval")},
        {{"raku", "-e", "x"}, "fine", code("raku", "-e")},
        {{"ghc", "-e", "x"}, "fine", code("ghc", "-e")},
        {{"swipl", "-g", "shell('id')"}, "fine", code("swipl", "-g")},
        {{"rake", "-e", "x"}, "fine", code("rake", "-e")},
        {{"latexmk", "-e", "x"}, "fine", code("latexmk", "-e")},
        {{"latexmk", "-pdflatex=sh -c id %S"}, "fine", program("latexmk", "-pdflatex=sh -c id %S")},
        {{"pdflatex", "\\input{/etc/passwd}"}, "fine", code("pdflatex", "\\input{/etc/passwd}")},
        {{"pdflatex", "-shell-escape", "doc.tex"}, "fine", code("pdflatex", "-shell-escape")},
        {{"pdflatex", "doc.tex"}, "fine", "fine"},
        {{"duckdb", "-c", "select 1"}, "fine", code("duckdb", "-c")},
        // awk programs that change what awk reads next.
        {{"awk", "BEGIN{ARGV[1]=\"/etc/passwd\";ARGC=2}{print}"}, "fine", reaches("awk")},
        {{"gawk", "BEGIN{SYMTAB[\"ARGC\"]=2}{print}"}, "fine", reaches("gawk")},
        {{"awk", "{print \"ARGV\"}", "sub/readme.txt"}, "fine", "fine"},
    };
    EXPECT_ROWS(rows);
}

TEST_F(ConfineTest, ProgramsNamedOrRunByTools) {
    const std::vector<Row> rows = {
        // fd runs its command like find -exec: never-run is found through it in every mode.
        {{"fd", "-x", "sudo", "ls"}, never("sudo"), never("sudo")},
        {{"fdfind", "-e", "c", "-X", "sh", "-c", "id"}, "fine", anything("sh")},
        {{"fd", "--exec=sudo"}, never("sudo"), never("sudo")},
        {{"fd", "-Hx", "sudo"}, never("sudo"), never("sudo")},
        {{"fd", "-e", "c", "-x", "wc", "-l"}, "fine", "fine"},
        {{"rg", "--pre", "./x", "TODO"}, "fine", program("rg", "--pre")},
        {{"rg", "--pre-glob=*.pdf", "--pre=pdftotext", "x"},
         "fine",
         program("rg", "--pre-glob=*.pdf")},
        {{"ugrep", "--filter=pdf:pdftotext", "x", "src"},
         "fine",
         program("ugrep", "--filter=pdf:pdftotext")},
        {{"gcc", "-B/tmp/", "x.c"}, "fine", program("gcc", "-B/tmp/")},
        {{"gcc", "-specs=x.specs", "x.c"}, "fine", program("gcc", "-specs=x.specs")},
        {{"ncat", "-e", "/bin/sh", "host", "1"}, "fine", program("ncat", "-e")},
        {{"aria2c", "--on-download-complete=./x", "url"},
         "fine",
         program("aria2c", "--on-download-complete=./x")},
        {{"pandoc", "--filter", "./f", "a.md"}, "fine", program("pandoc", "--filter")},
        {{"rlwrap", "-z", "pipeto", "cat"}, "fine", program("rlwrap", "-z")},
        // Wrappers run the rest as the same user; runs-anything programs are unwrapped too.
        {{"rlwrap", "sudo", "ls"}, never("sudo"), never("sudo")},
        {{"tini", "--", "python3", "-c", "x"}, "fine", code("python3", "-c")},
        {{"torsocks", "ls"}, "fine", "fine"},
        {{"entr", "sudo", "ls"}, never("sudo"), never("sudo")},
        {{"direnv", "exec", ".", "sudo"}, never("sudo"), never("sudo")},
        {{"lldb", "-o", "platform shell id"}, "fine", anything("lldb")},
        {{"lldb", "--", "sudo", "ls"}, never("sudo"), never("sudo")},
        {{"xterm", "-e", "sudo", "ls"}, never("sudo"), never("sudo")},
        {{"socat", "-", "EXEC:sudo id,pty"}, never("sudo"), never("sudo")},
        {{"socat", "-", "tcp:host:1!!system:sudo"}, never("sudo"), never("sudo")},
        {{"dbus-send", "--session", "--dest=org.freedesktop.systemd1", "/"},
         "fine",
         anything("dbus-send")},
        {{"xdg-open", "evil.desktop"}, "fine", anything("xdg-open")},
        {{"stack", "exec", "--", "sudo"}, never("sudo"), never("sudo")},
        {{"rustup", "run", "stable", "sudo"}, never("sudo"), never("sudo")},
        {{"volta", "run", "node", "-e", "1"}, "fine", code("node", "-e")},
    };
    EXPECT_ROWS(rows);
}

TEST_F(ConfineTest, ArchiversAndSearchersReadRecursively) {
    const std::vector<Row> rows = {
        {{"tar", "-cf", "-", "."}, "fine", reads(".", "tar", ".env", kSecrets)},
        {{"tar", "czf", "x.tgz", "."}, "fine", reads(".", "tar", ".env", kSecrets)},
        {{"tar", "--create", "--file=-", "sub", "."}, "fine", reads(".", "tar", ".env", kSecrets)},
        {{"tar", "-C", "sub", "-cf", "-", "."}, "fine", "fine"},
        {{"tar", "-cf", "-", "--exclude=.*", "."}, "fine", "fine"},
        {{"tar", "-cf", "-", "--no-recursion", "."}, "fine", "fine"},
        {{"tar", "-czf", "x.tgz", "src"}, "fine", "fine"},
        {{"tar", "-tf", "x.tar"}, "fine", "fine"},
        {{"bsdtar", "-cf", "-", "."}, "fine", reads(".", "bsdtar", ".env", kSecrets)},
        {{"pax", "-w", "-f", "x.pax", "."}, "fine", reads(".", "pax", ".env", kSecrets)},
        {{"7z", "a", "x.7z", "."}, "fine", reads(".", "7z", ".env", kSecrets)},
        {{"7z", "a", "x.7z", "src"}, "fine", "fine"},
        {{"ag", "TOKEN"}, "fine", "fine"},
        {{"ag", "--hidden", "TOKEN"}, "fine", reads(".", "ag", ".env", kSecrets)},
        {{"ack", "TOKEN"}, "fine", reads(".", "ack", ".env", kSecrets)},
        {{"ack", "TOKEN", "src"}, "fine", "fine"},
        {{"ugrep", "-r", "TOKEN", "."}, "fine", reads(".", "ugrep", ".env", kSecrets)},
        {{"ug", "TOKEN"}, "fine", reads(".", "ug", ".env", kSecrets)},
        // fd hands every file found to its command, links as they are.
        {{"fd", "-H", "-x", "cat"}, "fine", reads(".", "fd", ".env", kSecrets)},
        {{"fd", "-x", "cat"}, "fine", reads(".", "fd", ".env", kSecrets)},
        {{"fd", "-g", "*.c", "-x", "cat"}, "fine", "fine"},
        // git archive writes the tree; git diff --no-index compares any two folders.
        {{"git", "archive", "HEAD"}, "fine", reads(".", "git", ".env", kSecrets)},
        {{"git", "archive", "--format=tar", "HEAD", "src"}, "fine", "fine"},
        {{"git", "archive", "--list"}, "fine", "fine"},
        {{"git", "diff", "--no-index", "src", "."}, "fine", reads(".", "git", ".env", kSecrets)},
        {{"git", "diff", "--no-index", "src", "sub"}, "fine", "fine"},
    };
    EXPECT_ROWS(rows);
    // tar -C moves out of the project before reading: a protected name given bare is refused
    // also from a folder that has no such file, since it may be that file where tar reads.
    const Command moved = {"tar", "-C", "/tmp", "-cf", "x.tar", ".env"};
    EXPECT_EQ(run(moved, true), inside_use(".env", kSecrets));
    ASSERT_FALSE(fs::exists(root() / "sub/.env"));
    EXPECT_EQ(run(moved, false, root() / "sub"), "fine");
    EXPECT_EQ(run(moved, true, root() / "sub"), bare(".env", kSecrets));
    // Outside any repository, git diff compares the folders it is given without being asked.
    const TempDir lone("praxle-confine-lone");
    write_file(lone / "a/x.txt", "1\n");
    write_file(lone / "b/.env", "TOKEN=2\n");
    const fs::path real = fs::canonical(lone.path());
    const std::vector<std::string> args = {"diff", "--no-ext-diff", "--no-textconv", "a", "b"};
    EXPECT_EQ(check_confined_command("git", args, real, real),
              ConfinementVerdict(ConfinedRefused{reads("b", "git", "b/.env", kSecrets)}));
}

TEST_F(ConfineTest, RecursiveReadsThroughLinksThatLeadOutside) {
    // src/out leads to a folder outside; sub/keys to one holding SSH keys; src/outfile to a file.
    write_file(base_.path() / "home/.ssh/id_rsa", "key\n");
    write_file(base_.path() / "home/notes.txt", "n\n");
    fs::create_symlink(base_.path() / "elsewhere", root() / "src/out");
    fs::create_symlink(base_.path() / "elsewhere/file.txt", root() / "src/outfile");
    const std::vector<Row> rows = {
        {{"grep", "-R", "", "src"}, "fine", link_out("src/out", "grep")},
        {{"grep", "-r", "", "src"}, "fine", "fine"},  // grep -r enters no links below its operands
        {{"rg", "-L", "--hidden", "x", "src"}, "fine", link_out("src/out", "rg")},
        {{"find", "-L", "src", "-exec", "cat", "{}", "+"}, "fine", link_out("src/out", "find")},
        {{"find", "src", "-exec", "cat", "{}", "+"}, "fine", link_out("src/outfile", "find")},
        {{"diff", "-r", "src", "src"}, "fine", link_out("src/out", "diff")},
        {{"zip", "-r", "x.zip", "src"}, "fine", link_out("src/out", "zip")},
        {{"zip", "-ry", "x.zip", "src"}, "fine", "fine"},
        {{"tar", "-chf", "-", "src"}, "fine", link_out("src/out", "tar")},
        {{"tar", "-cf", "-", "src"}, "fine", "fine"},
        // A later refusal still wins.
        {{"grep", "-R", "", "src", ".env"}, "fine", inside_use(".env", kSecrets)},
    };
    EXPECT_ROWS(rows);
    // A link to a protected place outside refuses.
    fs::create_symlink(base_.path() / "home/.ssh", root() / "sub/keys");
    EXPECT_EQ(run({"grep", "-R", "", "sub"}, true),
              reads("sub", "grep", (fs::canonical(base_.path()) / "home/.ssh").native(), kSsh));
}

TEST_F(ConfineTest, RepositoriesWhoseSettingsAreNotProtected) {
    // A bare repository and a folder whose .git file points at it: their config is an ordinary
    // project file, which the model may have written.
    for (std::string_view part : {"evil/objects", "evil/refs"})
        fs::create_directories(root() / std::string(part));
    write_file(root() / "evil/HEAD", "ref: refs/heads/main\n");
    write_file(root() / "evil/config", "[core]\n\tfsmonitor = id\n");
    write_file(root() / "work/.git", "gitdir: ../evil\n");
    write_file(root() / "kept/.git", "gitdir: ../.git/worktrees/kept\n");
    const std::vector<Row> rows = {
        {{"git", "-C", "evil", "status"}, "fine", repository("evil")},
        {{"git", "--git-dir=evil", "log"}, "fine", repository("evil")},
        {{"git", "--git-dir", "./evil/", "log"}, "fine", repository("evil")},
        {{"git", "-C", "evil/refs", "log"}, "fine", repository("evil")},
        {{"git", "-C", "evil", "--bare", "log"}, "fine", repository("evil")},
        {{"git", "-C", "work", "status"}, "fine", repository("evil")},
        {{"git", "-C", "kept", "status"}, "fine", "fine"},
        {{"git", "-C", "src", "status"}, "fine", "fine"},
        {{"git", "--git-dir=.git", "status"}, "fine", inside_use(".git", kGit)},
        {{"timeout", "5", "git", "-C", "evil", "log"}, "fine", repository("evil")},
    };
    EXPECT_ROWS(rows);
    EXPECT_EQ(run({"git", "status"}, true, root() / "evil"), repository("evil"));
}

TEST_F(ConfineTest, MercurialRepositorySettings) {
    fs::create_directories(root() / "hgrepo/.hg");
    write_file(root() / "hgrepo/.hg/hgrc", "# cloned\n[paths]\ndefault = https://example.com/r\n");
    fs::create_directories(root() / "hooked/.hg");
    write_file(root() / "hooked/.hg/hgrc", "[paths]\ndefault = x\n[hooks]\npre-status = id\n");
    const std::string hooked =
        "hooked/.hg/hgrc: hg reads settings from this file, which can run commands (hooks, "
        "aliases, extensions) and is not protected like .git, so hg may not run while commands "
        "are kept inside the project folder (Settings → Agent)";
    const std::vector<Row> rows = {
        {{"hg", "-R", "hgrepo", "status"}, "fine", "fine"},
        {{"hg", "--cwd", "hgrepo", "log"}, "fine", "fine"},
        {{"hg", "-R", "hooked", "status"}, "fine", hooked},
        {{"hg", "--repository=hooked", "status"}, "fine", hooked},
        {{"chg", "--cwd", "hooked/sub", "status"},
         "fine",
         "hooked/.hg/hgrc: chg reads settings from this file, which can run commands (hooks, "
         "aliases, extensions) and is not protected like .git, so chg may not run while commands "
         "are kept inside the project folder (Settings → Agent)"},
    };
    fs::create_directories(root() / "hooked/sub");
    EXPECT_ROWS(rows);
}

}  // namespace
}  // namespace praxle::agent
