// team_delegate's rules against a real Git workspace: owned paths, inputs, ranges, the budget,
// the diff jobs, links, and the frozen job they give.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "praxle/agent/team_jobs.hpp"
#include "praxle/agent/tool_args.hpp"
#include "praxle/base/json_read.hpp"
#include "praxle/base/text.hpp"
#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/git_fixtures.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "praxle/workspace/files.hpp"

namespace praxle::agent {
namespace {

namespace fs = std::filesystem;
using test_support::git_in;
using test_support::write_file;

std::string numbered_lines(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i)
        text += "line " + std::to_string(i) + "\n";
    return text;
}

struct Delegation : ::testing::Test {
    test_support::TempDir dir;
    fs::path base = fs::canonical(dir.path());
    test_support::IsolatedGitConfig isolated{base};
    fs::path root = base / "repo";
    ToolContext context;

    Delegation() {
        test_support::make_repository(root, {{"src/menu.js", "export function menu() {}\n"},
                                             {"lib/a.js", "a\n"},
                                             {"big.txt", numbered_lines(120)},
                                             {"README.md", "# Readme\n"},
                                             {"tests/menu.test.js", "test('x')\n"},
                                             {".env", "KEY=1\n"}});
        context.root = root;
        context.git_enabled = true;
    }

    Expected<DelegationPlan, ToolError> delegate(std::string_view args,
                                                 Access access = Access::Edit) {
        auto parsed = json::parse<DelegateArgs>(args);
        EXPECT_TRUE(parsed) << parsed.error().text();
        return validate_delegation(context, *parsed, access);
    }
    std::string outcome(std::string_view args, Access access = Access::Edit) {
        auto plan = delegate(args, access);
        return plan ? plan->title : model_error_text(plan.error());
    }
};

TEST_F(Delegation, RulesInOrder) {
    write_file(root / "pad.txt", std::string(49151, 'x'));
    write_file(root / "pad2.txt", std::string(49152, 'y'));
    fs::create_symlink("src/menu.js", root / "link.js");
    fs::create_hard_link(root / "lib/a.js", root / "hard.js");
    fs::create_directory_symlink("src", root / "sub");
    const std::string kTypes =
        "summarize_file, find_usages, write_docstrings, draft_commit_message, review_diff, "
        "write_unit_test, mechanical_edit, code_task";
    struct Case {
        std::string args;
        std::string expected;
        Access access = Access::Edit;
    };
    const Case cases[] = {
        {R"({"job_type":"Code_task","instructions":"x"})",
         "Error (invalid_arguments): unknown job_type \"Code_task\"; use one of " + kTypes},
        {R"({"job_type":"a\"b\n","instructions":"x"})",
         "Error (invalid_arguments): unknown job_type \"a\\\"b\\n\"; use one of " + kTypes},
        {R"({"job_type":"summarize_file","instructions":"x","strategy":"fast"})",
         "Error (invalid_arguments): strategy \"fast\" is not available yet; use "
         "delegate_and_verify or leave it out"},
        {R"({"job_type":"summarize_file","instructions":" \n\t"})",
         "Error (invalid_arguments): say what the worker should do in instructions"},
        {R"({"job_type":"code_task","instructions":"x","inputs":{"owned_files":["a.js"]}})",
         "Error (invalid_arguments): code_task changes files, so it needs Edit access or more; "
         "below that the leader only reads",
         Access::Ask},
        {R"({"job_type":"write_unit_test","instructions":"x","inputs":{"files":["src/menu.js"],
            "owned_files":["src/a.js","src\\a.js"]}})",
         "Delegate write_unit_test: src/menu.js"},
        {R"({"job_type":"code_task","instructions":"x","inputs":{"owned_files":["src/../lib/a.js"]}})",
         "Error (invalid_arguments): src/../lib/a.js can't be owned: it goes up a folder with "
         "`..`, which an owned path may not; name the file by its path from the workspace root "
         "(lib/a.js if that is the one you mean)"},
        {R"({"job_type":"code_task","instructions":"x","inputs":{"owned_files":["a/.."]}})",
         "Error (invalid_arguments): a/.. can't be owned: it goes up a folder with `..`, which "
         "an owned path may not; name the file by its path from the workspace root"},
        {R"({"job_type":"code_task","instructions":"x","inputs":{"owned_files":["../a.js"]}})",
         "Error (invalid_arguments): ../a.js can't be owned: it is outside the workspace"},
        {R"({"job_type":"code_task","instructions":"x","inputs":{"owned_files":[" "]}})",
         "Error (invalid_arguments): an owned_files entry is empty"},
        {R"({"job_type":"write_unit_test","instructions":"x","inputs":{"files":["src/menu.js"]}})",
         "Error (invalid_arguments): write_unit_test needs exactly one test file to write in "
         "inputs.owned_files, e.g. {\"inputs\": {\"files\": [\"src/menu.js\"], \"owned_files\": "
         "[\"tests/menu.test.js\"]}}; the code under test goes in inputs.files"},
        {R"({"job_type":"code_task","instructions":"x"})",
         "Error (invalid_arguments): code_task needs the files the worker may write in "
         "inputs.owned_files, e.g. {\"inputs\": {\"owned_files\": [\"src/menu.js\"]}}; it may "
         "only change those"},
        {R"({"job_type":"mechanical_edit","instructions":"x","inputs":{"files":["lib/a.js"],
            "owned_files":["src/new.js"]}})",
         "Error (invalid_arguments): mechanical_edit only changes files that exist, and "
         "src/new.js does not; use code_task to create it"},
        // The owned list is dropped for a job that changes nothing.
        {R"({"job_type":"summarize_file","instructions":"x","inputs":{"files":["lib/a.js"],
            "owned_files":["../x"]}})",
         "Delegate summarize_file: lib/a.js"},
        // An existing owned test file is an input of its own.
        {R"({"job_type":"write_unit_test","instructions":"x","inputs":{
            "owned_files":["tests/menu.test.js"]}})",
         "Delegate write_unit_test: tests/menu.test.js"},
        {R"({"job_type":"summarize_file","instructions":"x","inputs":{"files":["big.txt",
            {"path":"./big.txt","start_line":1,"end_line":2}]}})",
         "Error (invalid_arguments): ./big.txt is listed more than once in inputs.files; give it "
         "once, as one line range that covers every part the worker needs or as the whole file"},
        {R"({"job_type":"mechanical_edit","instructions":"x","inputs":{"files":[
            {"path":"big.txt","start_line":1,"end_line":2}]}})",
         "Error (invalid_arguments): big.txt is a file the worker may change, so it needs all of "
         "it; a line range is only for read-only context"},
        {R"({"job_type":"summarize_file","instructions":"x","inputs":{"files":[
            {"path":"big.txt","start_line":0,"end_line":5}]}})",
         "Error (invalid_arguments): lines 0\u20135 are not a range of big.txt, which has 120 "
         "lines"},
        {R"({"job_type":"summarize_file","instructions":"x","inputs":{"files":[
            {"path":"big.txt","start_line":121,"end_line":130}]}})",
         "Error (invalid_arguments): lines 121\u2013130 are not a range of big.txt, which has "
         "120 lines"},
        {R"({"job_type":"summarize_file","instructions":"x","inputs":{"files":[".env"]}})",
         "Error (not_allowed): .env may contain secrets, so Praxle does not read it"},
        {R"({"job_type":"summarize_file","instructions":"x"})",
         "Error (invalid_arguments): summarize_file needs the files to work on in inputs.files, "
         "e.g. {\"inputs\": {\"files\": [\"game.js\"]}}; naming them in instructions isn't "
         "enough, the worker only sees the inputs"},
        {R"({"job_type":"find_usages","instructions":"x","inputs":{"text":"   "}})",
         "Error (invalid_arguments): find_usages needs the symbol to look for in inputs.text"},
        {R"({"job_type":"find_usages","instructions":"x","inputs":{"text":"menu"}})",
         "Delegate find_usages: \"menu\""},
        {R"({"job_type":"review_diff","instructions":"x"})",
         "Error (invalid_arguments): there are no changes to look at; pass the text in "
         "inputs.text"},
        {R"({"job_type":"summarize_file","instructions":"x","inputs":{"files":["pad.txt"]}})",
         "Delegate summarize_file: pad.txt"},
        {R"({"job_type":"summarize_file","instructions":"xy","inputs":{"files":["pad.txt"]}})",
         "Error (invalid_arguments): budget_exceeded: the inputs are 48 KB; a job may carry at "
         "most 48 KB. Largest: pad.txt 47 KB, 1 lines. Hand over only the part the worker reads, "
         "as {\"path\": ..., \"start_line\": ..., \"end_line\": ...} in inputs.files, or split "
         "the job. A file the worker changes can't be a part: if that is the one too big, do the "
         "job yourself."},
        {R"({"job_type":"summarize_file","instructions":"x","inputs":{"files":["big.txt",
            "pad2.txt", "lib/a.js", "src/menu.js"]}})",
         "Error (invalid_arguments): budget_exceeded: the inputs are 48 KB; a job may carry at "
         "most 48 KB. Largest: pad2.txt 48 KB, 1 lines, big.txt 0 KB, 120 lines, src/menu.js "
         "0 KB, 1 lines. Hand over only the part the worker reads, as {\"path\": ..., "
         "\"start_line\": ..., \"end_line\": ...} in inputs.files, or split the job. A file the "
         "worker changes can't be a part: if that is the one too big, do the job yourself."},
        {R"({"job_type":"code_task","instructions":"x","inputs":{"owned_files":["link.js"]}})",
         "Error (invalid_arguments): link.js can't be owned: it goes through a symbolic link, so "
         "the same file has a second path that a job's file lock would not cover; name it as "
         "src/menu.js"},
        {R"({"job_type":"code_task","instructions":"x","inputs":{"owned_files":["sub/new.js"]}})",
         "Error (invalid_arguments): sub/new.js can't be owned: it goes through a symbolic link, "
         "so the same file has a second path that a job's file lock would not cover; name it as "
         "src/new.js"},
        {R"({"job_type":"code_task","instructions":"x","inputs":{"owned_files":["/etc/passwd"]}})",
         "Error (invalid_arguments): /etc/passwd can't be owned: invalid path: /etc/passwd: use a "
         "path relative to the workspace root: etc/passwd"},
        {R"({"job_type":"code_task","instructions":"x","inputs":{"owned_files":["hard.js"]}})",
         "Error (invalid_arguments): hard.js can't be owned: it is a hard link, so the same file "
         "has a second name that a job's file lock would not cover; change it yourself"},
        {R"({"job_type":"write_docstrings","instructions":"x","inputs":{"files":["README.md"]}})",
         "Error (invalid_arguments): write_docstrings can't take README.md: Praxle does not know "
         "how comments are written in that kind of file, so it could not tell that the result "
         "only adds documentation. Write its comments yourself, or use mechanical_edit and read "
         "the change"},
        {R"({"job_type":"code_task","instructions":"x","inputs":{"files":["lib/a.js"],
            "owned_files":["src/menu.js","src/new.js"]}})",
         "Delegate code_task: src/menu.js, src/new.js"},
        {R"({"job_type":"summarize_file","instructions":"x","inputs":{"files":["lib/a.js",
            "src/menu.js"]}})",
         "Delegate summarize_file: 2 files"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome(c.args, c.access), c.expected) << c.args;
}

