#pragma once
// Report files in the data folder's `crash-logs`: panics, errors caught by a page, and hangs of
// the UI thread. One writer creates every file; the listing, marking, deleting and clearing used by
// the report commands read what it wrote.
//
// Names are "{stamp}-{kind}.log" (stamp = UTC "YYYY-MM-DDTHH-MM-SS.mmmZ"), or
// "{stamp}_{n}-{kind}.log" with n = 1..99 when the plain name is taken; a seen report is renamed
// "{stem}.seen.log". Files are created new (O_EXCL) with mode 0600 and never rewritten.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/time.hpp"

namespace praxle::desktop {

inline constexpr std::string_view kPanicTitle = "Praxle panicked";
inline constexpr std::string_view kUiErrorTitle = "A Praxle page hit an error";
inline constexpr std::string_view kHangTitle = "Praxle stopped responding";

inline constexpr std::size_t kReportsListed = 20;
inline constexpr std::size_t kReportsKeptAtStart = 100;
inline constexpr int kMaxReportNameSuffix = 99;
inline constexpr std::size_t kUiReportBodyMaxBytes = 65536;
inline constexpr std::string_view kUiReportCutMarker = "\n\u2026 (cut)";

// The folder reports go to. Set once by start-up; later attempts keep the first value. Readable
// from any thread, signal handlers included.
void set_crash_dir(const std::filesystem::path& dir);
const std::filesystem::path* crash_dir() noexcept;

// --- Low-level writing, async-signal-safe (no allocation, no locks) ---

// A UTC instant as the report stamp ("2026-03-05T07-04-09.042Z") and as RFC 3339 text
// ("2026-03-05T07:04:09.042Z"), both NUL-terminated.
struct ReportTime {
    char stamp[kTimestampLength + 1];
    char rfc3339[kTimestampLength + 1];
};
ReportTime report_time(std::int64_t unix_ms) noexcept;
// Milliseconds since 1970 from the real-time clock.
std::int64_t unix_ms_now() noexcept;

// An open, newly created report file.
struct ReportFile {
    int fd = -1;
    char path[4096] = {};
};

// Creates "{dir}/{stamp}-{kind}.log" new (falling back to the numbered names) with mode 0600 and
// writes the report head: title, empty line, Time, Praxle, System, empty line. False when no file
// could be made or the head could not be written (a file created before a failed write stays).
bool open_report(const char* dir, const ReportTime& time, std::string_view kind,
                 std::string_view title, ReportFile& out) noexcept;
// Writes the whole text, going on after partial writes. False on a write error.
bool write_all(int fd, std::string_view text) noexcept;

// --- Whole reports ---

// Writes one report into `dir` at the given instant: head, body, one more line feed. Returns the
// file's full path, or none when no complete file was made.
std::optional<std::filesystem::path> write_crash_report_in(const std::filesystem::path& dir,
                                                           std::int64_t unix_ms,
                                                           std::string_view kind,
                                                           std::string_view title,
                                                           std::string_view body);
// The same into crash_dir() at the current time; none while crash_dir() is unset.
std::optional<std::filesystem::path> write_crash_report(std::string_view kind,
                                                        std::string_view title,
                                                        std::string_view body);

// Appends to an existing report without ever creating it (a deleted report stays deleted).
// Errors are disregarded.
void append_to_report(const std::filesystem::path& file, std::string_view text);

// --- Reading and tidying ---

struct CrashReport {
    std::string name;
    std::string kind;
    std::string created_at;
    std::string text;
    bool seen = false;
};
void write_crash_report_json(const CrashReport& report, std::string& out);
std::string serialize_crash_report(const CrashReport& report);
std::string serialize_crash_reports(const std::vector<CrashReport>& reports);

// The up to 20 greatest ".log" names of the folder, read whole; unreadable files and names
// without a hyphen in their stem are passed over (without being replaced by later names).
std::vector<CrashReport> load_crash_reports(const std::filesystem::path& dir);
std::optional<CrashReport> crash_report_from_file(const std::filesystem::path& dir,
                                                  std::string_view name);

// Keeps the 100 greatest ".log" names and deletes the rest; every failure is passed over.
void prune_crash_reports(const std::filesystem::path& dir);

// A name the report commands accept: at least 4 bytes ending in ".log", one ordinary path
// component, no NUL, "/", "\" or ":".
bool is_report_name(std::string_view name);
// "x.seen.log" for "x.log"; a name already ending in ".seen.log" is its own seen name.
bool is_seen_name(std::string_view name);
std::string seen_name(std::string_view name);

// The body of a "ui" report: "Error: {message}\n\n{detail}", cut to at most 65,536 bytes on a
// character boundary with "\n… (cut)" appended when longer.
std::string ui_report_body(std::string_view message, std::string_view detail);

// Deletes every regular ".log" file of the folder. The first failure stops and is returned as an
// errno value; 0 on success.
int clear_report_files(const std::filesystem::path& dir);

}  // namespace praxle::desktop
