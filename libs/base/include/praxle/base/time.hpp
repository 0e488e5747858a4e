#pragma once
// Time: an injectable clock (tests move time instead of sleeping), deadlines for waits, and the
// one timestamp text of the program.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace praxle {

using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
  public:
    virtual ~Clock() = default;
    // Monotonic time, for durations and deadlines.
    virtual Instant now() const = 0;
    // Wall-clock time, for timestamps.
    virtual WallTime system_now() const = 0;
};

// The process's real clock.
const Clock& real_clock() noexcept;

// --- Deadlines ---

using Deadline = Instant;
inline constexpr Deadline kNoDeadline = Deadline::max();

// `from` plus `timeout`; a sum too large for the clock means no deadline, a negative timeout
// means `from`.
Deadline deadline_after(std::chrono::nanoseconds timeout, Instant from);
inline Deadline deadline_after(std::chrono::nanoseconds timeout) {
    return deadline_after(timeout, std::chrono::steady_clock::now());
}

// --- Timestamps ---

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC, always 24 characters, so the texts sort like the times.
inline constexpr std::size_t kTimestampLength = 24;

// The time floored to whole milliseconds, in UTC. Times outside the years 0000–9999 are clamped
// into them, keeping the width fixed.
std::string format_rfc3339(WallTime time);
std::string now_rfc3339();
std::string now_rfc3339(const Clock& clock);

// The same instant with "-" for ":" ("2026-03-01T09-05-07.123Z"), for report file names.
std::string format_report_stamp(WallTime time);

// Allocation-free forms of the two texts, safe in a signal handler (no locks, no time-zone
// files): `unix_ms` counts milliseconds since 1970-01-01T00:00:00Z.
void write_rfc3339(std::int64_t unix_ms, std::span<char, kTimestampLength> out) noexcept;
void write_report_stamp(std::int64_t unix_ms, std::span<char, kTimestampLength> out) noexcept;

}  // namespace praxle
