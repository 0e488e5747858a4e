// What the model reads of listings, reads and searches, and the edit rules' texts and line endings.
#include <gtest/gtest.h>

#include <filesystem>

#include "praxle/agent/agent_tools.hpp"
#include "praxle/agent/edits.hpp"
#include "praxle/agent/reading.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "praxle/workspace/files.hpp"

namespace praxle::agent {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

struct Reading : ::testing::Test {
    test_support::TempDir dir;
    fs::path root = fs::canonical(dir.path());
    StopFlag stop = new_stop_flag();

    std::string read(std::string_view rel, std::optional<std::uint64_t> start = {},
                     std::optional<std::uint64_t> end = {}) {
        auto outcome = read_file_lines(root, rel, rel, start, end, stop);
        return outcome ? outcome->summary + "|" + outcome->text : model_error_text(outcome.error());
    }
};

std::string numbered(int count, std::string_view ending = "\n") {
    std::string text;
    for (int i = 1; i <= count; ++i)
        text += "line " + std::to_string(i) + std::string(ending);
    return text;
}

TEST(ResultCap, CutsAtACharacterBoundary) {
    EXPECT_EQ(cap_result(std::string(65536, 'a')), std::string(65536, 'a'));
    std::string text = std::string(65535, 'a') + "é";
    EXPECT_EQ(cap_result(text), std::string(65535, 'a') + "\n… (truncated)");
}

TEST_F(Reading, HeadersCountsAndContinuationNotes) {
    write_file(root / "empty.txt", "");
    write_file(root / "one.txt", "only");
    write_file(root / "three.txt", "a\r\nb\nc\n");
    write_file(root / "big.txt", numbered(3000));
    EXPECT_EQ(read("empty.txt"), "empty.txt (0 lines)|empty.txt (0 lines)\n");
    EXPECT_EQ(read("one.txt"), "one.txt (1 line)|one.txt (1 line)\nonly");
    EXPECT_EQ(read("three.txt"), "three.txt (3 lines)|three.txt (3 lines)\na\nb\nc");
    EXPECT_EQ(read("three.txt", 5),
              "Error (invalid_arguments): start_line 5 is past the end of three.txt (3 lines)");
    EXPECT_EQ(read("empty.txt", 1), "empty.txt (0 lines)|empty.txt (0 lines)\n");
    EXPECT_EQ(read("three.txt", 0, 0), "three.txt (lines 1–0 of 3)|three.txt (lines 1–0 of 3)\n");
    EXPECT_EQ(read("three.txt", 2, 2), "three.txt (lines 2–2 of 3)|three.txt (lines 2–2 of 3)\nb");
    const std::string big = read("big.txt");
    EXPECT_TRUE(big.starts_with("big.txt (lines 1–2000 of 3000)|")) << big.substr(0, 80);
    EXPECT_TRUE(big.ends_with("line 2000"));

    // Lines that pass the byte budget end with the note naming where to go on.
    std::string wide;
    for (int i = 0; i < 100; ++i)
        wide += std::string(1000, 'x') + "\n";
    write_file(root / "wide.txt", wide);
    const std::string cut = read("wide.txt");
    EXPECT_TRUE(cut.ends_with("\n… (truncated at line 65 of 100; continue with start_line 66)"))
        << cut.substr(cut.size() - 80);

    write_file(root / "long.txt", std::string(70000, 'y') + "\nnext\n");
    const std::string long_line = read("long.txt");
    EXPECT_TRUE(long_line.starts_with("long.txt (line 1 of 2)|long.txt (line 1 of 2)\n"));
    EXPECT_TRUE(
        long_line.ends_with("\n… (line 1 is too long to show whole; continue with start_line 2)"));
}

TEST_F(Reading, LargeFilesAreStreamed) {
    std::string log;
    while (log.size() < 3 * 1024 * 1024)
        log += numbered(1000);
    write_file(root / "app.log", log);
    const std::string tail = read("app.log", 100000, 100001);
    EXPECT_TRUE(tail.starts_with("app.log (lines 100000–100001 of ")) << tail.substr(0, 80);
    EXPECT_NE(tail.find("\nline 1000\nline 1"), std::string::npos);

    stop->store(true);
    EXPECT_EQ(read("app.log", 100000), "Error (failed): the read was stopped");
    stop->store(false);

    std::string binary = log;
    binary[100] = '\0';
    write_file(root / "early.bin", binary);
    EXPECT_EQ(read("early.bin"), "Error (failed): early.bin is not a text file");
    std::string late = log;
    late[9000] = '\0';
    write_file(root / "late.log", late);
    EXPECT_TRUE(read("late.log").starts_with("late.log (lines 1–2000 of "));
}

TEST_F(Reading, ProtectedAndBinaryFiles) {
    write_file(root / ".env", "KEY=1");
    write_file(root / "x.bin", std::string("a\0b", 3));
    EXPECT_EQ(read(".env"),
              "Error (not_allowed): .env may contain secrets, so Praxle does not read it");
    EXPECT_EQ(read("x.bin"), "Error (failed): x.bin is not a text file");
}

TEST_F(Reading, SearchNotesComeInTheirOrder) {
    write_file(root / "a.txt", "Hello there\nsecond\n");
    write_file(root / "big1.txt", std::string(1048577, 'z'));
    write_file(root / "big2.txt", std::string(1048577, 'z'));
    auto search = [&](SearchPayload query) {
        auto outcome = search_files(root, query);
        return outcome ? outcome->summary + "|" + outcome->text : model_error_text(outcome.error());
    };
    EXPECT_EQ(search({.query = "hello", .context = 1}),
              "1 matches|a.txt:1: Hello there\na.txt-2- second\n(2 files over 1 MB were not "
              "searched)");
    EXPECT_EQ(search({.query = "foo|bar"}),
              "0 matches|No matches.\n(nothing matched as plain text; this query looks like a "
              "regex, so retry with regex: true)\n(2 files over 1 MB were not searched)");
    EXPECT_EQ(search({.query = "foo|bar", .regex = true}),
              "0 matches|No matches.\n(2 files over 1 MB were not searched)");
    EXPECT_EQ(search({.query = "(", .regex = true}).substr(0, 43),
              "Error (invalid_arguments): invalid search: ");
    for (auto [query, expected] : {std::pair{"a|b", true},
                                   {"x.*", true},
                                   {"^x", true},
                                   {"x$", true},
                                   {"a\\d", true},
                                   {"plain", false},
                                   {"", false}})
        EXPECT_EQ(looks_like_pattern(query), expected) << query;
}

TEST_F(Reading, ListingLinesAndCount) {
    write_file(root / "src/main.rs", "fn main() {}\n");
    write_file(root / "README", "hi");
    auto listed = list_folder(root, "");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->summary, "2 entries");
    EXPECT_EQ(listed->text, "src/\nREADME (2 bytes)");
    fs::create_directories(root / "empty");
    EXPECT_EQ(list_folder(root, "empty")->text, "");
    // Control characters in names are escaped as in JSON: one line per entry.
    write_file(root / "odd/new\nline.py", "print(1)\n");
    write_file(root / "odd/tab\there\x1b", "");
    EXPECT_EQ(list_folder(root, "odd")->text,
              "odd/new\\nline.py (9 bytes)\nodd/tab\\there\\u001b (0 bytes)");
}

