#include "praxle/agent/approval.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace praxle::agent {
namespace {

using storage::CommandPreview;
using storage::PatchPreview;

storage::ActionPreview command(std::string program, std::vector<std::string> args,
                               std::string cwd = ".") {
    return CommandPreview{std::move(program), std::move(args), std::move(cwd), std::nullopt};
}

storage::ActionPreview patch(std::vector<std::string> paths) {
    PatchPreview preview;
    for (auto& path : paths) {
        FileDiff diff;
        diff.path = std::move(path);
        preview.files.push_back(std::move(diff));
    }
    return preview;
}

PlannedAction action(Tool tool, std::optional<storage::ActionPreview> preview = std::nullopt) {
    PlannedAction planned;
    planned.tool = tool;
    planned.category = tool_info(tool).category;
    planned.preview = std::move(preview);
    return planned;
}

TEST(DecideApproval, ModeTable) {
    const auto read = action(Tool::WorkspaceRead);
    const auto edit = action(Tool::EditFile, patch({"src/main.rs"}));
    const auto safe_run = action(Tool::RunCommand, command("cargo", {"--version"}));
    const auto other_run = action(Tool::RunCommand, command("make", {}));
    const auto commit = action(Tool::GitCommit);
    const auto delegate = action(Tool::TeamDelegate);
    struct Case {
        Approval mode;
        bool read, edit, safe_run, other_run, commit, delegate;
    };
    const Case cases[] = {
        {Approval::Manual, false, true, true, true, true, false},
        {Approval::AcceptEdits, false, false, true, true, true, false},
        {Approval::Auto, false, false, false, true, true, false},
        {Approval::Plan, false, true, true, true, true, false},
        {Approval::Bypass, false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_word(c.mode));
        EXPECT_EQ(decide_approval(c.mode, read), c.read);
        EXPECT_EQ(decide_approval(c.mode, edit), c.edit);
        EXPECT_EQ(decide_approval(c.mode, safe_run), c.safe_run);
        EXPECT_EQ(decide_approval(c.mode, other_run), c.other_run);
        EXPECT_EQ(decide_approval(c.mode, commit), c.commit);
        EXPECT_EQ(decide_approval(c.mode, delegate), c.delegate);
    }
}

TEST(DecideApproval, OutsideReasonAsksInEveryMode) {
    for (Tool tool : {Tool::WorkspaceList, Tool::EditFile, Tool::RunCommand, Tool::GitCommit}) {
        auto planned = action(tool, command("cargo", {"--version"}));
        planned.outside_reason = "reads /etc";
        for (auto mode : {Approval::Manual, Approval::AcceptEdits, Approval::Auto, Approval::Plan,
                          Approval::Bypass}) {
            EXPECT_TRUE(decide_approval(mode, planned)) << tool_name(tool) << " " << to_word(mode);
        }
    }
}

TEST(DecideApproval, PlannerFlagsAskOnlyInAuto) {
    auto flagged = action(Tool::EditFile, patch({"a.txt"}));
    flagged.git_shows_secrets = true;
    EXPECT_TRUE(decide_approval(Approval::Auto, flagged));
    EXPECT_FALSE(decide_approval(Approval::AcceptEdits, flagged));
    auto protected_run = action(Tool::RunCommand, command("cargo", {"--version"}));
    protected_run.in_protected_folder = true;
    EXPECT_TRUE(decide_approval(Approval::Auto, protected_run));
    EXPECT_FALSE(decide_approval(Approval::Bypass, protected_run));
    auto read = action(Tool::WorkspaceRead);
    read.in_protected_folder = true;
    EXPECT_TRUE(decide_approval(Approval::Auto, read));
}

TEST(DecideApproval, GitattributesEditsAsk) {
    struct Case {
        std::string path;
        bool ask;
    };
    const Case cases[] = {
        {".gitattributes", true},
        {"sub/dir/.GitAttributes", true},
        {"win\\style\\.GITATTRIBUTES", true},
        {"my.gitattributes", false},
        {".gitattributes.bak", false},
        {"gitattributes", false},
    };
    for (const auto& c : cases) {
        for (auto mode : {Approval::AcceptEdits, Approval::Auto}) {
            auto planned = action(Tool::WriteFile, patch({"README.md", c.path}));
            EXPECT_EQ(decide_approval(mode, planned), c.ask) << c.path;
        }
    }
    // bypass only asks for an outside reason.
    EXPECT_FALSE(
        decide_approval(Approval::Bypass, action(Tool::EditFile, patch({".gitattributes"}))));
}

TEST(CommandIsAutoSafe, VersionQueries) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        bool safe;
    };
    const Case cases[] = {
        {"cargo", {"--version"}, true},
        {"cargo", {"-V"}, true},
        {"python3", {"-V"}, true},
        {"go", {"version"}, true},
        {"node", {"-v"}, true},
        {"git", {"version"}, true},
        {"java", {"-version"}, true},
        {"dotnet", {"--version"}, true},
        // Not a listed form: judged by the command rules, which do not know these either.
        {"cargo", {"-v"}, false},
        {"dotnet", {"-v"}, false},
        {"java", {"-V"}, false},
        {"cargo", {"--version", "--verbose"}, false},
        {"rustup", {"--version"}, false},
        // Names are compared exactly: no case folding, no extension stripping.
        {"CARGO", {"--version"}, false},
        {"cargo.exe", {"--version"}, false},
        {"CARGO.EXE", {"--version"}, false},
        // A folder part in the program is never safe.
        {"./cargo", {"--version"}, false},
        {"/usr/bin/cargo", {"--version"}, false},
        {"bin\\cargo", {"--version"}, false},
        {"", {"--version"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(command_is_auto_safe(command(c.program, c.args)), c.safe)
            << c.program << " " << (c.args.empty() ? "" : c.args[0]);
    }
}

TEST(CommandIsAutoSafe, ProtectedWorkingFolderAndOtherPreviews) {
    EXPECT_TRUE(command_is_auto_safe(command("cargo", {"--version"}, "")));
    EXPECT_TRUE(command_is_auto_safe(command("cargo", {"--version"}, "src/app")));
    EXPECT_FALSE(command_is_auto_safe(command("cargo", {"--version"}, ".git")));
    EXPECT_FALSE(command_is_auto_safe(command("cargo", {"--version"}, "sub/.git/hooks")));
    EXPECT_FALSE(command_is_auto_safe(command("cargo", {"--version"}, ".ssh")));
    EXPECT_FALSE(command_is_auto_safe(std::nullopt));
    EXPECT_FALSE(command_is_auto_safe(patch({"a"})));
}

// The preview's program, arguments and working folder reach the rules as they are.
TEST(CommandIsAutoSafe, CommandPreviewsReachTheRules) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string cwd;
        bool safe;
    };
    const Case cases[] = {
        {"cargo", {"clippy"}, "", true},
        {"cargo", {"-v"}, "", false},
        {"go", {"vet"}, "", true},
        {"go", {"run", "."}, "", false},
        {"pytest", {}, "", true},
        {"python", {"-m", "pytest", "tests/test_a.py"}, "", true},
        {"python", {"-m", "pytest", "tests/a.py"}, "", false},
        {"py", {"-m", "unittest"}, "", true},
        {"python3", {"-m", "http.server"}, "", false},
        {"tsc", {"--noEmit"}, "", true},
        {"node", {"--test"}, "", true},
        {"deno", {"test"}, "", true},
        {"deno", {"run", "x.ts"}, "", false},
        {"dotnet", {"build"}, "", true},
        {"dotnet", {"run"}, "", false},
        {"bun", {"test"}, "", true},
        {"bun", {"run", "lint"}, "", true},
        {"npm", {"test", "-w", "pkg"}, "", true},
        {"npm", {"test", "--x"}, "", false},
        {"npm", {"run", "deploy"}, "", false},
        {"yarn", {"run", "lint"}, "", true},
        {"yarn", {"run", "lint", "-w"}, "", false},
        {"pnpm", {"run", "typecheck"}, "src", true},
        {"pnpm", {"run", "typecheck"}, "src/.git", false},
        {"npm", {"test", "../.env"}, "src", false},
        // Git reads wait for the Git argument rules as well; other Git commands never pass.
        {"git", {"push"}, "", false},
        {"git", {"diff", "--no-ext-diff", "HEAD"}, "", false},
        {"java", {"-jar", "x.jar"}, "", false},
        {"make", {}, "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(command_is_auto_safe(command(c.program, c.args, c.cwd)), c.safe)
            << c.program << " " << (c.args.empty() ? "" : c.args[0]);
    }
}

