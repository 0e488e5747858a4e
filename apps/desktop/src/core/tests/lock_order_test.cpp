// The shared tables against the declared lock order: declared nestings pass, any other nesting
// ends the test build's process naming both locks.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/state.hpp"
#include "core/tests/state_fixture.hpp"
#include "praxle/storage/settings.hpp"

namespace praxle::desktop {
namespace {

using testing::StateFixture;

TEST(TableLockOrder, DeclaredNestingsPass) {
    StateFixture fixture;
    AppState& state = *fixture.state;
    ASSERT_TRUE(register_run(state, "chat", testing::provider_run("p")));
    // runs -> pending_compactions, runs -> running_compactions, running_compactions alone.
    EXPECT_TRUE(state.runs.if_present("chat", [&] { state.pending_compactions.insert("chat"); }));
    EXPECT_TRUE(state.runs.if_absent("other", [&] {
        EXPECT_TRUE(
            state.running_compactions.insert_with("other", [] { return RunningCompaction{}; }));
    }));
    // runs -> database, live_replies -> database, database -> model_windows.
    EXPECT_EQ(queue_into_run(state, "chat",
                             [&](storage::Database&) {
                                 (void)state.model_windows.size();
                                 return true;
                             }),
              QueueOutcome::Stored);
    auto listed = state.live_replies.read_overlaid(
        [&] {
            DatabaseLock database = state.db.lock();
            return std::optional<std::vector<storage::ChatMessageRecord>>(std::in_place);
        },
        [](auto& messages) { return std::span(messages); });
    EXPECT_TRUE(listed);
    EXPECT_TRUE(unregister_run(state, "chat"));
}

TEST(DatabaseSlot, WithHoldsTheLockForTheCallAlone) {
    StateFixture fixture(true);
    AppState& state = *fixture.state;
    auto seen_from_another_thread = [&] {
        bool held = false;
        std::thread([&] { held = state.db.held_elsewhere(); }).join();
        return held;
    };
    const std::uint32_t version = state.db.with([&](DatabaseLock& lock) {
        EXPECT_TRUE(seen_from_another_thread());
        return lock.schema_version();
    });
    EXPECT_GT(version, 0u);
    EXPECT_FALSE(seen_from_another_thread());
    // A call that takes the connection alone reads through it.
    auto settings = state.db.with(
        [](storage::Connection& conn) { return storage::load_settings(conn).has_value(); });
    EXPECT_TRUE(settings);
}

TEST(TableLockOrderDeathTest, AnUndeclaredNestingAbortsNamingBothLocks) {
    if (!PRAXLE_LOCK_ORDER_CHECKS)
        GTEST_SKIP() << "lock order checks are off in this build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        void (*take)(AppState&);
        const char* message;
    };
    const Case cases[] = {
        {"the registry inside the database",
         [](AppState& state) {
             DatabaseLock database = state.db.lock();
             (void)state.runs.contains("chat");
         },
         "took `runs` while holding `database`"},
        {"against the edge",
         [](AppState& state) {
             (void)state.running_compactions.insert_with("chat", [&] {
                 (void)state.runs.contains("chat");
                 return RunningCompaction{};
             });
         },
         "took `runs` while holding `running_compactions`"},
        {"two tables under the registry",
         [](AppState& state) {
             (void)state.running_compactions.insert_with("chat", [&] {
                 (void)state.context_states.contains("chat");
                 return RunningCompaction{};
             });
         },
         "took `context_states` while holding `running_compactions`"},
        {"a table taken alone",
         [](AppState& state) {
             (void)state.runs.if_absent("chat", [&] { (void)state.token_rates.size(); });
         },
         "took `token_rates` while holding `runs`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StateFixture fixture;
        EXPECT_DEATH(c.take(*fixture.state), c.message);
    }
}

}  // namespace
}  // namespace praxle::desktop
