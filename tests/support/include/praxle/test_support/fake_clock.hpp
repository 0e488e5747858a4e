#pragma once
// A clock for tests that stands still until the test moves it.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "praxle/base/time.hpp"

namespace praxle::test_support {

// Starts an hour past the steady epoch, so tests can look back without going below it, at
// 2026-03-01T00:00:00Z on the wall. Safe to read and move from any thread.
class FakeClock final : public Clock {
  public:
    FakeClock();
    FakeClock(Instant start, WallTime wall_start);

    Instant now() const override;
    WallTime system_now() const override;

    // Moves both times forward (a negative step moves them back).
    void advance(std::chrono::nanoseconds step);
    void set_system_now(WallTime wall);

  private:
    std::atomic<std::int64_t> steady_ns_;
    std::atomic<std::int64_t> wall_ns_;
};

}  // namespace praxle::test_support
