#include "diagnostics/watchdog.hpp"

#include <deque>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diagnostics/crash_reports.hpp"
#include "praxle/test_support/fake_clock.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::desktop {
namespace {

using test_support::read_file;
using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The watchdog against a fake clock: each pause moves the clock, heartbeats wait in a queue that
// the test runs (a responsive UI thread) or leaves alone (a frozen one).
class WatchdogTest : public ::testing::Test {
  protected:
    WatchdogTest()
        : last_(std::make_shared<LastHeartbeat>(clock_.now())), watchdog_(env(), last_) {}

    WatchdogEnv env() {
        WatchdogEnv env;
        env.clock = &clock_;
        env.sleep = [this](std::chrono::nanoseconds d) {
            clock_.advance(next_pause_ ? *std::exchange(next_pause_, std::nullopt) : d);
        };
        env.post_to_ui = [this](std::function<void()> work) {
            if (loop_ended_)
                return false;
            ui_queue_.push_back(std::move(work));
            return true;
        };
        env.read_facts = [] { return HangFacts{}; };
        env.write_report = [this](std::string_view body) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          clock_.system_now().time_since_epoch())
                          .count();
            return write_crash_report_in(reports_dir_, ms, "hang", kHangTitle, body);
        };
        return env;
    }

    // One watchdog cycle, then the UI thread runs its queue unless it is frozen.
    void cycle(bool ui_responsive) {
        ASSERT_TRUE(watchdog_.cycle());
        if (ui_responsive) {
            while (!ui_queue_.empty()) {
                auto work = std::move(ui_queue_.front());
                ui_queue_.pop_front();
                work();
            }
        }
    }
    void cycles(int n, bool ui_responsive) {
        for (int i = 0; i < n; ++i)
            cycle(ui_responsive);
    }

    std::vector<CrashReport> reports() { return load_crash_reports(reports_dir_); }

    test_support::FakeClock clock_;
    TempDir dir_;
    fs::path reports_dir_ = dir_.path();
    std::deque<std::function<void()>> ui_queue_;
    std::optional<std::chrono::nanoseconds> next_pause_;
    bool loop_ended_ = false;
    std::shared_ptr<LastHeartbeat> last_;
    UiWatchdog watchdog_;
};

TEST_F(WatchdogTest, OneFreezeGivesOneReportClosedWhenTheUiAnswers) {
    cycles(3, true);
    cycles(15, false);  // 30 s frozen
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(ui_queue_.size(), 1u) << "at most one heartbeat waits, however long the freeze";
    std::string text = reports()[0].text;
    EXPECT_THAT(text, StartsWith("Praxle stopped responding\n"));
    EXPECT_THAT(text, HasSubstr("\n\nThe UI thread has not responded for 10 seconds, so the window "
                                "is frozen.\n\nDatabase lock: free\n"));

    cycle(true);  // the UI thread runs the waiting heartbeat
    cycle(true);  // the next cycle sees it and closes the report
    EXPECT_FALSE(watchdog_.open_report());
    text = reports()[0].text;
    std::string closing = hang_closing_text(now_rfc3339(clock_));
    EXPECT_TRUE(text.ends_with(closing)) << text;
    EXPECT_EQ(closing, "\nThe UI thread responded again at " + now_rfc3339(clock_) + ".\n");

    cycles(10, true);
    EXPECT_EQ(reports().size(), 1u);
}

TEST_F(WatchdogTest, TwoFreezesGiveTwoReportsAndShortOnesNone) {
    for (int i = 0; i < 10; ++i) {
        cycles(3, false);  // 6 s without an answer never reaches the threshold
        cycle(true);
    }
    EXPECT_TRUE(reports().empty());

    cycles(6, false);
    cycles(2, true);
    cycles(6, false);
    cycles(2, true);
    EXPECT_EQ(reports().size(), 2u);
}

TEST_F(WatchdogTest, ALongPauseRestartsTheSilence) {
    cycles(3, false);
    next_pause_ = 30s;  // the machine slept
    cycle(false);
    EXPECT_TRUE(reports().empty());
    cycles(4, false);
    EXPECT_TRUE(reports().empty()) << "8 s since the pause";
    cycle(false);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_THAT(reports()[0].text, HasSubstr("has not responded for 10 seconds"));
}

TEST_F(WatchdogTest, ADeletedReportIsNotCreatedAgainByItsClosingLine) {
    cycles(5, false);
    ASSERT_TRUE(watchdog_.open_report());
    fs::path report = *watchdog_.open_report();
    fs::remove(report);
    cycles(2, true);
    EXPECT_FALSE(fs::exists(report));
    EXPECT_FALSE(watchdog_.open_report());
}

TEST_F(WatchdogTest, WithoutAFolderItKeepsTryingWhileTheFreezeLasts) {
    reports_dir_ = dir_ / "crash-logs-removed";
    cycles(8, false);
    EXPECT_FALSE(watchdog_.open_report());
    fs::create_directory(reports_dir_);
    cycle(false);
    EXPECT_TRUE(watchdog_.open_report());
    EXPECT_THAT(reports()[0].text, HasSubstr("has not responded for 18 seconds"));
}

TEST_F(WatchdogTest, StopsWhenTheEventLoopHasEnded) {
    cycle(true);
    loop_ended_ = true;
    EXPECT_FALSE(watchdog_.cycle());
}

TEST_F(WatchdogTest, AHeartbeatLeftQueuedAtTheEndKeepsItCyclingWithoutPosting) {
    cycle(false);
    loop_ended_ = true;  // the waiting heartbeat is never run and nothing new is posted
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(watchdog_.cycle());
    EXPECT_EQ(reports().size(), 1u);
}

TEST(HangReportBody, ShowsTheLockStateAndTheRuns) {
    HangFacts none{.database_held = false, .runs = std::vector<HangRun>{}};
    EXPECT_EQ(hang_report_body(11, none),
              "The UI thread has not responded for 11 seconds, so the window is frozen.\n\n"
              "Database lock: free\n"
              "Chats and tasks running: 0\n");

    HangFacts busy{.database_held = true,
                   .runs = std::vector<HangRun>{{"p1", std::nullopt, true}, {"p2", "w2", false}}};
    EXPECT_EQ(hang_report_body(10, busy),
              "The UI thread has not responded for 10 seconds, so the window is frozen.\n\n"
              "Database lock: held (likely a deadlock or a very slow query)\n"
              "Chats and tasks running: 2\n"
              "  - provider p1, workspace -, may change files\n"
              "  - provider p2, workspace w2, read-only\n");

    HangFacts locked{.database_held = false, .runs = std::nullopt};
    EXPECT_THAT(hang_report_body(12, locked),
                ::testing::EndsWith("Database lock: free\n"
                                    "Chats and tasks running: unknown (their lock is held too)\n"));
}

}  // namespace
}  // namespace praxle::desktop
