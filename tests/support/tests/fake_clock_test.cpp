#include "praxle/test_support/fake_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace praxle::test_support {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

WallTime wall(sys_days day, nanoseconds time_of_day) {
    return WallTime(duration_cast<WallTime::duration>(day.time_since_epoch() + time_of_day));
}

TEST(Clocks, FakeClockMovesOnlyWhenTold) {
    FakeClock clock;
    const Instant start = clock.now();
    const std::string stamp = now_rfc3339(clock);
    EXPECT_EQ(clock.now(), start);
    clock.advance(1500ms);
    EXPECT_EQ(clock.now() - start, 1500ms);
    EXPECT_EQ(now_rfc3339(clock), "2026-03-01T00:00:01.500Z");
    EXPECT_EQ(stamp, "2026-03-01T00:00:00.000Z");
    clock.set_system_now(wall(2030y / June / 2, 1h));
    EXPECT_EQ(now_rfc3339(clock), "2030-06-02T01:00:00.000Z");
    EXPECT_EQ(clock.now() - start, 1500ms);
}

}  // namespace
}  // namespace praxle::test_support
