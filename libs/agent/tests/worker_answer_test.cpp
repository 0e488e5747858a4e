// Worker replies turned into results, declines and invalid answers, against jobs delegated in a
// real Git workspace that no answer changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "praxle/agent/team_jobs.hpp"
#include "praxle/agent/tool_args.hpp"
#include "praxle/agent/worker_answer.hpp"
#include "praxle/base/json_read.hpp"
#include "praxle/base/json_value.hpp"
#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/git_fixtures.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "praxle/workspace/files.hpp"

namespace praxle::agent {
namespace {

namespace fs = std::filesystem;
using test_support::git_in;

std::string shown(const Expected<nlohmann::json, AnswerError>& parsed) {
    if (parsed)
        return json::dump_compact(*parsed);
    return (parsed.error().kind == AnswerError::Kind::Declined ? "declined: " : "invalid: ") +
           parsed.error().text;
}

TEST(WorkerAnswerParse, FindsTheObject) {
    std::string reason_301;
    for (int i = 0; i < 301; ++i)
        reason_301 += "\u00e9";
    std::string reason_300;
    for (int i = 0; i < 300; ++i)
        reason_300 += "\u00e9";
    const std::pair<std::string, std::string> cases[] = {
        // The object after a reasoning block, though the reasoning holds braces.
        {"I think {a} and {b}</think>\n{\"summary\": \"x\"}", R"({"summary":"x"})"},
        // A later marker is tried when the text after the first holds no object.
        {"</think> {no</think> {\"a\": 1}", R"({"a":1})"},
        // No marker: prose around one object.
        {"Here it is: {\"a\": [1, 2]} hope that helps", R"({"a":[1,2]})"},
        {"Use {braces} like {\"a\": 1}",
         "invalid: the answer is not valid JSON: key must be a "
         "string at line 1 column 2"},
        // The marker only inside the object's strings: read whole.
        {R"({"summary": "it ends with </think> here"})",
         R"({"summary":"it ends with </think> here"})"},
        // Nothing after the last marker parses: its own cut is the candidate.
        {"{</think> {\"summary\": nope}",
         "invalid: the answer is not valid JSON: expected ident "
         "at line 1 column 14"},
        {"{\"a\": 1} </think> done", "invalid: the answer is not a JSON object"},
        {"no object at all", "invalid: the answer is not a JSON object"},
        {"} before {", "invalid: the answer is not a JSON object"},
        {R"({"declined": true})", "declined: no reason given"},
        {R"({"declined": true, "reason": 3, "summary": "x"})", "declined: no reason given"},
        {R"({"declined": true, "reason": ""})", "declined: "},
        {R"({"declined": true, "reason": ")" + reason_301 + R"("})",
         "declined: " + reason_300 + "\u2026"},
        {R"({"declined": "yes", "reason": "r"})", R"({"declined":"yes","reason":"r"})"},
        {R"({"b": 1, "a": 2, "b": 3})", R"({"a":2,"b":3})"},
    };
    for (const auto& [reply, expected] : cases)
        EXPECT_EQ(shown(parse_worker_answer(reply)), expected) << reply;

    std::string padded = R"({"summary": "x"})";
    padded += std::string(kWorkerAnswerMaxBytes - padded.size(), ' ');
    EXPECT_EQ(shown(parse_worker_answer(padded)), R"({"summary":"x"})");
    EXPECT_EQ(shown(parse_worker_answer(padded + " ")), "invalid: the answer is too long");
}

struct WorkerAnswers : ::testing::Test {
    test_support::TempDir dir;
    fs::path base = fs::canonical(dir.path());
    test_support::IsolatedGitConfig isolated{base};
    fs::path root = base / "repo";
    std::string tree_before;

    WorkerAnswers() {
        test_support::make_repository(root, {{"src/menu.js", "const a = 1;\nconst a = 1;\n"},
                                             {"src/two.js", "one\ntwo\n"},
                                             {"tests/menu.test.js", "test('old')\n"}});
        tree_before = tree_hash();
    }
    ~WorkerAnswers() override { EXPECT_EQ(tree_hash(), tree_before); }

