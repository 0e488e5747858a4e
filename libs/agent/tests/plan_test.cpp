// Planning a tool call: the gates in their order, titles, clamps and the helpers of planning.
#include <gtest/gtest.h>

#include <filesystem>

#include "praxle/agent/agent_tools.hpp"
#include "praxle/test_support/scoped_env.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::agent {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

struct Planning : ::testing::Test {
    test_support::TempDir dir;
    fs::path root;
    ToolContext context;
    ToolServices services;

    Planning() {
        root = fs::canonical(dir.path()) / "ws";
        fs::create_directories(root);
        context.root = root;
        context.git_enabled = true;
    }

    Expected<PlannedAction, ToolError> plan(std::string_view tool, std::string_view args,
                                            Access access = Access::Agent,
                                            Approval approval = Approval::Manual) {
        return plan_tool_call(services, context, tool, args, access, approval);
    }
    std::string refusal(std::string_view tool, std::string_view args,
                        Access access = Access::Agent) {
        auto planned = plan(tool, args, access);
        return planned ? std::string("planned") : model_error_text(planned.error());
    }
    std::string title(std::string_view tool, std::string_view args) {
        auto planned = plan(tool, args);
        return planned ? planned->title : model_error_text(planned.error());
    }
};

TEST_F(Planning, GatesComeInOrderBeforeTheArguments) {
    context.git_enabled = false;
    EXPECT_EQ(refusal("Workspace_List", "{}"),
              "Error (unknown_tool): unknown tool \"Workspace_List\"");
    EXPECT_EQ(refusal("git_status", "{", Access::None),
              "Error (not_allowed): git_status is not available in this chat's access mode (none)");
    EXPECT_EQ(refusal("edit_file", "{", Access::Ask),
              "Error (not_allowed): edit_file is not available in this chat's access mode (ask)");
    EXPECT_EQ(refusal("git_diff", "{"),
              "Error (not_allowed): Git is turned off for this workspace, so git_diff isn't "
              "available");
    EXPECT_EQ(refusal("team_wait", "{"),
              "Error (not_allowed): team_wait needs this chat's model to be the team's leader, "
              "with at least one worker");
    context.leads_team = true;
    EXPECT_EQ(refusal("team_wait", "{"),
              "Error (invalid_arguments): EOF while parsing an object at line 1 column 1");
}

