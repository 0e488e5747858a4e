#include "workspaces/workspace_idle.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tests/state_fixture.hpp"

namespace praxle::desktop {
namespace {

struct RunSpec {
    std::optional<std::string> workspace;
    bool may_change_files = false;
    bool task = false;
    bool team_job = false;
    bool edit_claim = false;  // a direct-edit claim set after registering
};

TEST(WorkspaceIdle, RunsThatMayChangeFilesOrAreTasksHoldTheBranch) {
    const CommandError busy{
        ErrorCode::Busy,
        "a chat or task is changing this workspace; wait for it before moving the branch"};
    struct Case {
        const char* name;
        RunSpec run;
        bool idle;
    };
    const Case cases[] = {
        {"a reply that may edit", {"w1", true}, false},
        {"the same in another workspace", {"w2", true}, true},
        {"a reply that only reads", {"w1", false}, true},
        {"a task reply that only reads", {"w1", false, true}, false},
        {"a team job's run", {"w1", false, true, true}, true},
        {"a read-only run holding a direct-edit claim", {"w1", false, false, false, true}, false},
        {"a run without a workspace", {std::nullopt, true}, true},
    };
    for (const Case& c : cases) {
        testing::StateFixture fixture;
        AppState& state = *fixture.state;
        RunInput input{.provider_id = "p",
                       .workspace_id = c.run.workspace,
                       .task_id = c.run.task ? std::optional<std::string>("t1") : std::nullopt,
                       .may_change_files = c.run.may_change_files,
                       .team_job = c.run.team_job};
        ASSERT_TRUE(register_run(state, "run", input).has_value()) << c.name;
        if (c.run.edit_claim)
            state.runs.set_edits_for("run", "chat-2");
        auto answer = ensure_workspace_idle(state, "w1");
        EXPECT_EQ(answer.has_value(), c.idle) << c.name;
        if (!answer) {
            EXPECT_EQ(answer.error(), busy) << c.name;
        }
        unregister_run(state, "run");
        EXPECT_TRUE(ensure_workspace_idle(state, "w1")) << c.name;
    }
}

TEST(WorkspaceIdle, ADirectWorkerUnderWayHoldsTheBranchBeforeAnyRun) {
    testing::StateFixture fixture;
    AppState& state = *fixture.state;
    TeamJobEntry job;
    job.job_id = "j1";
    job.workspace_id = "w1";
    job.direct = true;
    job.state = TeamJobRunning{};
    state.team_runtime.with([&](TeamRuntimeData& runtime) { runtime.jobs.push_back(job); });
    RunInput input;
    input.provider_id = "p";
    input.workspace_id = "w1";
    input.may_change_files = true;
    ASSERT_TRUE(register_run(state, "run", input).has_value());
    EXPECT_EQ(ensure_workspace_idle(state, "w1").error(),
              (CommandError{ErrorCode::InvalidInput,
                            "a worker is changing files in this workspace (job j1); wait for it to "
                            "finish"}));
    EXPECT_EQ(worker_changing_files(state, "w2"), std::nullopt);
    // Once it has finished, only the run holds the branch.
    state.team_runtime.with(
        [](TeamRuntimeData& runtime) { runtime.jobs[0].state = TeamJobDone{}; });
    EXPECT_EQ(ensure_workspace_idle(state, "w1").error().code, ErrorCode::Busy);
    unregister_run(state, "run");
}

}  // namespace
}  // namespace praxle::desktop