TEST_F(Delegation, FreezesWhatTheWorkerSees) {
    auto plan = delegate(R"({"job_type":"code_task","instructions":" do it ","acceptance":"  ",
        "worker":"w","reason":"r","inputs":{"owned_files":["src/menu.js","src\\menu.js","new.js"],
        "files":["src/menu.js",{"path":"big.txt","start_line":118,"end_line":500}],"text":"t"}})");
    ASSERT_TRUE(plan) << plan.error().message;
    const std::string menu = "export function menu() {}\n";
    JobSpec expected;
    expected.job_type = JobType::CodeTask;
    expected.instructions = " do it ";
    expected.files = {
        JobFile{"src/menu.js", menu, workspace::content_hash(menu), std::nullopt},
        JobFile{"big.txt", "line 118\nline 119\nline 120",
                workspace::content_hash(numbered_lines(120)), "lines 118\u2013120 of 120"}};
    expected.owned_files = {"src/menu.js", "new.js"};
    expected.text = "t";
    expected.worker = "w";
    expected.reason = "r";
    expected.wait = false;
    EXPECT_EQ(plan->job, expected);
    EXPECT_EQ(list_job_writable_files(plan->job),
              (std::vector<std::string>{"src/menu.js", "new.js"}));
    EXPECT_EQ(list_read_only_inputs(plan->job), std::vector<std::string>{"big.txt"});

    auto summary = delegate(
        R"({"job_type":"summarize_file","instructions":"x","inputs":{"files":[
            {"path":"big.txt","start_line":1,"end_line":500}]}})");
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->job.wait);
    EXPECT_EQ(summary->job.files.at(0).range_note, "lines 1\u2013120 of 120");
    EXPECT_EQ(summary->job.files.at(0).content,
              std::string(trim_end_white_space(numbered_lines(120))));
    EXPECT_TRUE(list_job_writable_files(summary->job).empty());

    auto edit = delegate(R"({"job_type":"mechanical_edit","instructions":"x","wait":true,
        "inputs":{"files":["lib/a.js"]}})");
    ASSERT_TRUE(edit);
    EXPECT_TRUE(edit->job.wait);
    EXPECT_EQ(list_job_writable_files(edit->job), std::vector<std::string>{"lib/a.js"});
}