TEST_F(Planning, TitlesOfEachKind) {
    context.leads_team = true;
    write_file(root / "a.txt", "one\n");
    EXPECT_EQ(title("workspace_list", ""), "List the workspace root");
    EXPECT_EQ(title("workspace_list", R"({"path":"src"})"), "List src");
    EXPECT_EQ(title("workspace_read", R"({"path":"a.txt","start_line":10,"end_line":10})"),
              "Read a.txt (lines 10–10)");
    EXPECT_EQ(title("workspace_read", R"({"path":"a.txt","start_line":3})"),
              "Read a.txt (from line 3)");
    EXPECT_EQ(title("workspace_read", R"({"path":"a.txt","end_line":3})"), "Read a.txt");
    EXPECT_EQ(title("workspace_read", R"({"path":"a.txt","start_line":10,"end_line":9})"),
              "Error (invalid_arguments): end_line 9 is before start_line 10");
    EXPECT_EQ(title("workspace_search", R"({"query":"Hello"})"), "Search for \"Hello\"");
    EXPECT_EQ(title("git_status", "[]"), "Git status");
    EXPECT_EQ(title("git_diff", R"({"staged":true})"), "Git staged diff of all files");
    EXPECT_EQ(title("git_diff", R"({"path":"src/.env"})"),
              "Error (not_allowed): src/.env: may contain secrets, so Praxle does not show its "
              "diff");
    EXPECT_EQ(title("skill_load", R"({"name":"x"})"), "Load skill x");
    EXPECT_EQ(title("edit_file", R"({"path":"a.txt","old_text":"one","new_text":"two"})"),
              "Edit a.txt");
    EXPECT_EQ(title("edit_file", R"({"path":"a.txt","old_text":"one"})"),
              "Error (invalid_arguments): give old_text and new_text, or only from_job to apply "
              "a delegated job's replacements");
    EXPECT_EQ(title("write_file", R"({"path":"a.txt","content":"x"})"), "Replace a.txt");
    EXPECT_EQ(title("write_file", R"({"path":"new/b.txt","content":"x"})"), "Create new/b.txt");
    EXPECT_EQ(title("write_file", R"({"path":"b.txt"})"),
              "Error (invalid_arguments): give content, or only from_job to write a delegated "
              "job's file");
    EXPECT_EQ(title("run_command", R"({"program":"npm run build"})"), "Run npm run build");
    EXPECT_EQ(title("run_command", R"({"program":"echo","args":["it's","","a_b-c.d"]})"),
              "Run echo 'it'\\''s' '' a_b-c.d");
    EXPECT_EQ(title("git_commit", R"({"message":"\nbody","paths":["a.txt"]})"), "Commit 1 file: ");
    EXPECT_EQ(title("git_commit", R"({"message":"Fix it\r\nbody","paths":["a.txt","b.txt"]})"),
              "Commit 2 files: Fix it");
    EXPECT_EQ(title("team_wait", "{}"), "Wait for the team's jobs");
    EXPECT_EQ(title("team_wait", R"({"job_ids":["j1","j2"]})"), "Wait for j1, j2");
    EXPECT_EQ(title("team_review", R"({"job_id":"j1","decision":"reject"})"), "Review j1: reject");
}

TEST_F(Planning, TimeLimitsAreClamped) {
    for (auto [given, expected] : {std::pair{"0", 1u}, {"601", 600u}, {"5", 5u}}) {
        auto planned = plan("run_command",
                            std::string(R"({"program":"true","timeout_seconds":)") + given + "}");
        ASSERT_TRUE(planned) << model_error_text(planned.error());
        EXPECT_EQ(std::get<CommandPayload>(planned->payload).time_limit_secs, expected);
    }
    auto absent = plan("run_command", R"({"program":"true"})");
    EXPECT_EQ(std::get<CommandPayload>(absent->payload).time_limit_secs, 120u);
    EXPECT_EQ(std::get<CommandPayload>(absent->payload).cwd, root);
    EXPECT_EQ(clamp_time_limit(std::nullopt), 120u);
}

TEST_F(Planning, CommandPlanningRefusesBeforeItResolves) {
    write_file(root / "src", "a file");
    EXPECT_EQ(refusal("run_command", R"({"program":"true","cwd":"src"})"),
              "Error (invalid_arguments): src is not a folder");
    EXPECT_EQ(refusal("run_command", R"({"program":"ls | grep x"})").substr(0, 21),
              "Error (not_allowed): ");
    context.confine_commands = false;
    auto git = plan("run_command", R"({"program":"git","args":["diff"]})");
    ASSERT_TRUE(git) << model_error_text(git.error());
    EXPECT_EQ(std::get<CommandPayload>(git->payload).args,
              (std::vector<std::string>{"diff", "--no-ext-diff", "--no-textconv"}));
    EXPECT_FALSE(git->git_shows_secrets);  // only asked in auto mode
    services.tracked_secrets_diffable = [](const fs::path&) { return true; };
    auto automatic = plan("run_command", R"({"program":"git","args":["status"]})", Access::Agent,
                          Approval::Auto);
    EXPECT_TRUE(automatic->git_shows_secrets);
    fs::create_directories(root / ".ssh");
    auto protected_cwd = plan("run_command", R"({"program":"true","cwd":".ssh"})");
    EXPECT_TRUE(protected_cwd->in_protected_folder);
}

// A program written "./name" is looked up in the folder it runs in, also while commands may
// leave the project: a link there to a never-run program is refused like the program itself.
TEST_F(Planning, LinkedNeverRunProgramsAreFoundInTheWorkingFolder) {
    context.confine_commands = false;
    write_file(dir / "bin/sudo", "#!/bin/sh\n");
    fs::create_directories(root / "sub");
    fs::create_symlink(dir / "bin/sudo", root / "sub/s");
    write_file(root / "sub/t", "#!/bin/sh\n");
    struct Case {
        std::string_view args;
        std::string_view expected;
    };
    const Case cases[] = {
        {R"({"program":"./s","cwd":"sub"})", "Error (not_allowed): sudo is never run by Praxle"},
        {R"({"program":"env","args":["./s","-i"],"cwd":"sub"})",
         "Error (not_allowed): sudo is never run by Praxle"},
        {R"({"program":"./t","cwd":"sub"})", "planned"},
        // From the root ./s names nothing, and the refusals keep their order: the folder's last.
        {R"({"program":"./s"})", "planned"},
        {R"({"program":"env","args":["sudo"],"cwd":"nowhere"})",
         "Error (not_allowed): sudo is never run by Praxle"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(refusal("run_command", c.args), c.expected) << c.args;
    EXPECT_EQ(refusal("run_command", R"({"program":"./s","cwd":"nowhere"})").substr(0, 15),
              "Error (failed):");
}

TEST_F(Planning, OutsideReadsNeedTheUser) {
    test_support::ScopedEnv env;
    env.set("HOME", dir.path().string());
    write_file(dir / "notes.txt", "mine");
    auto read = plan("workspace_read", R"({"path":"~/notes.txt"})");
    ASSERT_TRUE(read) << model_error_text(read.error());
    const std::string full = (fs::canonical(dir.path()) / "notes.txt").string();
    EXPECT_EQ(read->title, "Read " + full);
    EXPECT_EQ(read->outside_reason, full + " is outside the project");
    EXPECT_EQ(refusal("workspace_list", R"({"path":"../sibling"})"),
              "Error (failed): does not exist: ../sibling");
    EXPECT_EQ(refusal("workspace_list", R"({"path":"../notes.txt"})"),
              "Error (invalid_arguments): " + full + " is a file; read it with workspace_read");
    context.may_ask = false;
    auto inside = plan("workspace_read", R"({"path":"~/notes.txt"})");
    ASSERT_TRUE(inside);
    EXPECT_FALSE(inside->outside_reason);
}

TEST_F(Planning, ReviewDecisionsAndFeedback) {
    context.leads_team = true;
    EXPECT_EQ(refusal("team_review", R"({"job_id":"j","decision":"Accept"})"),
              "Error (invalid_arguments): unknown decision \"Accept\"; use accept, rework, "
              "reject or tests_failed");
    EXPECT_EQ(refusal("team_review", R"({"job_id":"j","decision":"rework","feedback":"   "})"),
              "Error (invalid_arguments): rework needs feedback: say what the worker must change");
    const std::string ok = std::string(R"({"job_id":"j","decision":"reject","feedback":")") +
                           std::string(8192, 'x') + "\"}";
    EXPECT_EQ(refusal("team_review", ok), "planned");
    const std::string long_feedback =
        std::string(R"({"job_id":"j","decision":"reject","feedback":")") + std::string(8193, 'x') +
        "\"}";
    EXPECT_EQ(refusal("team_review", long_feedback),
              "Error (invalid_arguments): feedback is longer than 8192 bytes; say it shorter");
}

TEST_F(Planning, CommitPaths) {
    fs::create_directories(root / "src");
    context.running_direct_job = "job-1";
    EXPECT_EQ(refusal("git_commit", R"({"message":"","paths":[]})"),
              "Error (not_allowed): a worker is changing files in this workspace (job job-1); "
              "collect it with team_wait before committing");
    context.running_direct_job.reset();
    EXPECT_EQ(refusal("git_commit", R"({"message":" \n","paths":["a"]})"),
              "Error (invalid_arguments): the commit message is empty");
    EXPECT_EQ(refusal("git_commit", R"({"message":"m","paths":[]})"),
              "Error (invalid_arguments): list the files to commit in paths");
    struct Case {
        std::string_view path;
        std::string_view expected;
    };
    const Case cases[] = {
        {"..",
         "Error (invalid_arguments): \"..\" is not a file in the workspace; list each file "
         "to commit"},
        {"/etc/passwd",
         "Error (invalid_arguments): \"/etc/passwd\" is not a file in the "
         "workspace; list each file to commit"},
        {"C:x",
         "Error (invalid_arguments): \"C:x\" is not a file in the workspace; list each "
         "file to commit"},
        {".env", "Error (not_allowed): .env: may contain secrets, so Praxle does not commit it"},
        {"src",
         "Error (invalid_arguments): src is a folder; list each file in it to commit "
         "instead"},
        {"deleted.txt", "ok"},
    };
    for (const Case& c : cases) {
        auto checked = check_commit_path(context, c.path);
        EXPECT_EQ(checked ? std::string("ok") : model_error_text(checked.error()), c.expected)
            << c.path;
    }
}

TEST_F(Planning, SkillsAndTheTeamToolsWhenTheyRun) {
    context.leads_team = true;
    StopFlag stop = new_stop_flag();
    auto run = [&](std::string_view tool, std::string_view args) {
        auto planned = plan(tool, args);
        if (!planned)
            return model_error_text(planned.error());
        auto outcome = execute_tool_call(services, context, *planned, stop);
        return outcome ? outcome->summary + "|" + outcome->text : model_error_text(outcome.error());
    };
    const std::string guide = run("skill_load", R"({"name":"brainstorming"})");
    EXPECT_TRUE(guide.starts_with(
        "Loaded Praxle's brainstorming guide|You are Praxle's brainstorming partner. "))
        << guide;
    const std::size_t rules = guide.find("\n\nHow to run the conversation:\n");
    ASSERT_NE(rules, std::string::npos);
    std::size_t bullets = 0;
    for (std::size_t at = guide.find("\n- ", rules); at != std::string::npos;
         at = guide.find("\n- ", at + 1))
        ++bullets;
    EXPECT_EQ(bullets, 8u);
    EXPECT_EQ(run("skill_load", R"({"name":"Brainstorming"})"),
              "Error (failed): no installed skill named \"Brainstorming\"");
    EXPECT_EQ(run("skill_load", R"({"name":"a\"b\\c\n"})"),
              "Error (failed): no installed skill named \"a\\\"b\\\\c\\n\"");
    // An installed skill of that name is served instead of the guide.
    services.load_skill = [](const fs::path&, std::string_view name) -> std::optional<LoadedSkill> {
        if (name != "brainstorming")
            return std::nullopt;
        return LoadedSkill{"pack/brainstorming", "the pack's own text"};
    };
    EXPECT_EQ(run("skill_load", R"({"name":"brainstorming"})"),
              "Loaded pack/brainstorming|the pack's own text");

    // The team tools are the orchestrator's; execution only names that.
    EXPECT_EQ(run("team_wait", "{}"), "Error (failed): team_wait is run by Praxle's orchestrator");
    EXPECT_EQ(run("team_review", R"({"job_id":"j","decision":"accept"})"),
              "Error (failed): team_review is run by Praxle's orchestrator");
    PlannedAction delegate;
    delegate.tool = Tool::TeamDelegate;
    delegate.payload = DelegatePayload{};
    auto delegated = execute_tool_call(services, context, delegate, stop);
    ASSERT_FALSE(delegated);
    EXPECT_EQ(model_error_text(delegated.error()),
              "Error (failed): team_delegate is run by Praxle's orchestrator");
}

TEST(PlanningHelpers, SplitProgramWordsAndQuoting) {
    struct Split {
        std::string program;
        std::vector<std::string> args;
        std::string expected_program;
        std::vector<std::string> expected_args;
    };
    const Split cases[] = {
        {"npm run build", {}, "npm", {"run", "build"}},
        {"  cargo  ", {}, "cargo", {}},
        {"ls | grep x", {}, "ls | grep x", {}},
        {"python3 -m x", {"y"}, "python3 -m x", {"y"}},
        {"git log --format=%h@x", {}, "git", {"log", "--format=%h@x"}},
        {"echo 'a b'", {}, "echo 'a b'", {}},
    };
    for (Split c : cases) {
        split_program_words(c.program, c.args);
        EXPECT_EQ(c.program, c.expected_program);
        EXPECT_EQ(c.args, c.expected_args);
    }
    for (auto [word, quoted] : {std::pair{"a_b-c.d", "a_b-c.d"},
                                {"", "''"},
                                {"it's", "'it'\\''s'"},
                                {"é/x=1,2:@%+", "é/x=1,2:@%+"},
                                {"a b", "'a b'"},
                                {"$HOME", "'$HOME'"}})
        EXPECT_EQ(quote_arg(word), quoted);
}

}  // namespace
}  // namespace praxle::agent