TEST(LineEndings, DetectConvertAndKeep) {
    EXPECT_EQ(detect_line_ending("a\r\nb\nc\r\n"), "\r\n");
    EXPECT_EQ(detect_line_ending("a\r\nb\n"), "\n");  // a tie counts as LF
    EXPECT_EQ(detect_line_ending("abc"), "\n");
    EXPECT_EQ(convert_line_endings("a\nb\r\nc\r", "\r\n"), "a\r\nb\r\nc\r");
    EXPECT_EQ(convert_line_endings("a\r\nb", "\n"), "a\nb");

    // A CRLF file and LF old_text: the match takes the file's breaks, so does the new text.
    auto [old_crlf, new_crlf] = keep_line_endings("x\r\ny\r\nz\r\n", "x\ny", "1\n2");
    EXPECT_EQ(old_crlf, "x\r\ny");
    EXPECT_EQ(new_crlf, "1\r\n2");
    // Mixed: found only after normalising, mapped back with the breaks of the matched region.
    auto [old_mixed, new_mixed] = keep_line_endings("a\r\nb\nc\nd\n", "b\nc", "B\nC");
    EXPECT_EQ(old_mixed, "b\nc");
    EXPECT_EQ(new_mixed, "B\nC");
    auto [old_region, new_region] = keep_line_endings("p\nq\r\nr\nz\n", "p\nq\nr", "1\n2");
    EXPECT_EQ(old_region, "p\nq\r\nr");
    EXPECT_EQ(new_region, "1\r\n2");

    EXPECT_EQ(count_occurrences("aaa", "aa"), 2u);
    EXPECT_EQ(count_occurrences("ababab", "abab"), 2u);
    EXPECT_EQ(count_occurrences("abc", "d"), 0u);
    EXPECT_EQ(replace_first("a-b-a", "a", "c"), "c-b-a");
}

