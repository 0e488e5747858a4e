#include "praxle/base/time.hpp"

#include <algorithm>
#include <type_traits>

namespace praxle {
namespace {

using std::chrono::nanoseconds;

class RealClock final : public Clock {
  public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    WallTime system_now() const override { return std::chrono::system_clock::now(); }
};

// 0000-01-01T00:00:00.000Z and 9999-12-31T23:59:59.999Z in milliseconds since 1970.
constexpr std::int64_t kMinUnixMs = -62167219200000;
constexpr std::int64_t kMaxUnixMs = 253402300799999;
constexpr std::int64_t kMsPerDay = 86400000;

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
constexpr CivilDate civil_from_days(std::int64_t days) noexcept {
    days += 719468;
    const std::int64_t era = floor_div(days, 146097);
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

void put_digits(char* out, std::int64_t value, int width) noexcept {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

void write_stamp(std::int64_t unix_ms, char time_separator,
                 std::span<char, kTimestampLength> out) noexcept {
    unix_ms = std::clamp(unix_ms, kMinUnixMs, kMaxUnixMs);
    const std::int64_t days = floor_div(unix_ms, kMsPerDay);
    const std::int64_t ms_of_day = unix_ms - days * kMsPerDay;
    const CivilDate date = civil_from_days(days);
    char* p = out.data();
    put_digits(p, date.year, 4);
    p[4] = '-';
    put_digits(p + 5, date.month, 2);
    p[7] = '-';
    put_digits(p + 8, date.day, 2);
    p[10] = 'T';
    put_digits(p + 11, ms_of_day / 3600000, 2);
    p[13] = time_separator;
    put_digits(p + 14, ms_of_day / 60000 % 60, 2);
    p[16] = time_separator;
    put_digits(p + 17, ms_of_day / 1000 % 60, 2);
    p[19] = '.';
    put_digits(p + 20, ms_of_day % 1000, 3);
    p[23] = 'Z';
}

std::int64_t unix_ms_of(WallTime time) noexcept {
    return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::string stamp_text(WallTime time, char time_separator) {
    std::string text(kTimestampLength, '\0');
    write_stamp(unix_ms_of(time), time_separator,
                std::span<char, kTimestampLength>(text.data(), text.size()));
    return text;
}

}  // namespace

const Clock& real_clock() noexcept {
    static const RealClock clock;
    return clock;
}

Deadline deadline_after(nanoseconds timeout, Instant from) {
    static_assert(std::is_same_v<Deadline::duration, nanoseconds>);
    if (timeout <= nanoseconds::zero())
        return from;
    nanoseconds::rep sum;
    if (__builtin_add_overflow(from.time_since_epoch().count(), timeout.count(), &sum)) {
        return kNoDeadline;
    }
    return Deadline(nanoseconds(sum));
}

std::string format_rfc3339(WallTime time) {
    return stamp_text(time, ':');
}

std::string now_rfc3339() {
    return format_rfc3339(std::chrono::system_clock::now());
}

std::string now_rfc3339(const Clock& clock) {
    return format_rfc3339(clock.system_now());
}

std::string format_report_stamp(WallTime time) {
    return stamp_text(time, '-');
}

void write_rfc3339(std::int64_t unix_ms, std::span<char, kTimestampLength> out) noexcept {
    write_stamp(unix_ms, ':', out);
}

void write_report_stamp(std::int64_t unix_ms, std::span<char, kTimestampLength> out) noexcept {
    write_stamp(unix_ms, '-', out);
}

}  // namespace praxle