TEST_F(Delegation, DiffJobsReadGit) {
    write_file(root / "lib/a.js", "staged\n");
    git_in(root, {"add", "lib/a.js"});
    write_file(root / "src/menu.js", "unstaged\n");
    auto commit = delegate(R"({"job_type":"draft_commit_message","instructions":"x"})");
    ASSERT_TRUE(commit) << commit.error().message;
    EXPECT_EQ(commit->title, "Delegate draft_commit_message: the diff");
    ASSERT_TRUE(commit->job.text);
    EXPECT_NE(commit->job.text->find("+staged"), std::string::npos);
    EXPECT_EQ(commit->job.text->find("unstaged"), std::string::npos);

    auto review = delegate(R"({"job_type":"review_diff","instructions":"x"})");
    ASSERT_TRUE(review);
    EXPECT_NE(review->job.text->find("+unstaged"), std::string::npos);
    EXPECT_EQ(review->job.text->find("+staged"), std::string::npos);

    auto given = delegate(R"({"job_type":"review_diff","instructions":"x","inputs":{"text":"d"}})");
    ASSERT_TRUE(given);
    EXPECT_EQ(given->job.text, "d");

    context.git_enabled = false;
    EXPECT_EQ(outcome(R"({"job_type":"review_diff","instructions":"x"})"),
              "Error (invalid_arguments): Git is turned off for this workspace; pass the text to "
              "look at in inputs.text");
    context.git_enabled = true;
    context.root = base;  // not a repository
    auto outside = delegate(R"({"job_type":"review_diff","instructions":"x"})");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().kind, ToolErrorKind::Failed);
}

// The planner hands team_delegate to the rules it is given and plans the frozen job.
TEST_F(Delegation, PlannedThroughTheToolServices) {
    ToolServices services;
    services.validate_delegation = validate_delegation;
    context.leads_team = true;
    auto planned = plan_tool_call(services, context, "team_delegate",
                                  R"({"job_type":"summarize_file","instructions":"x",
                                      "inputs":{"files":["lib/a.js"]}})",
                                  Access::Ask, Approval::Manual);
    ASSERT_TRUE(planned) << planned.error().message;
    EXPECT_EQ(planned->title, "Delegate summarize_file: lib/a.js");
    const auto* payload = std::get_if<DelegatePayload>(&planned->payload);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->job.files.at(0).content, "a\n");
    auto refused = plan_tool_call(services, context, "team_delegate",
                                  R"({"job_type":"code_task","instructions":"x",
                                      "inputs":{"owned_files":["a.js"]}})",
                                  Access::Ask, Approval::Manual);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ToolErrorKind::InvalidArguments);
}

}  // namespace
}  // namespace praxle::agent