TEST_F(Reading, EditsPlanAgainstTheFileAndApplyOnlyIfItIsUnchanged) {
    ToolContext context;
    context.root = root;
    ToolServices services;
    write_file(root / "crlf.txt", "one\r\ntwo\r\n");
    write_file(root / "aaa.txt", "aaa");
    auto plan = [&](std::string_view tool, std::string_view args) {
        return plan_tool_call(services, context, tool, args, Access::Agent, Approval::Manual);
    };
    EXPECT_EQ(
        model_error_text(
            plan("edit_file", R"({"path":"aaa.txt","old_text":"aa","new_text":"b"})").error()),
        "Error (invalid_arguments): old_text appears 2 times in aaa.txt; include more "
        "surrounding text");
    EXPECT_EQ(model_error_text(
                  plan("edit_file", R"({"path":"aaa.txt","old_text":"q","new_text":"b"})").error()),
              "Error (invalid_arguments): old_text was not found in aaa.txt; read the file and "
              "copy the text exactly");
    EXPECT_EQ(model_error_text(
                  plan("edit_file", R"({"path":"aaa.txt","old_text":"","new_text":"b"})").error()),
              "Error (invalid_arguments): old_text is empty; use write_file to create a file");
    write_file(root / ".env", "A=1\n");
    EXPECT_EQ(model_error_text(plan("write_file", R"({"path":".env","content":"x"})").error()),
              "Error (not_allowed): .env may contain secrets, so Praxle does not read it");

    auto edit = plan("edit_file", R"({"path":"crlf.txt","old_text":"one\ntwo","new_text":"1\n2"})");
    ASSERT_TRUE(edit) << model_error_text(edit.error());
    auto done = execute_tool_call(services, context, *edit, stop);
    ASSERT_TRUE(done) << model_error_text(done.error());
    EXPECT_EQ(done->text, "Applied: crlf.txt (+2 −2)");
    EXPECT_EQ(read_file(root / "crlf.txt"), "1\r\n2\r\n");

    // A whole new content takes the CRLF breaks of the file it replaces; a new file is written
    // as sent.
    auto write = plan("write_file", R"({"path":"crlf.txt","content":"a\nb\n"})");
    ASSERT_TRUE(write) << model_error_text(write.error());
    EXPECT_EQ(std::get<PatchPayload>(write->payload).changes[0].new_content, "a\r\nb\r\n");
    auto written = execute_tool_call(services, context, *write, stop);
    ASSERT_TRUE(written) << model_error_text(written.error());
    EXPECT_EQ(read_file(root / "crlf.txt"), "a\r\nb\r\n");
    auto created = plan("write_file", R"({"path":"sub/new.txt","content":"a\r\nb\n"})");
    ASSERT_TRUE(created);
    ASSERT_TRUE(execute_tool_call(services, context, *created, stop));
    EXPECT_EQ(read_file(root / "sub/new.txt"), "a\r\nb\n");

    // A file changed between planning and running: the conflict, and nothing written.
    auto stale = plan("write_file", R"({"path":"crlf.txt","content":"x\n"})");
    ASSERT_TRUE(stale);
    write_file(root / "crlf.txt", "changed meanwhile\r\n");
    auto conflict = execute_tool_call(services, context, *stale, stop);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(model_error_text(conflict.error()),
              "Error (failed): crlf.txt changed on disk since the patch was made");
    EXPECT_EQ(read_file(root / "crlf.txt"), "changed meanwhile\r\n");
}

