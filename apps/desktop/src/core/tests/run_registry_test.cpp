#include "core/run_registry.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/session_caches.hpp"
#include "core/tests/state_fixture.hpp"

namespace praxle::desktop {
namespace {

using namespace std::chrono_literals;

struct RunSpec {
    std::string key;
    std::optional<std::string> workspace;
    bool may_change_files = false;
    std::optional<std::string> edits_for =
        std::nullopt;  // a direct-edit claim set after registering
    bool team_job = false;
};

RunInput input_of(const RunSpec& run) {
    return RunInput{.provider_id = "p",
                    .workspace_id = run.workspace,
                    .task_id = run.team_job ? std::optional<std::string>("j") : std::nullopt,
                    .may_change_files = run.may_change_files,
                    .team_job = run.team_job};
}

class RunRegistryTest : public ::testing::Test {
  protected:
    AppState& state() { return *fixture_.state; }

    void start(const RunSpec& run) {
        ASSERT_TRUE(register_run(state(), run.key, input_of(run)).has_value()) << run.key;
        if (run.edits_for)
            state().runs.set_edits_for(run.key, run.edits_for);
    }

    // True when the notifier holds a wake-up now (it is consumed).
    static bool woken(Notifier& notifier) {
        return notifier.wait(CancellationToken(), deadline_after(0ns)) == WakeReason::notified;
    }

    testing::StateFixture fixture_;
};

TEST_F(RunRegistryTest, DecidesWhichRunsMayStart) {
    using R = std::optional<RunRefusal>;
    struct Case {
        const char* name;
        std::vector<RunSpec> running;
        RunSpec next;
        R refusal;
    };
    const std::string w1 = "w1", w2 = "w2";
    const Case cases[] = {
        {"same key twice", {{"a", w1}}, {"a", w1}, RunRefusal::SessionRunning},
        {"same key first, though the workspace is busy too",
         {{"a", w1, true}},
         {"a", w1, true},
         RunRefusal::SessionRunning},
        {"readers and a writer share a workspace", {{"a", w1}, {"b", w1}}, {"c", w1, true}, R{}},
        {"a reader after a writer", {{"a", w1, true}}, {"b", w1}, R{}},
        {"two writers in one workspace",
         {{"a", w1, true}},
         {"b", w1, true},
         RunRefusal::WorkspaceBusy},
        {"writers in two workspaces", {{"a", w1, true}}, {"b", w2, true}, R{}},
        {"a writer without a workspace", {{"a", w1, true}}, {"b", std::nullopt, true}, R{}},
        {"two writers without workspace",
         {{"a", std::nullopt, true}},
         {"b", std::nullopt, true},
         R{}},
        {"a claim for c blocks other writers",
         {{"job:1", w1, false, "c", true}},
         {"d", w1, true},
         RunRefusal::WorkspaceBusy},
        {"a claim for c lets c start", {{"job:1", w1, false, "c", true}}, {"c", w1, true}, R{}},
        {"a claim never blocks readers", {{"job:1", w1, false, "c", true}}, {"d", w1}, R{}},
        {"a claim elsewhere does not count",
         {{"job:1", w2, false, "c", true}},
         {"d", w1, true},
         R{}},
    };
    for (const Case& c : cases) {
        testing::StateFixture fresh;
        fixture_.state.swap(fresh.state);
        for (const RunSpec& run : c.running)
            start(run);
        auto result = register_run(state(), c.next.key, input_of(c.next));
        if (c.refusal) {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), *c.refusal) << c.name;
        } else {
            EXPECT_TRUE(result.has_value()) << c.name;
        }
        fixture_.state.swap(fresh.state);
    }
}

TEST_F(RunRegistryTest, RegisteringReplacesTheChatsCompactionAndCachedContext) {
    CancellationToken compaction;
    (void)state().running_compactions.put("a", RunningCompaction{compaction, 7, "p"});
    for (const char* id : {"a", "b"}) {
        ContextState context;
        context.session_id = id;
        (void)state().context_states.put(id, context);
    }

    auto handles = register_run(state(), "a", input_of({"a", "w"}));
    ASSERT_TRUE(handles.has_value());
    EXPECT_TRUE(compaction.is_cancelled());
    EXPECT_FALSE(state().running_compactions.contains("a"));
    EXPECT_FALSE(cached_context_state(state(), "a"));
    EXPECT_TRUE(cached_context_state(state(), "b"));

    // The caller's handles are the entry's.
    EXPECT_TRUE(cancel_session_run(state(), "a"));
    EXPECT_TRUE(handles->cancel_token.is_cancelled());
    EXPECT_EQ(state().runs.find("a")->started_at, now_rfc3339(fixture_.clock));
}

TEST_F(RunRegistryTest, UnregisterTakesThePendingMarkAndLiveRepliesAndWakesBothNotifiers) {
    start({"a", "w"});
    state().pending_compactions.insert("a");
    state().live_replies.append("m1", "a", "", false);
    state().live_replies.append("m2", "b", "", false);
    auto ticket = state().run_changed.ticket();

    EXPECT_TRUE(unregister_run(state(), "a"));
    EXPECT_FALSE(is_session_running(state(), "a"));
    EXPECT_FALSE(state().live_replies.get("m1"));
    EXPECT_TRUE(state().live_replies.get("m2"));
    EXPECT_TRUE(woken(state().queue_notify));
    EXPECT_EQ(state().run_changed.wait(ticket, CancellationToken(), deadline_after(0ns)),
              WakeReason::notified);

    // Without an entry it still clears and wakes; a second removal finds no mark.
    state().pending_compactions.insert("x");
    EXPECT_TRUE(unregister_run(state(), "x"));
    EXPECT_TRUE(woken(state().queue_notify));
    EXPECT_FALSE(unregister_run(state(), "x"));
}

