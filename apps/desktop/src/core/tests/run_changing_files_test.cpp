// A direct team job's claim on its workspace: the test and the claim in one registry hold, the
// release waking the task scheduler.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/run_registry.hpp"
#include "core/tests/state_fixture.hpp"

namespace praxle::desktop {
namespace {

using namespace std::chrono_literals;

struct ClaimRun {
    std::string key;
    std::optional<std::string> workspace;
    bool may_change_files = false;
    std::optional<std::string> claim_for = std::nullopt;
};

class RunChangingFiles : public ::testing::Test {
  protected:
    AppState& state() { return *fixture_.state; }

    void start(const ClaimRun& run) {
        RunInput input{.provider_id = "p",
                       .workspace_id = run.workspace,
                       .task_id = std::nullopt,
                       .may_change_files = run.may_change_files,
                       .team_job = run.key.starts_with("job:")};
        ASSERT_TRUE(register_run(state(), run.key, input).has_value()) << run.key;
        if (run.claim_for)
            state().runs.set_edits_for(run.key, run.claim_for);
    }

    static bool woken(Notifier& notifier) {
        return notifier.wait(CancellationToken(), deadline_after(0ns)) == WakeReason::notified;
    }

    testing::StateFixture fixture_;
};

TEST_F(RunChangingFiles, ClaimsOnlyWhileNoOtherRunChangesTheWorkspace) {
    struct Case {
        const char* name;
        std::vector<ClaimRun> others;
        bool claimed;
    };
    const std::string w = "w", elsewhere = "w2";
    const std::vector<Case> cases = {
        {"alone", {}, true},
        {"another chat's reply that may change files", {{"other", w, true}}, false},
        {"a claim for another chat", {{"job:9", w, false, "other"}}, false},
        {"the leader chat's own reply", {{"lead", w, true}}, true},
        {"another direct job of the leader chat", {{"job:8", w, false, "lead"}}, true},
        {"a reader in the workspace", {{"other", w, false}}, true},
        {"a writer in another workspace", {{"other", elsewhere, true}}, true},
        {"a claim in another workspace", {{"job:9", elsewhere, false, "other"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::StateFixture fresh;
        fixture_.state.swap(fresh.state);
        start({"job:1", w});
        for (const ClaimRun& run : c.others)
            start(run);
        EXPECT_EQ(mark_run_changing_files(state(), "job:1", "lead"), c.claimed);
        const std::optional<std::string> claim = state().runs.find("job:1")->edits_for;
        EXPECT_EQ(claim, c.claimed ? std::optional<std::string>("lead") : std::nullopt);
        fixture_.state.swap(fresh.state);
    }
}

TEST_F(RunChangingFiles, AMissingRunOrOneWithoutWorkspaceClaimsNothing) {
    EXPECT_FALSE(mark_run_changing_files(state(), "job:1", "lead"));
    start({"job:2", std::nullopt});
    EXPECT_FALSE(mark_run_changing_files(state(), "job:2", "lead"));
    EXPECT_EQ(state().runs.find("job:2")->edits_for, std::nullopt);
}

TEST_F(RunChangingFiles, TheClaimHoldsOffOtherWritersUntilItsRelease) {
    start({"job:1", "w"});
    ASSERT_TRUE(mark_run_changing_files(state(), "job:1", "lead"));
    start({"job:2", "w"});
    EXPECT_FALSE(mark_run_changing_files(state(), "job:2", "other"));
    RunInput writer{.provider_id = "p",
                    .workspace_id = "w",
                    .task_id = std::nullopt,
                    .may_change_files = true,
                    .team_job = false};
    EXPECT_EQ(register_run(state(), "other", writer).error(), RunRefusal::WorkspaceBusy);
    EXPECT_TRUE(register_run(state(), "lead", writer).has_value());
    unregister_run(state(), "lead");
    while (woken(state().queue_notify)) {
    }

    unmark_run_changing_files(state(), "job:1");
    EXPECT_TRUE(woken(state().queue_notify));
    EXPECT_EQ(state().runs.find("job:1")->edits_for, std::nullopt);
    EXPECT_TRUE(mark_run_changing_files(state(), "job:2", "other"));
    // Releasing a run that is gone changes nothing, and still kicks the scheduler.
    unmark_run_changing_files(state(), "job:7");
    EXPECT_TRUE(woken(state().queue_notify));
}

}  // namespace
}  // namespace praxle::desktop