TEST(Approval, DecisionWordsAndPlanCap) {
    EXPECT_EQ(decision_word(Approval::Bypass, ToolCategory::Read), "auto");
    EXPECT_EQ(decision_word(Approval::AcceptEdits, ToolCategory::Write), "accept_edits");
    EXPECT_EQ(decision_word(Approval::Auto, ToolCategory::Execute), "auto");
    EXPECT_EQ(decision_word(Approval::Bypass, ToolCategory::Vcs), "bypass");
    EXPECT_EQ(planning_access(Access::Agent, Approval::Plan), Access::Ask);
    EXPECT_EQ(planning_access(Access::Edit, Approval::Plan), Access::Ask);
    EXPECT_EQ(planning_access(Access::None, Approval::Plan), Access::None);
    EXPECT_EQ(planning_access(Access::Agent, Approval::Auto), Access::Agent);
}

TEST(ToolTable, NamesAndErrors) {
    EXPECT_EQ(find_tool("run_command"), Tool::RunCommand);
    EXPECT_EQ(find_tool("Workspace_List"), std::nullopt);
    EXPECT_EQ(category_of_name("git_commit"), ToolCategory::Vcs);
    EXPECT_EQ(category_of_name("no_such_tool"), ToolCategory::Read);
    EXPECT_EQ(model_error_text({ToolErrorKind::UnknownTool, "Read\tit"}),
              "Error (unknown_tool): unknown tool \"Read\\tit\"");
    EXPECT_EQ(model_error_text({ToolErrorKind::NotAllowed, "edit_file is not available"}),
              "Error (not_allowed): edit_file is not available");
}

}  // namespace
}  // namespace praxle::agent
