#include "diagnostics/crash_reports.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <span>

#include "praxle/base/json_write.hpp"
#include "praxle/base/once_cell.hpp"
#include "praxle/base/text.hpp"
#include "praxle/base/version.hpp"
#include "praxle/platform/regular_file.hpp"

namespace praxle::desktop {
namespace fs = std::filesystem;

namespace {

SetOnce<fs::path> g_crash_dir;

#if defined(__x86_64__)
constexpr std::string_view kArchName = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArchName = "aarch64";
#else
constexpr std::string_view kArchName = "unknown";
#endif
constexpr std::string_view kSystemName = "linux";

constexpr std::string_view kLogSuffix = ".log";
constexpr std::string_view kSeenSuffix = ".seen.log";

// Appends text to a fixed buffer; stays false once anything did not fit.
struct FixedText {
    char* data;
    std::size_t capacity;
    std::size_t size = 0;
    bool ok = true;

    void add(std::string_view text) noexcept {
        if (!ok || size + text.size() + 1 > capacity) {
            ok = false;
            return;
        }
        std::memcpy(data + size, text.data(), text.size());
        size += text.size();
        data[size] = '\0';
    }
    void add_number(unsigned value) noexcept {
        char digits[12];
        std::size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        char text[12];
        for (std::size_t i = 0; i < n; ++i)
            text[i] = digits[n - 1 - i];
        add(std::string_view(text, n));
    }
};

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The ".log" names of a folder that are valid UTF-8, greatest first (byte order).
std::vector<std::string> report_names(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        std::string name = it->path().filename().string();
        if (ends_with(name, kLogSuffix) && is_valid_utf8(name))
            names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end(), std::greater<>());
    return names;
}

std::string strip_all(std::string_view text, std::string_view suffix) {
    while (ends_with(text, suffix))
        text.remove_suffix(suffix.size());
    return std::string(text);
}

}  // namespace

void set_crash_dir(const fs::path& dir) {
    g_crash_dir.set(dir);
}

const fs::path* crash_dir() noexcept {
    return g_crash_dir.get();
}

ReportTime report_time(std::int64_t unix_ms) noexcept {
    ReportTime out{};
    write_report_stamp(unix_ms, std::span<char, kTimestampLength>(out.stamp, kTimestampLength));
    write_rfc3339(unix_ms, std::span<char, kTimestampLength>(out.rfc3339, kTimestampLength));
    return out;
}

std::int64_t unix_ms_now() noexcept {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool write_all(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool open_report(const char* dir, const ReportTime& time, std::string_view kind,
                 std::string_view title, ReportFile& out) noexcept {
    out.fd = -1;
    for (int n = 0; n <= kMaxReportNameSuffix; ++n) {
        FixedText path{out.path, sizeof out.path};
        path.add(dir);
        path.add("/");
        path.add(time.stamp);
        if (n > 0) {
            path.add("_");
            path.add_number(static_cast<unsigned>(n));
        }
        path.add("-");
        path.add(kind);
        path.add(kLogSuffix);
        if (!path.ok)
            return false;
        int fd = ::open(out.path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            out.fd = fd;
            break;
        }
        if (errno != EEXIST)
            return false;
    }
    if (out.fd < 0)
        return false;
    bool ok = write_all(out.fd, title) && write_all(out.fd, "\n\nTime: ") &&
              write_all(out.fd, time.rfc3339) && write_all(out.fd, "\nPraxle: ") &&
              write_all(out.fd, kAppVersion) && write_all(out.fd, "\nSystem: ") &&
              write_all(out.fd, kSystemName) && write_all(out.fd, " ") &&
              write_all(out.fd, kArchName) && write_all(out.fd, "\n\n");
    if (!ok) {
        ::close(out.fd);
        out.fd = -1;
    }
    return ok;
}

std::optional<fs::path> write_crash_report_in(const fs::path& dir, std::int64_t unix_ms,
                                              std::string_view kind, std::string_view title,
                                              std::string_view body) {
    ReportFile file;
    if (!open_report(dir.c_str(), report_time(unix_ms), kind, title, file))
        return std::nullopt;
    bool ok = write_all(file.fd, body) && write_all(file.fd, "\n");
    ok = (::close(file.fd) == 0) && ok;
    if (!ok)
        return std::nullopt;
    return fs::path(file.path);
}

std::optional<fs::path> write_crash_report(std::string_view kind, std::string_view title,
                                           std::string_view body) {
    const fs::path* dir = crash_dir();
    if (dir == nullptr)
        return std::nullopt;
    return write_crash_report_in(*dir, unix_ms_now(), kind, title, body);
}

void append_to_report(const fs::path& file, std::string_view text) {
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)write_all(fd, text);
    ::close(fd);
}

bool is_seen_name(std::string_view name) {
    return ends_with(name, kSeenSuffix);
}

std::string seen_name(std::string_view name) {
    if (is_seen_name(name))
        return std::string(name);
    return strip_all(name, kLogSuffix) + std::string(kSeenSuffix);
}

bool is_report_name(std::string_view name) {
    if (!ends_with(name, kLogSuffix))
        return false;
    if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos)
        return false;
    return name != "." && name != "..";
}

