#include "praxle/base/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace praxle {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

WallTime wall(sys_days day, nanoseconds time_of_day) {
    return WallTime(duration_cast<WallTime::duration>(day.time_since_epoch() + time_of_day));
}

// The same text built from the C library, for comparison.
std::string rfc3339_by_gmtime(std::int64_t unix_ms) {
    const std::int64_t seconds = unix_ms >= 0 ? unix_ms / 1000 : -((-unix_ms + 999) / 1000);
    const std::int64_t millis = unix_ms - seconds * 1000;
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[80];
    std::snprintf(out, sizeof out, "%s.%03dZ", text, static_cast<int>(millis));
    return out;
}

std::string rfc3339_of_ms(std::int64_t unix_ms) {
    char out[kTimestampLength];
    write_rfc3339(unix_ms, out);
    return std::string(out, kTimestampLength);
}

TEST(Timestamps, FractionIsTruncatedToMilliseconds) {
    const WallTime time = wall(2026y / March / 1, 9h + 5min + 7s + 123900us);
    EXPECT_EQ(format_rfc3339(time), "2026-03-01T09:05:07.123Z");
    EXPECT_EQ(format_report_stamp(time), "2026-03-01T09-05-07.123Z");
    EXPECT_EQ(format_rfc3339(wall(1970y / January / 1, 0ns)), "1970-01-01T00:00:00.000Z");
}

TEST(Timestamps, AgreeWithTheCLibrary) {
    const std::int64_t samples[] = {
        0,
        -1,               // 1969-12-31T23:59:59.999
        951782400000,     // 2000-02-29
        951868799999,     // end of 2000-02-29
        -2203891200000,   // 1900-03-01
        4107542400000,    // 2100-03-01
        1772355907123,    // 2026-03-01T09:05:07.123
        253402300799999,  // 9999-12-31T23:59:59.999
    };
    for (std::int64_t ms : samples) {
        EXPECT_EQ(rfc3339_of_ms(ms), rfc3339_by_gmtime(ms)) << ms;
    }
    // Every hour across a leap year boundary and a few decades, in uneven steps.
    for (std::int64_t ms = 946684800000; ms < 2240524800000; ms += 3600000LL * 37 + 1237) {
        ASSERT_EQ(format_rfc3339(WallTime(milliseconds(ms))), rfc3339_by_gmtime(ms)) << ms;
        ASSERT_EQ(rfc3339_of_ms(ms), rfc3339_by_gmtime(ms)) << ms;
    }
}

TEST(Timestamps, WidthStaysFixedOutsideFourDigitYears) {
    EXPECT_EQ(rfc3339_of_ms(253402300800000), "9999-12-31T23:59:59.999Z");
    EXPECT_EQ(rfc3339_of_ms(-62167219200000), "0000-01-01T00:00:00.000Z");
    EXPECT_EQ(rfc3339_of_ms(-62167219200001), "0000-01-01T00:00:00.000Z");
    EXPECT_EQ(rfc3339_of_ms(-30610310400000), "0999-12-31T00:00:00.000Z");
    EXPECT_EQ(now_rfc3339().size(), kTimestampLength);
}

TEST(Timestamps, SignalSafeFormsWriteTheSameText) {
    EXPECT_EQ(rfc3339_of_ms(1772355907123), "2026-03-01T09:05:07.123Z");
    char out[kTimestampLength];
    write_report_stamp(1772355907123, out);
    EXPECT_EQ(std::string(out, kTimestampLength), "2026-03-01T09-05-07.123Z");
}

TEST(Clocks, RealClockReadsTheSteadyClock) {
    const Instant real = real_clock().now();
    EXPECT_LE(real, steady_clock::now());
}

TEST(Clocks, DeadlinesSaturate) {
    const Instant from(1h);
    EXPECT_EQ(deadline_after(5s, from), from + 5s);
    EXPECT_EQ(deadline_after(-5s, from), from);
    EXPECT_EQ(deadline_after(nanoseconds::max(), from), kNoDeadline);
    EXPECT_EQ(deadline_after(nanoseconds::max() / 2, Instant(nanoseconds::max() - 1s)),
              kNoDeadline);
}

}  // namespace
}  // namespace praxle