TEST_F(Reading, JobResultsApplyOnlyToTheTextTheWorkerRead) {
    ToolContext context;
    context.root = root;
    ToolServices services;
    write_file(root / "lib.rs", "fn a() {}\nfn b() {}\n");
    const std::string hash = workspace::content_hash("fn a() {}\nfn b() {}\n");
    DelegatedResult job{
        .job_id = "j1",
        .provider_id = "p",
        .model_id = "small",
        .job_type = JobType::MechanicalEdit,
        .replacements = {{"lib.rs", "fn a", "fn x", hash}, {"lib.rs", "fn b", "fn y", hash}},
        .files = {{"new.rs", "n\n", {}, std::nullopt}}};
    context.finished_jobs["j1"] = job;
    context.direct_jobs.insert("d1");
    auto plan = [&](std::string_view tool, std::string_view args) {
        return plan_tool_call(services, context, tool, args, Access::Agent, Approval::Manual);
    };
    auto applied = plan("edit_file", R"({"path":"lib.rs","from_job":"j1"})");
    ASSERT_TRUE(applied) << model_error_text(applied.error());
    EXPECT_EQ(applied->title, "Apply mechanical_edit from small to lib.rs");
    EXPECT_EQ(applied->provenance->job_id, "j1");
    EXPECT_EQ(std::get<PatchPayload>(applied->payload).changes[0].new_content,
              "fn x() {}\nfn y() {}\n");
    auto file = plan("write_file", R"({"path":"new.rs","from_job":"j1"})");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->title, "Create new.rs from small's mechanical_edit");
    EXPECT_EQ(model_error_text(plan("edit_file", R"({"path":"lib.rs","from_job":"d1"})").error()),
              "Error (invalid_arguments): job d1 changed files directly; its change is already in "
              "the project. Decide with team_review accept, tests_failed or reject.");
    EXPECT_EQ(model_error_text(plan("edit_file", R"({"path":"lib.rs","from_job":"zz"})").error()),
              "Error (invalid_arguments): from_job \"zz\" is not a finished team_delegate job in "
              "this chat (collect a background job with team_wait first)");
    write_file(root / "lib.rs", "fn a() {}\nfn b() {}\n// edited\n");
    EXPECT_EQ(model_error_text(plan("edit_file", R"({"path":"lib.rs","from_job":"j1"})").error()),
              "Error (failed): lib.rs changed since the worker read it; delegate the job again or "
              "edit it yourself");
    write_file(root / "new.rs", "someone else\n");
    EXPECT_EQ(model_error_text(plan("write_file", R"({"path":"new.rs","from_job":"j1"})").error()),
              "Error (failed): new.rs changed since the worker was asked; delegate the job again "
              "or write it yourself");

    context.file_locks["lib.rs"] = FileLock{"j2", FilesBusy::Running};
    EXPECT_EQ(
        model_error_text(
            plan("edit_file", R"({"path":"lib.rs","old_text":"fn a","new_text":"x"})").error()),
        "Error (not_allowed): files_busy: lib.rs belongs to job j2; wait for it with "
        "team_wait or reject it first");
}

}  // namespace
}  // namespace praxle::agent