    std::string tree_hash() {
        git_in(root, {"add", "-A"});
        return git_in(root, {"write-tree"});
    }

    JobSpec job(std::string_view args) {
        auto parsed = json::parse<DelegateArgs>(args);
        EXPECT_TRUE(parsed) << parsed.error().text();
        ToolContext context;
        context.root = root;
        auto plan = validate_delegation(context, *parsed, Access::Edit);
        EXPECT_TRUE(plan) << plan.error().message;
        return plan ? plan->job : JobSpec{};
    }
    std::string check(const JobSpec& spec, std::string_view answer) {
        auto checked = process_worker_answer(root, spec, answer);
        if (checked)
            return checked->headline + " | " + checked->result;
        return (checked.error().kind == AnswerError::Kind::Declined ? "declined: " : "invalid: ") +
               checked.error().text;
    }
};

TEST_F(WorkerAnswers, ReadOnlyJobs) {
    const JobSpec summary = job(R"({"job_type":"summarize_file","instructions":"x",
        "inputs":{"files":["src/two.js"]}})");
    const JobSpec usages =
        job(R"({"job_type":"find_usages","instructions":"x","inputs":{"text":"one"}})");
    const JobSpec commit = job(R"({"job_type":"draft_commit_message","instructions":"x",
        "inputs":{"text":"diff"}})");
    const JobSpec review =
        job(R"({"job_type":"review_diff","instructions":"x","inputs":{"text":"diff"}})");
    const std::string long_subject(61, 's');
    struct Case {
        const JobSpec& job;
        std::string answer;
        std::string expected;
    };
    const Case cases[] = {
        {summary,
         "thinking</think>{\"symbols\": [\"menu\"], \"summary\": \" three  short words \"}",
         R"(3 words | {"summary":" three  short words ","symbols":["menu"]})"},
        {summary, R"({"summary": "one"})", R"(1 words | {"summary":"one","symbols":[]})"},
        {summary, R"({"summary": " \n "})", "invalid: the summary is empty"},
        {summary, R"({"declined": false, "summary": "x"})",
         "invalid: the answer does not match the schema: unknown field `declined`, expected "
         "`summary` or `symbols`"},
        // Members are read in the byte order of their names, whatever order they came in.
        {summary, R"({"zzz": 1, "summary": 5})",
         "invalid: the answer does not match the schema: invalid type: integer `5`, expected a "
         "string"},
        {summary, R"({"summary": null})",
         "invalid: the answer does not match the schema: invalid type: null, expected a string"},
        {usages, R"({"locations": []})", R"(0 locations | {"locations":[]})"},
        {usages,
         R"({"locations": [["src/two.js", 2], {"path": "src/two.js", "line": 1, "note": "n"}]})",
         R"(2 locations | {"locations":[{"path":"src/two.js","line":2,"note":""},)"
         R"({"path":"src/two.js","line":1,"note":"n"}]})"},
        {usages, R"({"locations": [{"path": "src/two.js", "line": 3}]})",
         "invalid: src/two.js has no line 3"},
        {usages, R"({"locations": [{"path": "src/two.js", "line": 0}]})",
         "invalid: src/two.js has no line 0"},
        {usages, R"({"locations": [{"path": "nope.js", "line": 1}]})",
         "invalid: nope.js is not a readable file"},
        {usages, R"({"locations": [{"path": "src/two.js", "line": -1}]})",
         "invalid: the answer does not match the schema: invalid value: integer `-1`, expected "
         "u32"},
        {usages, R"({"locations": [{"path": "src/two.js", "line": 1.0}]})",
         "invalid: the answer does not match the schema: invalid type: floating point `1.0`, "
         "expected u32"},
        {usages, R"({"locations": [["src/two.js", 1, "n", 4]]})",
         "invalid: the answer does not match the schema: invalid length 4, expected struct "
         "Location with 3 elements"},
        {usages, R"({"locations": [{"zeta": 1, "line": "x"}]})",
         "invalid: the answer does not match the schema: invalid type: string \"x\", expected "
         "u32"},
        {usages, R"({"locations": [{"line": 1}]})",
         "invalid: the answer does not match the schema: missing field `path`"},
        {commit, R"({"subject": "  Fix the menu  "})",
         R"(Fix the menu | {"subject":"  Fix the menu  ","body":""})"},
        {commit, R"({"subject": ")" + long_subject + R"(", "body": "b"})",
         std::string(60, 's') + "\u2026 | {\"subject\":\"" + long_subject + "\",\"body\":\"b\"}"},
        {commit, R"({"subject": "Fix\n"})", "invalid: the subject must be one non-empty line"},
        {commit, R"({"subject": " "})", "invalid: the subject must be one non-empty line"},
        {review, R"({"findings": [], "verdict": "approve"})",
         R"(0 findings, approve | {"findings":[],"verdict":"approve"})"},
        {review,
         R"({"verdict": "request_changes", "findings": [{"severity": "high", "message": "m"}]})",
         R"(1 finding, request changes | {"findings":[{"path":"","line":null,"severity":"high",)"
         R"("message":"m"}],"verdict":"request_changes"})"},
        {review, R"({"findings": [{"severity": "urgent", "message": "m"}], "verdict": "comment"})",
         "invalid: the answer does not match the schema: unknown variant `urgent`, expected one "
         "of `high`, `medium`, `low`"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check(c.job, c.answer), c.expected) << c.answer;
}

TEST_F(WorkerAnswers, JobsThatChangeFiles) {
    const std::string two_hash = workspace::content_hash("one\ntwo\n");
    const std::string test_hash = workspace::content_hash("test('old')\n");
    const JobSpec edit =
        job(R"({"job_type":"mechanical_edit","instructions":"x","inputs":{"files":["src/menu.js",
            "src/two.js"]}})");
    const JobSpec docs = job(
        R"({"job_type":"write_docstrings","instructions":"x","inputs":{"files":["src/two.js"]}})");
    const JobSpec unit = job(R"({"job_type":"write_unit_test","instructions":"x","inputs":{
        "files":["src/two.js"],"owned_files":["tests/menu.test.js"]}})");
    const JobSpec fresh = job(R"({"job_type":"write_unit_test","instructions":"x","inputs":{
        "files":["src/two.js"],"owned_files":["tests/new.test.js"]}})");
    const JobSpec code = job(R"({"job_type":"code_task","instructions":"x","inputs":{
        "files":["src/menu.js"],"owned_files":["src/two.js","src/new.js"]}})");
    struct Case {
        const JobSpec& job;
        std::string answer;
        std::string expected;
    };
    const Case cases[] = {
        {edit, R"({"replacements": []})", "declined: it found nothing to change"},
        {docs, R"({"replacements": []})", "declined: it found nothing to document"},
        {docs, R"({})",
         "invalid: the answer does not match the schema: missing field `replacements`"},
        {edit,
         R"({"replacements": [{"path": "src/menu.js", "old_text": "const a = 1;", "new_text": "let a = 1;"}]})",
         "invalid: old_text const a = 1; appears 2 times in src/menu.js; it must appear exactly "
         "once"},
        {edit,
         R"({"replacements": [{"path": "src\\two.js", "old_text": "two", "new_text": "2"},
                              {"path": "src/two.js", "old_text": "one\n2", "new_text": "1\n2"}]})",
         "2 replacements | {\"replacements\":[{\"path\":\"src/two.js\",\"old_text\":\"two\","
         "\"new_text\":\"2\",\"file_hash\":\"" +
             two_hash +
             "\"},{\"path\":\"src/two.js\","
             "\"old_text\":\"one\\n2\",\"new_text\":\"1\\n2\",\"file_hash\":\"" +
             two_hash + "\"}]}"},
        {docs,
         R"({"replacements": [{"path": "src/two.js", "old_text": "two", "new_text": "// the second\ntwo"}]})",
         "1 replacement | {\"replacements\":[{\"path\":\"src/two.js\",\"old_text\":\"two\","
         "\"new_text\":\"// the second\\ntwo\",\"file_hash\":\"" +
             two_hash + "\"}]}"},
        {unit, R"({"path": "src/other.js", "content": "x"})",
         "invalid: src/other.js is not one of the files this job owns"},
        {unit,
         R"({"path": "tests\\menu.test.js", "content": "a\nb\r\nc", "covers": ["one", "two"]})",
         "tests/menu.test.js (3 lines, covers 2) | {\"path\":\"tests/menu.test.js\",\"content\":"
         "\"a\\nb\\r\\nc\",\"covers\":[\"one\",\"two\"],\"file_hash\":\"" +
             test_hash + "\"}"},
        {fresh, R"({"path": "tests/new.test.js", "content": "t\n"})",
         R"(tests/new.test.js (1 lines) | {"path":"tests/new.test.js","content":"t\n",)"
         R"("covers":[],"file_hash":null})"},
        {fresh, R"({"path": "tests/new.test.js", "content": "..."})",
         "invalid: the content of tests/new.test.js is a placeholder, not a file"},
        {code, R"({})", "invalid: there are no replacements or files"},
        {code, R"({"replacements": [{"path": "src/menu.js", "old_text": "a", "new_text": "b"}]})",
         "invalid: src/menu.js is not one of the files this job owns"},
        {code,
         R"({"files": [{"path": "src/new.js", "content": "1"}, {"path": "src\\new.js", "content": "2"}]})",
         "invalid: src/new.js is written twice"},
        {code,
         R"({"replacements": [{"path": "./src/two.js", "old_text": "one", "new_text": "1"}],
             "files": [{"path": "src/two.js", "content": "2"}]})",
         "invalid: src/two.js is both edited and rewritten"},
        {code, R"({"files": [{"path": "src/new.js", "content": "n"}], "notes": "  unsure  "})",
         R"(0 replacements, 1 file | {"replacements":[],"files":[{"path":"src/new.js",)"
         R"("content":"n","covers":[],"file_hash":null}],"notes":"unsure"})"},
        {code,
         R"({"replacements": [{"path": "src/two.js", "old_text": "two", "new_text": "three"}],
             "files": [{"path": "src/new.js", "content": "n"}]})",
         "1 replacement, 1 file | {\"replacements\":[{\"path\":\"src/two.js\",\"old_text\":"
         "\"two\",\"new_text\":\"three\",\"file_hash\":\"" +
             two_hash +
             "\"}],\"files\":[{"
             "\"path\":\"src/new.js\",\"content\":\"n\",\"covers\":[],\"file_hash\":null}],"
             "\"notes\":\"\"}"},
        {code,
         R"({"replacements": [{"path": "src/two.js", "old_text": "gone", "new_text": "x"}],
             "files": [{"path": "src/menu.js", "content": "n"}]})",
         "invalid: src/menu.js is not one of the files this job owns"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check(c.job, c.answer), c.expected) << c.answer;
}

