// The checks of a worker's proposed edits: exact-once replacements on the job's frozen texts,
// the documentation-only rule per kind of file, owned paths and new files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "praxle/agent/comment_syntax.hpp"
#include "praxle/agent/worker_answer.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::agent {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

JobSpec job_of(std::vector<JobFile> files, std::vector<std::string> owned = {}) {
    JobSpec job;
    job.job_type = JobType::MechanicalEdit;
    job.files = std::move(files);
    job.owned_files = std::move(owned);
    return job;
}

std::string outcome(const JobSpec& job, const std::vector<ReplacementIn>& edits, bool docs_only) {
    auto checked = check_replacements(job, edits, docs_only);
    if (!checked)
        return checked.error();
    std::string out = "ok";
    for (const Replacement& r : *checked)
        out += " [" + r.path + "|" + r.old_text + "|" + r.new_text + "|" + r.file_hash + "]";
    return out;
}

TEST(WorkerEdits, PlainReplacements) {
    const JobSpec job = job_of({JobFile{"src/a.js", "one\ntwo\none two\n", "ha", std::nullopt},
                                JobFile{"b.js", "b\r\nc\r\n", "hb", std::nullopt}},
                               {"src/a.js", "b.js"});
    const JobSpec owned_one = job_of(job.files, {"src/a.js"});
    struct Case {
        const JobSpec& job;
        std::vector<ReplacementIn> edits;
        std::string expected;
    };
    const Case cases[] = {
        // The second replacement is counted in the text the first left.
        {job,
         {{"src\\a.js", "one\ntwo", "1\n2"}, {"src/a.js", "one", "uno"}},
         "ok [src/a.js|one\ntwo|1\n2|ha] [src/a.js|one|uno|ha]"},
        {job,
         {{"src/a.js", "two\none", "x"}, {"src/a.js", "two\none", "y"}},
         "old_text two\none appears 0 times in src/a.js; it must appear exactly once"},
        {job,
         {{"src/a.js", " one ", "x"}},
         "old_text one appears 0 times in src/a.js; it must appear exactly once"},
        {job,
         {{"src/a.js", "one", "x"}},
         "old_text one appears 2 times in src/a.js; it must appear exactly once"},
        {job,
         {{"src/a.js", std::string(50, 'q'), "x"}},
         "old_text " + std::string(40, 'q') +
             "\u2026 appears 0 times in src/a.js; it must appear exactly once"},
        // The file's CRLF endings are kept on both sides.
        {job, {{"b.js", "b\nc", "x\ny"}}, "ok [b.js|b\r\nc|x\r\ny|hb]"},
        {job, {{"c.js", "b", "x"}}, "c.js was not one of the input files"},
        {owned_one, {{"b.js", "b", "x"}}, "b.js is read-only context; only src/a.js may change"},
        {job, {{"b.js", " \n\t", "x"}}, "an old_text is empty"},
        {job, {{"b.js", "b", " ... "}}, "a new_text for b.js is a placeholder, not code"},
        {job, {{"b.js", "b", "\u2026"}}, "a new_text for b.js is a placeholder, not code"},
        {job,
         {{"b.js", "b", "<its replacement>"}},
         "a new_text for b.js is a placeholder, not code"},
        {job,
         {{"b.js", "b", "<the whole file>"}},
         "a new_text for b.js is a placeholder, not code"},
        {job, {{"b.js", "b", "<the whole>"}}, "ok [b.js|b|<the whole>|hb]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome(c.job, c.edits, false), c.expected) << c.edits.front().new_text;
}

TEST(WorkerEdits, DocumentationOnlyPerLanguage) {
    const std::string kCode = "changes code, not only documentation";
    const std::string kTop =
        "puts documentation above the lines at the top of the file that must stay first (a #! "
        "line or a directive comment)";
    struct Case {
        std::string path;
        std::string file;
        std::string old_text;
        std::string new_text;
        std::string refusal;  // empty: passes
    };
    const Case cases[] = {
        // A: comment lines in front, the indentation repeated exactly.
        {"m.py", "class A:\n    def f(self):\n        pass\n",
         "def f(self):", "# Does f.\n    def f(self):", ""},
        {"m.py", "class A:\n    def f(self):\n        pass\n",
         "def f(self):", "# Does f.\n  def f(self):", kCode},
        // After code on its line only a trailing comment can pass.
        {"a.js", "let a = 1; let b = 2;\n", "let b = 2;", "// b\nlet b = 2;", kCode},
        {"a.js", "let a = 1; let b = 2;\n", "let b = 2;", "let b = 2; // b", ""},
        {"a.js", "let a = 1;\n", "let a = 1;\n", "let a = 1;\n/** The a. */\n", ""},
        {"a.js", "let a = 1;\n", "let a = 1;", "/* a */ x\nlet a = 1;", kCode},
        // B: a docstring after the first line; never after a continued line.
        {"m.py", "def f():\n    return 1\n", "def f():\n    return 1\n",
         "def f():\n    \"\"\"Doc.\"\"\"\n    return 1\n", ""},
        {"m.py", "x = 1 + \\\n    2\n", "x = 1 + \\\n    2\n", "x = 1 + \\\n    # two\n    2\n",
         kCode},
        // Lines that must stay first.
        {"run.py", "#!/usr/bin/env python\nimport os\n", "#!/usr/bin/env python\n",
         "# Runs.\n#!/usr/bin/env python\n", kTop},
        {"run.py", "#!/usr/bin/env python\nimport os\n", "import os", "# Tools.\nimport os", ""},
        {"enc.py", "# -*- coding: utf-8 -*-\nimport os\n", "# -*- coding: utf-8 -*-",
         "# Module.\n# -*- coding: utf-8 -*-", kTop},
        {"lib.rs", "#![allow(dead_code)]\nfn main() {}\n", "#![allow(dead_code)]",
         "//! The crate.\n#![allow(dead_code)]", ""},
        {"lib.rs", "#![allow(dead_code)]\nfn main() {}\n", "fn main() {}",
         "/// Entry.\nfn main() {}", ""},
        // Directives are not documentation.
        {"a.go", "package a\n\nfunc F() {}\n", "func F() {}", "//go:noinline\nfunc F() {}", kCode},
        {"a.go", "package a\n\nfunc F() {}\n", "func F() {}", "// F does it.\nfunc F() {}", ""},
        // Inside a bracket or a string.
        {"a.js", "call(a,\n  b);\n", "b);", "// the b\n  b);", kCode},
        {"a.js", "const s = `a\nb`;\n", "b`;", "// x\nb`;", kCode},
        {"d.py", "d = {\n    'a': 1,\n}\n", "'a': 1,", "# the a\n    'a': 1,", ""},
        {"d.py", "d = {\n    'a': 1,\n}\n", "'a': 1,", "\"\"\"the a\"\"\"\n    'a': 1,", kCode},
        // Other comment forms.
        {"a.hs", "f x = x\n", "f x = x", "-- | The identity.\nf x = x", ""},
        {"a.hs", "f x = x\n", "f x = x", "-->\nf x = x", kCode},
        {"a.hs", "f x = x\n", "f x = x", "{- The\n   identity. -}\nf x = x", ""},
        {"a.hs", "f x = x\n", "f x = x", "{-# INLINE f #-}\nf x = x", kCode},
        {"a.lua", "x = 1\n", "x = 1", "--[[ The x.\n]]\nx = 1", ""},
        {"a.sh", "x=1\n", "x=1", "# sets x \\\nx=1", kCode},
        {"notes", "x\n", "x", "# x\nx", "unknown"},
    };
    for (const Case& c : cases) {
        const JobSpec job = job_of({JobFile{c.path, c.file, "h", std::nullopt}});
        const std::string got = outcome(job, {{c.path, c.old_text, c.new_text}}, true);
        std::string expected = "ok [" + c.path + "|" + c.old_text + "|" + c.new_text + "|h]";
        if (c.refusal == "unknown")
            expected = "Praxle does not know how comments are written in " + c.path +
                       ", so it can't tell that a replacement only adds documentation";
        else if (!c.refusal.empty())
            expected = "a replacement in " + c.path + " " + c.refusal;
        EXPECT_EQ(got, expected) << c.path << ": " << c.new_text;
    }
}

TEST(WorkerEdits, OwnedPathsAndNewFiles) {
    const std::vector<std::string> owned = {"src/caf\u00e9.js", "b.js"};
    EXPECT_EQ(check_owned_path(owned, "src\\cafe\u0301.js").value(), "src/caf\u00e9.js");
    EXPECT_EQ(check_owned_path(owned, ".\\c.js").error(),
              "c.js is not one of the files this job owns");

    test_support::TempDir dir;
    const fs::path root = dir.path();
    write_file(root / "old.js", "x\n");
    const std::vector<JobFile> inputs = {JobFile{"in.js", "i", "hi", std::nullopt}};
    auto shown = [&](const FileIn& file) {
        auto checked = check_new_file(root, inputs, file);
        if (!checked)
            return checked.error();
        return checked->path + "|" + checked->file_hash.value_or("null");
    };
    EXPECT_EQ(shown({"././in.js", "new", {}}), "in.js|hi");
    EXPECT_EQ(shown({" ./fresh/x.js ", "new", {}}), "fresh/x.js|null");
    EXPECT_EQ(shown({"old.js", "new", {}}),
              "old.js already exists but was not one of the input files");
    EXPECT_EQ(shown({"./", "new", {}}), "the path or the content is empty");
    EXPECT_EQ(shown({"a.js", " \n", {}}), "the path or the content is empty");
    EXPECT_EQ(shown({"a.js", "<the whole test file>", {}}),
              "the content of a.js is a placeholder, not a file");
    EXPECT_EQ(shown({"../out.js", "new", {}}).rfind("../out.js can't be written: ", 0), 0u);
    EXPECT_FALSE(fs::exists(root / "fresh"));
}

TEST(CommentSyntaxTest, KindsByName) {
    struct Case {
        std::string path;
        std::string kind;
    };
    auto kind_of = [](const CommentSyntax& s) -> std::string {
        if (s.unknown())
            return "unknown";
        std::string out;
        if (s.slash_line)
            out += "//";
        if (s.c_block)
            out += "/*";
        if (s.hash_line)
            out += "#";
        if (s.triple_quoted)
            out += "\"\"\"";
        if (s.dash_line == DashLine::Yes)
            out += "--";
        if (s.extra_block)
            out += " " + s.extra_block->first + s.extra_block->second;
        return out;
    };
    const Case cases[] = {
        {"src/Dockerfile", "#"},
        {"build/app.dockerfile", "#"},
        {"dockerfile.txt", "unknown"},
        {"notes", "unknown"},
        {"README.md", "unknown"},
        {"a.", "unknown"},
        {"lib/Parser.HS", "-- {--}"},
        {"src\\Dockerfile", "unknown"},
        {"src\\a.py", "#\"\"\""},
        {"MAKEFILE", "#"},
        {"CMakeLists.txt", "#"},
        {"a.test.ts", "///*"},
        {"a.JSON", "unknown"},
        {"x.jsonc", "///*"},
        {"q.sql", "/*--"},
        {"m.lua", "-- --[[]]"},
        {"s.css", "/*"},
        {"z.zig", "//"},
        {"c.yaml", "#"},
        {"p.adb", "--"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kind_of(comment_syntax_for_path(c.path)), c.kind) << c.path;
    EXPECT_EQ(comment_syntax_for_path("src/Dockerfile").first_line_markers,
              (std::vector<std::string>{"#syntax=", "#escape=", "#check="}));
}

}  // namespace
}  // namespace praxle::agent
