// awk and sed programs and the program files the guard reads before they run.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "confine_fixture.hpp"
#include "confine_rules.hpp"
#include "praxle/agent/confine.hpp"

namespace praxle::agent {
namespace {

using namespace confine_test;
namespace fs = std::filesystem;
using test_support::write_file;

std::string reaches(std::string_view key) {
    return std::string(key) +
           " code given on the command line can reach files its arguments don't name, which "
           "isn't allowed while commands are kept inside the project folder (Settings → Agent)";
}
std::string bad_script(std::string_view file, std::string_view key) {
    return std::string(file) + ": this " + std::string(key) +
           " script can run commands or reach files its arguments don't name, which isn't "
           "allowed while commands are kept inside the project folder (Settings → Agent)";
}
std::string unread(std::string_view file, std::string_view key, std::string_view reason) {
    return std::string(file) + ": the guard reads a script before " + std::string(key) +
           " runs it, and this one " + std::string(reason) +
           ", so it isn't allowed while commands are kept inside the project folder (Settings → "
           "Agent)";
}

TEST(AwkProgram, NormalisedText) {
    const std::pair<std::string, std::string> cases[] = {
        // Strings and regular expressions become "".
        {"{ print \"a|b\" }", "{ print \"\" }"},
        {"\"a\\\"b\" c", "\"\" c"},
        {"$0 ~ /system(/ {x}", "$0 ~ \"\" {x}"},
        // '/' after nothing, a keyword, or a character that ends no operand starts a regex.
        {"/x|y/", "\"\""},
        {"  \t/a/", "  \t\"\""},
        {"print /a|b/", "print \"\""},
        {"printf /a/", "printf \"\""},
        {"x in /a/", "x in \"\""},
        {"return /a/", "return \"\""},
        {"getline /a/", "getline \"\""},
        {"( /a/", "( \"\""},
        {"x, /a/", "x, \"\""},
        // Division after an operand.
        {"n = a / b / c", "n = a / b / c"},
        {"x++ / 2 |", "x++ / 2 |"},
        {"x-- / 2 |", "x-- / 2 |"},
        {"+ /a/", "+ \"\""},
        {"f(x) / 2 |", "f(x) / 2 |"},
        {"a[1] / 2 |", "a[1] / 2 |"},
        {"$1 / 2 |", "$1 / 2 |"},
        {"x_ / 2 |", "x_ / 2 |"},
        {"\"s\" / 2 |", "\"\" / 2 |"},
        {"1. / 2 |", "1. / 2 |"},
        {"xprint / 2 |", "xprint / 2 |"},
        // Bracket expressions hold '/'; classes are skipped whole.
        {"/[/]system(/", "\"\""},
        {"/[]/]|/ |", "\"\" |"},
        {"/[^]/]/ |", "\"\" |"},
        {"/[[:alpha:]/]/ |", "\"\" |"},
        {"/a\\/b/ |", "\"\" |"},
        // A literal ends at the end of its line or text.
        {"print \"abc\nsystem(1)", "print \"\"\nsystem(1)"},
        {"/abc\n|", "\"\"\n|"},
        {"print \"abc", "print \"\""},
        // Comments and continuations.
        {"# system(\"x\")\nprint", "\nprint"},
        {"a \\\nb", "a b"},
        {"a \\ b", "a \\ b"},
        {"", ""},
    };
    for (const auto& [text, normalised] : cases)
        EXPECT_EQ(normalize_awk_program(text), normalised) << text;
}

TEST(AwkProgram, CommandsAndFiles) {
    struct Case {
        std::string text;
        bool runs;
        bool reaches;
    };
    const Case cases[] = {
        {"system(1)", true, false},
        {"x = system (\"id\")", true, false},
        {"x = system\n\t(\"id\")", true, false},
        {"mysystem(1)", false, false},
        {"x_system(1)", false, false},
        {"system", false, false},
        {"print | \"sh\"", true, false},
        {"\"date\" | getline x", true, false},
        {"print |& \"cmd\"", true, false},
        {"if (a || b) print", false, false},
        {"print > out", false, true},
        {"print >> out", false, true},
        {"printf(\"%s\", x) > f", false, true},
        {"print a, b > \"/dev/stderr\"", false, true},
        {"print (a > b)", false, false},
        {"print a[i > 1]", false, false},
        {"if (a > b) print", false, false},
        {"print a; b > c", false, false},
        {"{ print a }\nb > c", false, false},
        {"x = a > b", false, false},
        {"println > x", false, false},
        {"print ((a) > b)", false, false},
        {"print (a)) > b", false, true},
        {"@include \"x\"", false, true},
        {"@load \"x\"", false, true},
        {"@f(1)", false, true},
        {"@f (1)", false, true},
        {"@(1)", false, true},
        {"@namespace \"x\"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(awk_runs_commands(c.text), c.runs) << c.text;
        EXPECT_EQ(awk_reaches_files(c.text), c.reaches) << c.text;
    }
}

using V = std::vector<std::string>;

// A command line and the program texts and files its parser finds.
struct ParseCase {
    V args;
    V texts;
    V files;
};

template <class Parse>
void expect_parsed(std::span<const ParseCase> cases, Parse parse) {
    for (const ParseCase& c : cases) {
        const auto parsed = parse(c.args);
        const std::string line = joined(c.args);
        EXPECT_EQ(parsed.texts, c.texts) << line;
        EXPECT_EQ(parsed.files, c.files) << line;
    }
}

TEST(AwkProgram, CommandLines) {
    const ParseCase cases[] = {
        {{"{print}", "data.txt"}, {"{print}", "data.txt"}, {}},
        {{"-f", "p.awk", "data"}, {"data"}, {"p.awk"}},
        {{"-fp.awk"}, {}, {"p.awk"}},
        {{"-E", "p.awk"}, {}, {"p.awk"}},
        {{"-i", "lib.awk", "1"}, {"1"}, {"lib.awk"}},
        {{"-l", "ext"}, {}, {"ext"}},
        {{"-e", "BEGIN{}", "-eEND{}"}, {"BEGIN{}", "END{}"}, {}},
        {{"-v", "x=1", "-F", ":", "{print}"}, {"{print}"}, {}},
        {{"-vx=1", "-F:", "{print}"}, {"{print}"}, {}},
        {{"-d", "-Lfatal", "-p", "1"}, {"1"}, {}},
        {{"-sf", "p.awk"}, {}, {"p.awk"}},
        {{"--source", "BEGIN{}", "--so=END{}"}, {"BEGIN{}", "END{}"}, {}},
        {{"--s", "x"}, {"x"}, {}},
        {{"--file=a.awk", "--f", "b.awk", "--e", "c.awk", "--inc", "d.awk", "--l=e.so"},
         {},
         {"a.awk", "b.awk", "c.awk", "d.awk", "e.so"}},
        {{"-i", "a", "-lb", "--inc=c", "--lo", "d", "-f", "e"}, {}, {"a", "b", "c", "d", "e"}},
        {{"--includ", "a.awk", "--include=b.awk"}, {}, {"a.awk", "b.awk"}},
        {{"--includes", "x", "--lint", "--", "{print}"}, {"x", "{print}"}, {}},
        // mawk's -W: a long option by another name.
        {{"-W", "exec", "p.awk"}, {}, {"p.awk"}},
        {{"-Wexec", "p.awk"}, {}, {"p.awk"}},
        {{"-We", "p.awk"}, {}, {"p.awk"}},
        {{"-W", "exec=p.awk", "x"}, {"x"}, {"p.awk"}},
        {{"-W", "version"}, {}, {}},
        {{"-Wsource=BEGIN{}"}, {"BEGIN{}"}, {}},
        {{"-", ""}, {"-", ""}, {}},
    };
    expect_parsed(cases, [](const V& args) { return parse_awk_args(args); });
    // The names gawk looks up on its own search paths.
    EXPECT_EQ(
        parse_awk_args(V{"-i", "a", "-lb", "--inc=c", "--lo", "d", "-W", "include=f", "-f", "e"})
            .libraries,
        (V{"a", "b", "c", "d", "f"}));
}

TEST(SedProgram, CommandLines) {
    const ParseCase cases[] = {
        {{"-n", "s/a/b/p", "file"}, {"s/a/b/p"}, {}},
        {{"-i", ".bak", "s/a/b/", "file"}, {"s/a/b/"}, {}},
        {{"-i", "s/a/b/", "file"}, {"s/a/b/"}, {}},
        {{"-s", "-i", "", "p", "f"}, {"p"}, {}},
        {{"-i", ".bak"}, {}, {}},
        {{"-i.bak", ".x", "f"}, {".x"}, {}},
        {{"--in-place", ".bak", "f"}, {".bak"}, {}},
        {{"--expression=p"}, {"p"}, {}},
        {{"--exp", "p"}, {"p"}, {}},
        {{"--e", "p", "--expression", "q"}, {"p", "q"}, {}},
        {{"-ep"}, {"p"}, {}},
        {{"-ne", "p", "-e", "q"}, {"p", "q"}, {}},
        {{"-f", "x.sed", "data"}, {}, {"x.sed"}},
        {{"-nfx.sed"}, {}, {"x.sed"}},
        {{"--file=x.sed", "--fi", "y.sed"}, {}, {"x.sed", "y.sed"}},
        {{"--files", "x", "p"}, {"x"}, {}},
        {{"-l", "5", "p"}, {"p"}, {}},
        {{"-l", "+5", "p"}, {"p"}, {}},
        {{"-l5", "p"}, {"p"}, {}},
        {{"-l", "x", "p"}, {"x"}, {}},
        {{"-l", "4294967296", "p"}, {"4294967296"}, {}},
        {{"-l4294967295", "p"}, {"p"}, {}},
        {{"-lep"}, {"p"}, {}},
        {{"--line-length", "5", "p"}, {"p"}, {}},
        {{"--l=5", "p"}, {"p"}, {}},
        {{"--", "-n", "f"}, {"-n"}, {}},
        {{"-E", "--posix", "-z", "1d"}, {"1d"}, {}},
    };
    expect_parsed(cases, [](const V& args) { return parse_sed_args(args); });
}

TEST(SedProgram, UnsafeScripts) {
    const std::string_view fine[] = {
        "",
        "p",
        "s/a/b/p",
        "1d;$d",
        "$!N",
        "=;D;F;G;H;N;P;Q;d;g;h;l;n;p;q;x;z",
        "10q;l 5",
        "s|a\\|b|c|g",
        "s/a\\/b/c\\/d/2",
        "y/abc/xyz/",
        "y,a\\,b,xyz,",
        "/x/I p",
        "/x/Mp",
        "/x/,/y/{p;d}",
        "\\,x,d",
        "\\,a\\,b,d",
        ":a;N;ba",
        "b end",
        "t;T x",
        "1a hello\\\ne date",
        "1i\\\nw text",
        "c text e w r",
        "# e comment\np",
        "s/[/]/x/",
        "s/a/b/I;s/a/b/M",
        "0~3d",
        "1,+2d",
    };
    for (std::string_view script : fine)
        EXPECT_FALSE(sed_script_is_unsafe(script)) << script;
    const std::string_view unsafe[] = {
        "e date",
        "1e",
        "1r /etc/passwd",
        "R x",
        "w x",
        "W x",
        "v",
        "L",
        "|",
        "s/a/b/w out.txt",
        "s/a/b/e",
        "s/x/y/gw f",
        "s/a/b/;e",
        "p;w x",
        "{p;w x}",
        "1a foo\ne date",
        "y/a/b/;w x",
        // Not read to the end.
        "s/a/b",
        "s/a",
        "s",
        "y/a/",
        "/x",
        "\\",
        "\\,x",
        "s/[/]/x/e",
        "s/[/;]/X/e",
        "/[/]/e date",
        "s/[a/b/",
    };
    for (std::string_view script : unsafe)
        EXPECT_TRUE(sed_script_is_unsafe(script)) << script;
}

std::string text_of(const GuardedScript& script) {
    return script.refusal ? "refused: " + *script.refusal : script.text;
}

class ScriptFilesTest : public ConfineTest {
  public:
    ScriptFilesTest() {
        write_file(root() / "clean.awk", "{ print $1 } # system(\"no\")\n");
        write_file(root() / "bad.awk", "BEGIN { system(\"id\") }\n");
        write_file(root() / "getline.awk", "BEGIN { \"date\" |getline x }\n");
        write_file(root() / "reach.awk", "{ print > \"/tmp/x\" }\n");
        write_file(root() / "fix.sed", "s/a/b/g\n1d\n");
        write_file(root() / "bad.sed", "1r /etc/passwd\n");
        write_file(root() / ".ssh/fix.sed", "p\n");
        write_file(base_.path() / "other/fix.sed", "p\n");
        fs::create_directories(root() / "scripts");
        fs::create_symlink("fix.sed", root() / "link.sed");
    }

    WalkState confined_state() const {
        WalkState state;
        const fs::path real = fs::canonical(root());
        state.confinement = Confinement{real, real};
        return state;
    }
};

constexpr std::string_view kLibrary =
    "is looked up on awk's own search path, where the guard can't read it";

TEST_F(ScriptFilesTest, AwkRow) {
    const std::string system = code("awk", "system()");
    const std::vector<Row> rows = {
        {{"awk", "{system(\"ls\")}"}, "fine", system},
        {{"awk", "{print | \"sh\"}"}, "fine", system},
        {{"awk", "\"cmd\" | getline line"}, "fine", system},
        {{"awk", "{ getline }"}, "fine", system},
        {{"gawk", "-e", "BEGIN{system(\"x\")}"}, "fine", code("gawk", "system()")},
        {{"mawk", "--source=BEGIN{system(\"x\")}"}, "fine", code("mawk", "system()")},
        {{"awk", "{print}", "getline.txt"}, "fine", system},
        {{"awk", "{if (a || b) print}", "sub/readme.txt"}, "fine", "fine"},
        {{"awk", "{print \"a|b\"}"}, "fine", "fine"},
        {{"awk", "{n = a / b}"}, "fine", "fine"},
        {{"awk", "$0 ~ /system(/"}, "fine", "fine"},
        {{"awk", "-F:", "-v", "x=1", "{print $1}", "sub/readme.txt"}, "fine", "fine"},
        {{"awk", "{print > \"out\"}"}, "fine", reaches("awk")},
        {{"awk", "@include \"lib.awk\""}, "fine", reaches("awk")},
        {{"nawk", "{@f(1)}"}, "fine", reaches("nawk")},
        {{"awk", "{print (a > b)}"}, "fine", "fine"},
        // gawk reads "case /x/" as a regex, mawk "case / 2" as a division: both readings count.
        {{"gawk", "{switch ($0) { case /\"/: system(\"id\") }}"}, "fine", code("gawk", "system()")},
        {{"mawk", "{case = 4; x = case / 2; system(\"id\"); y = x / 3}"},
         "fine",
         code("mawk", "system()")},
        {{"awk", "{exit /\"/; print > \"f\"}"}, "fine", reaches("awk")},
        {{"timeout", "5", "awk", "BEGIN{system(\"x\")}"}, "fine", system},
        // Program files.
        {{"awk", "-f", "clean.awk", "sub/readme.txt"}, "fine", "fine"},
        {{"awk", "-f", "bad.awk", "sub/readme.txt"}, "fine", bad_script("bad.awk", "awk")},
        {{"awk", "-fgetline.awk"}, "fine", bad_script("getline.awk", "awk")},
        {{"awk", "--file=reach.awk"}, "fine", bad_script("reach.awk", "awk")},
        {{"awk", "-W", "exec", "bad.awk"}, "fine", bad_script("bad.awk", "awk")},
        {{"mawk", "-Wexec", "bad.awk"}, "fine", bad_script("bad.awk", "mawk")},
        {{"awk", "-We", "bad.awk"}, "fine", bad_script("bad.awk", "awk")},
        // gawk looks -i and -l names up on AWKPATH and AWKLIBPATH, not where the guard reads:
        // the readfile extension reads any file.
        {{"awk", "-i", "clean.awk", "1"}, "fine", unread("clean.awk", "awk", kLibrary)},
        {{"gawk", "-l", "readfile", "BEGIN{print readfile(\"/etc/passwd\")}"},
         "fine",
         unread("readfile", "gawk", kLibrary)},
        {{"gawk", "--load=readfile", "1"}, "fine", unread("readfile", "gawk", kLibrary)},
        {{"gawk", "-W", "include", "clean.awk"}, "fine", unread("clean.awk", "gawk", kLibrary)},
        {{"awk", "-f", "missing.awk"}, "fine", unread("missing.awk", "awk", "can't be read")},
        {{"find", ".", "-okdir", "awk", "-f", "clean.awk", "{}", ";"},
         "fine",
         unread("clean.awk", "awk", "may be another file in each folder")},
    };
    EXPECT_ROWS(rows);
}

TEST_F(ScriptFilesTest, SedRow) {
    const std::vector<Row> rows = {
        {{"sed", "-n", "s/a/b/p", "sub/readme.txt"}, "fine", "fine"},
        {{"sed", "1d;$d", "sub/readme.txt"}, "fine", "fine"},
        {{"sed", "s/a/b/w out.txt", "sub/readme.txt"}, "fine", reaches("sed")},
        {{"sed", "e date"}, "fine", reaches("sed")},
        {{"sed", "1r /etc/passwd"}, "fine", reaches("sed")},
        {{"gsed", "-e", "p", "-e", "s/a/b"}, "fine", reaches("gsed")},
        {{"sed", "-i", ".bak", "s/a/b/", "sub/readme.txt"}, "fine", "fine"},
        {{"sed", "-i", ".bak", "s/a/b/e", "sub/readme.txt"}, "fine", reaches("sed")},
        {{"sed", "-i", "s/a/b/", "sub/readme.txt"}, "fine", "fine"},
        {{"sed", "--expression=p"}, "fine", "fine"},
        {{"sed", "--exp", "p"}, "fine", "fine"},
        {{"sed", "-ep"}, "fine", "fine"},
        {{"sed", "-f", "fix.sed", "sub/readme.txt"}, "fine", "fine"},
        {{"sed", "-f", "bad.sed"}, "fine", bad_script("bad.sed", "sed")},
        {{"sed", "-f", "../other/fix.sed"},
         "fine",
         unread("../other/fix.sed", "sed", "is outside the project folder")},
        {{"sed", "-f", ".ssh/fix.sed"}, "fine", unread(".ssh/fix.sed", "sed", kSsh)},
        {{"sed", "-f", "scripts"}, "fine", unread("scripts", "sed", "isn't a regular file")},
        {{"sed", "-f", "link.sed"}, "fine", unread("link.sed", "sed", "isn't a regular file")},
        {{"find", ".", "-execdir", "sed", "-f", "fix.sed", "{}", "+"},
         "fine",
         unread("fix.sed", "sed", "may be another file in each folder")},
    };
    EXPECT_ROWS(rows);
}

TEST_F(ScriptFilesTest, ReadLimitsAndKinds) {
    const WalkState state = confined_state();
    write_file(root() / "full.sed", std::string(script_read_limit, 'p'));
    write_file(root() / "over.sed", std::string(script_read_limit + 1, 'p'));
    write_file(root() / "wide.sed", std::string("\xFF\xFEp\0\n\0", 6));
    write_file(root() / "latin.sed", "s/\xE9/e/\n");
    ASSERT_EQ(::mkfifo((root() / "pipe.sed").c_str(), 0600), 0);

    const GuardedScript full = read_guarded_script(state, "sed", "full.sed");
    EXPECT_EQ(full.refusal, std::nullopt);
    EXPECT_EQ(full.text.size(), script_read_limit);
    EXPECT_EQ(read_guarded_script(state, "sed", "over.sed").refusal.value_or("read"),
              unread("over.sed", "sed", "is too large"));
    EXPECT_EQ(read_guarded_script(state, "sed", "wide.sed").refusal.value_or("read"),
              unread("wide.sed", "sed", "isn't text"));
    EXPECT_EQ(read_guarded_script(state, "sed", "latin.sed").refusal.value_or("read"),
              unread("latin.sed", "sed", "isn't text"));
    // A FIFO would block a reader until a writer comes; the answer comes at once.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_guarded_script(state, "awk", "pipe.sed").refusal.value_or("read"),
              unread("pipe.sed", "awk", "isn't a regular file"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(text_of(read_guarded_script(state, "sed", "fix.sed")), "s/a/b/g\n1d\n");
    EXPECT_EQ(text_of(read_guarded_script(state, "sed", "./sub/../fix.sed")), "s/a/b/g\n1d\n");
    EXPECT_EQ(read_guarded_script(state, "sed", "/dev/zero").refusal.value_or("read"),
              unread("/dev/zero", "sed", "is outside the project folder"));
    EXPECT_EQ(read_guarded_script(state, "sed", "~/x.sed").refusal.value_or("read"),
              unread("~/x.sed", "sed", "is outside the project folder"));
    EXPECT_EQ(read_guarded_script(state, "sed", "notes").refusal.value_or("read"),
              unread("notes", "sed", kSecrets));

    WalkState per_folder = state;
    per_folder.per_folder = true;
    EXPECT_EQ(read_guarded_script(per_folder, "sed", "fix.sed").refusal.value_or("read"),
              unread("fix.sed", "sed", "may be another file in each folder"));

    // Without confinement nothing is read: a missing file and a FIFO give the empty text.
    const WalkState unconfined;
    EXPECT_EQ(text_of(read_guarded_script(unconfined, "sed", "missing.sed")), "");
    EXPECT_EQ(text_of(read_guarded_script(unconfined, "sed", "pipe.sed")), "");
    EXPECT_EQ(text_of(read_guarded_script(unconfined, "sed", "fix.sed")), "");
}

}  // namespace
}  // namespace praxle::agent