TEST_F(RunRegistryTest, CloseKeepsARunWithAQueuedMessageAndWakesNobody) {
    start({"a", "w"});
    state().runs.set_queued_message_from("a", [] { return true; });
    state().pending_compactions.insert("a");
    auto ticket = state().run_changed.ticket();

    CloseOutcome kept = close_run_unless_queued(state(), "a");
    EXPECT_TRUE(kept.go_on);
    EXPECT_TRUE(is_session_running(state(), "a"));
    EXPECT_FALSE(woken(state().queue_notify));
    EXPECT_EQ(state().run_changed.wait(ticket, CancellationToken(), deadline_after(0ns)),
              WakeReason::timed_out);

    state().runs.set_queued_message_from("a", [] { return false; });
    CloseOutcome closed = close_run_unless_queued(state(), "a");
    EXPECT_FALSE(closed.go_on);
    EXPECT_TRUE(closed.compaction_pending);
    EXPECT_FALSE(is_session_running(state(), "a"));
    EXPECT_TRUE(woken(state().queue_notify));

    CloseOutcome unknown = close_run_unless_queued(state(), "nobody");
    EXPECT_FALSE(unknown.go_on);
    EXPECT_FALSE(unknown.compaction_pending);
}

TEST_F(RunRegistryTest, SnapshotsDeriveTheTaskAndChangeFlags) {
    EXPECT_TRUE(snapshot_runs(state()).empty());
    start({"job:1", "w", false, "c", true});
    RunInput task;
    task.provider_id = "p";
    task.task_id = "task-1";
    ASSERT_TRUE(register_run(state(), "t", task));
    auto snapshots = snapshot_runs(state());
    ASSERT_EQ(snapshots.size(), 2u);
    for (const RunSnapshot& s : snapshots) {
        if (s.workspace_id) {
            EXPECT_FALSE(s.is_task) << "a team job's run carries an id but is no task";
            EXPECT_TRUE(s.may_change_files) << "a direct-edit claim counts as changing files";
        } else {
            EXPECT_TRUE(s.is_task);
            EXPECT_FALSE(s.may_change_files);
        }
    }
}

TEST_F(RunRegistryTest, FlagOperationsOnUnknownKeysChangeNothing) {
    EXPECT_FALSE(run_has_queued_message(state(), "x"));
    mark_run_closing(state(), "x");
    auto ticket = state().run_changed.ticket();
    {
        ApprovalWaitGuard guard = mark_awaiting_approval(state(), "x");
        EXPECT_EQ(state().run_changed.wait(ticket, CancellationToken(), deadline_after(0ns)),
                  WakeReason::notified);
    }
    EXPECT_TRUE(snapshot_runs(state()).empty());

    start({"a", "w"});
    {
        ApprovalWaitGuard guard = mark_awaiting_approval(state(), "a");
        EXPECT_TRUE(state().runs.find("a")->approval_pending);
    }
    EXPECT_FALSE(state().runs.find("a")->approval_pending);
}

TEST_F(RunRegistryTest, CancellingPrefersTheRunningCompaction) {
    EXPECT_FALSE(cancel_session_run(state(), "a"));
    auto handles = register_run(state(), "a", input_of({"a", "w"}));
    ASSERT_TRUE(handles);
    CancellationToken compaction;
    (void)state().running_compactions.put("a", RunningCompaction{compaction, 1, "p"});
    EXPECT_TRUE(cancel_session_run(state(), "a"));
    EXPECT_TRUE(compaction.is_cancelled());
    EXPECT_FALSE(handles->cancel_token.is_cancelled());
    state().running_compactions.remove("a");
    EXPECT_TRUE(cancel_session_run(state(), "a"));
    EXPECT_TRUE(handles->cancel_token.is_cancelled());
}

TEST_F(RunRegistryTest, QueueingNeedsARunThatStillReads) {
    int stored = 0;
    auto store = [&](storage::Database&) {
        ++stored;
        return true;
    };
    EXPECT_EQ(queue_into_run(state(), "a", store), QueueOutcome::Refused);

    auto handles = register_run(state(), "a", input_of({"a", "w"}));
    ASSERT_TRUE(handles);
    EXPECT_EQ(queue_into_run(state(), "a", [](storage::Database&) { return false; }),
              QueueOutcome::StoreFailed);
    EXPECT_FALSE(run_has_queued_message(state(), "a"));
    EXPECT_EQ(queue_into_run(state(), "a", store), QueueOutcome::Stored);
    EXPECT_TRUE(run_has_queued_message(state(), "a"));

    handles->pause_flag->store(true);
    EXPECT_EQ(queue_into_run(state(), "a", store), QueueOutcome::Refused);
    handles->pause_flag->store(false);
    mark_run_closing(state(), "a");
    EXPECT_EQ(queue_into_run(state(), "a", store), QueueOutcome::Refused);

    ASSERT_TRUE(register_run(state(), "b", input_of({"b", "w"})));
    cancel_session_run(state(), "b");
    EXPECT_EQ(queue_into_run(state(), "b", store), QueueOutcome::Refused);
    EXPECT_EQ(stored, 1);
}

}  // namespace
}  // namespace praxle::desktop
