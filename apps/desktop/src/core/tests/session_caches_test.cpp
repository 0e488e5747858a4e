#include "core/session_caches.hpp"

#include <gtest/gtest.h>

#include "core/run_registry.hpp"
#include "core/tests/state_fixture.hpp"

namespace praxle::desktop {
namespace {

using namespace std::chrono_literals;

class SessionCachesTest : public ::testing::Test {
  protected:
    AppState& state() { return *fixture_.state; }
    void set_window(std::string provider, std::string model, std::uint32_t window,
                    std::optional<Instant> recorded_at) {
        (void)state().model_windows.put({std::move(provider), std::move(model)},
                                        ModelWindow{window, recorded_at});
    }
    testing::StateFixture fixture_;
};

TEST_F(SessionCachesTest, ReportedWindowsStayFreshAndLearnedOnesForNineHundredSeconds) {
    EXPECT_FALSE(cached_model_window(state(), "p", "m").fresh);
    set_window("p", "reported", 32768, std::nullopt);
    set_window("p", "learned", 8000, fixture_.clock.now());
    set_window("q", "learned", 4000, fixture_.clock.now() + 10s);  // a stamp ahead of now

    fixture_.clock.advance(899s);
    EXPECT_TRUE(cached_model_window(state(), "p", "learned").fresh);
    EXPECT_EQ(cached_model_window(state(), "p", "learned").window, 8000u);
    fixture_.clock.advance(1s);
    EXPECT_FALSE(cached_model_window(state(), "p", "learned").fresh);
    EXPECT_TRUE(cached_model_window(state(), "q", "learned").fresh);

    fixture_.clock.advance(100000s);
    CachedWindow reported = cached_model_window(state(), "p", "reported");
    EXPECT_TRUE(reported.fresh);
    EXPECT_EQ(reported.window, 32768u);
    EXPECT_FALSE(cached_model_window(state(), "q", "reported").fresh) << "keyed by provider too";
}

TEST_F(SessionCachesTest, TurnUsageCreatesAnUnloadedEntryAndKeepsTheRate) {
    record_turn_usage(state(), "s", 1200, WindowState::Known, 8192);
    TokenRateEntry entry = *state().token_rates.get("s");
    EXPECT_FALSE(entry.rate);
    EXPECT_FALSE(entry.rate_loaded);
    EXPECT_EQ(entry.last_used, 1200u);
    EXPECT_EQ(entry.last_window_state, WindowState::Known);
    EXPECT_EQ(entry.last_window, 8192u);

    state().token_rates.update("s", [](TokenRateEntry& stored) {
        stored.rate = 3.5f;
        stored.rate_loaded = true;
    });
    record_turn_usage(state(), "s", 10, WindowState::Unknown, 0);
    entry = *state().token_rates.get("s");
    EXPECT_EQ(entry.rate, 3.5f);
    EXPECT_TRUE(entry.rate_loaded);
    EXPECT_EQ(entry.last_window_state, WindowState::Unknown);
}

TEST_F(SessionCachesTest, PendingMarksStayUntilTheRunEnds) {
    ASSERT_TRUE(register_run(state(), "s", testing::provider_run("p")));
    state().pending_compactions.insert("s");
    EXPECT_TRUE(is_compaction_pending(state(), "s"));
    EXPECT_TRUE(is_compaction_pending(state(), "s")) << "reading does not clear it";
    EXPECT_TRUE(unregister_run(state(), "s"));
    EXPECT_FALSE(is_compaction_pending(state(), "s"));
}

}  // namespace
}  // namespace praxle::desktop