#include "praxle/agent/approval.hpp"

namespace praxle::agent {
namespace {

// The auto mode with the real planning: recognised builds, tests and Git reads run unasked.
TEST_F(Planning, AutoModeRunsOnlyRecognisedCommandsUnasked) {
    write_file(root / "package.json", R"({"scripts":{"test":"node test.js"}})");
    write_file(root / "Cargo.toml", "[package]\nname = \"x\"\n");
    services.tracked_secrets_diffable = [](const fs::path&) { return false; };
    struct Case {
        std::string_view args;
        bool asks;
    };
    const Case cases[] = {
        {R"({"program":"cargo","args":["test","--release"]})", false},
        {R"({"program":"npm","args":["test"]})", false},
        {R"({"program":"git","args":["log","--oneline"]})", false},
        {R"({"program":"cargo","args":["run"]})", true},
        {R"({"program":"git","args":["push"]})", true},
    };
    context.confine_commands = false;
    for (const Case& c : cases) {
        auto planned = plan("run_command", c.args, Access::Agent, Approval::Auto);
        ASSERT_TRUE(planned) << c.args << ": " << model_error_text(planned.error());
        EXPECT_EQ(decide_approval(Approval::Auto, *planned), c.asks) << c.args;
    }
}

}  // namespace
}  // namespace praxle::agent
