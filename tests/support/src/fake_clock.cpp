#include "praxle/test_support/fake_clock.hpp"

namespace praxle::test_support {

using std::chrono::nanoseconds;

FakeClock::FakeClock()
    : FakeClock(Instant(std::chrono::hours(1)),
                WallTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1))) {}

FakeClock::FakeClock(Instant start, WallTime wall_start)
    : steady_ns_(std::chrono::duration_cast<nanoseconds>(start.time_since_epoch()).count()),
      wall_ns_(std::chrono::duration_cast<nanoseconds>(wall_start.time_since_epoch()).count()) {}

Instant FakeClock::now() const {
    return Instant(nanoseconds(steady_ns_.load()));
}

WallTime FakeClock::system_now() const {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(nanoseconds(wall_ns_.load())));
}

void FakeClock::advance(nanoseconds step) {
    steady_ns_.fetch_add(step.count());
    wall_ns_.fetch_add(step.count());
}

void FakeClock::set_system_now(WallTime wall) {
    wall_ns_.store(std::chrono::duration_cast<nanoseconds>(wall.time_since_epoch()).count());
}

}  // namespace praxle::test_support