std::optional<CrashReport> crash_report_from_file(const fs::path& dir, std::string_view name) {
    auto text = platform::read_regular_file(dir / fs::path(std::string(name)));
    if (!text || !is_valid_utf8(*text))
        return std::nullopt;
    CrashReport report;
    report.seen = is_seen_name(name);
    std::string stem = strip_all(strip_all(name, kSeenSuffix), kLogSuffix);
    auto hyphen = stem.rfind('-');
    if (hyphen == std::string::npos)
        return std::nullopt;
    report.kind = stem.substr(hyphen + 1);
    std::string stamp = stem.substr(0, hyphen);
    if (auto underscore = stamp.find('_'); underscore != std::string::npos)
        stamp.resize(underscore);
    if (auto t = stamp.find('T'); t != std::string::npos) {
        std::replace(stamp.begin() + static_cast<std::ptrdiff_t>(t) + 1, stamp.end(), '-', ':');
    }
    report.created_at = std::move(stamp);
    report.name = std::string(name);
    report.text = std::move(*text);
    return report;
}

std::vector<CrashReport> load_crash_reports(const fs::path& dir) {
    std::vector<std::string> names = report_names(dir);
    if (names.size() > kReportsListed)
        names.resize(kReportsListed);
    std::vector<CrashReport> reports;
    for (const auto& name : names) {
        if (auto report = crash_report_from_file(dir, name))
            reports.push_back(std::move(*report));
    }
    return reports;
}

void prune_crash_reports(const fs::path& dir) {
    std::vector<std::string> names = report_names(dir);
    for (std::size_t i = kReportsKeptAtStart; i < names.size(); ++i) {
        std::error_code ec;
        fs::remove(dir / names[i], ec);
    }
}

std::string ui_report_body(std::string_view message, std::string_view detail) {
    std::string body = "Error: ";
    body.append(message);
    body.append("\n\n");
    body.append(detail);
    if (body.size() > kUiReportBodyMaxBytes) {
        body.resize(prefix_bytes(body, kUiReportBodyMaxBytes).size());
        body.append(kUiReportCutMarker);
    }
    return body;
}

int clear_report_files(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return ec.value();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return ec.value();
        std::string name = it->path().filename().string();
        if (!ends_with(name, kLogSuffix) || !is_valid_utf8(name))
            continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0)
            return errno;
        if (!S_ISREG(st.st_mode))
            continue;
        if (::unlink(it->path().c_str()) != 0 && errno != ENOENT)
            return errno;
    }
    return 0;
}

void write_crash_report_json(const CrashReport& report, std::string& out) {
    json::ObjectWriter obj(out);
    json::write_str_field(obj, "name", report.name);
    json::write_str_field(obj, "kind", report.kind);
    json::write_str_field(obj, "created_at", report.created_at);
    json::write_str_field(obj, "text", report.text);
    json::write_bool_field(obj, "seen", report.seen);
    obj.close();
}

std::string serialize_crash_report(const CrashReport& report) {
    std::string out;
    write_crash_report_json(report, out);
    return out;
}

std::string serialize_crash_reports(const std::vector<CrashReport>& reports) {
    std::string out;
    json::ArrayWriter list(out);
    for (const CrashReport& report : reports)
        write_crash_report_json(report, list.next());
    list.close();
    return out;
}

}  // namespace praxle::desktop