TEST(StoredResults, ReadStrictlyWhereItMatters) {
    auto replacement = read_replacement_json(
        R"( {"path":"a","old_text":"o","new_text":"n","file_hash":"h","x":[1]})");
    ASSERT_TRUE(replacement);
    EXPECT_EQ(*replacement, (Replacement{"a", "o", "n", "h"}));
    EXPECT_EQ(read_replacement_json(R"(["a","o","n","h"])").value(),
              (Replacement{"a", "o", "n", "h"}));
    EXPECT_EQ(
        read_replacement_json(R"({"path":"a","old_text":"o","new_text":"n"})").error().message,
        "missing field `file_hash`");
    EXPECT_EQ(
        read_new_file_json(R"({"path":"a","path":"b","content":"c","covers":[]})").error().message,
        "duplicate field `path`");

    auto files = read_new_files_json(
        R"([{"path":"a","content":"c","covers":["x"]},{"path":"b","content":"d","covers":[],"file_hash":"h"}])");
    ASSERT_TRUE(files);
    EXPECT_EQ(*files, (std::vector<NewFile>{NewFile{"a", "c", {"x"}, std::nullopt},
                                            NewFile{"b", "d", {}, "h"}}));
    std::string written;
    write_new_file(written, files->at(0));
    EXPECT_EQ(written, R"({"path":"a","content":"c","covers":["x"],"file_hash":null})");
    EXPECT_EQ(read_new_file_json(written).value(), files->at(0));
}

}  // namespace
}  // namespace praxle::agent
