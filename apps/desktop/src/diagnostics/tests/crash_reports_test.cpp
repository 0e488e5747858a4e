#include "diagnostics/crash_reports.hpp"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "praxle/test_support/temp_dir.hpp"

namespace praxle::desktop {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

constexpr std::int64_t kMarch5 = 1741183629042;  // 2025-03-05T14:07:09.042Z

TEST(CrashReportWriter, WritesTheHeadTheBodyAndAFinalLineFeedInAPrivateFile) {
    TempDir dir;
    auto path = write_crash_report_in(dir.path(), kMarch5, "ui", kUiErrorTitle, "Error: x\n\ny");
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->filename(), "2025-03-05T14-07-09.042Z-ui.log");
    EXPECT_EQ(read_file(*path), std::string("A Praxle page hit an error\n\n"
                                            "Time: 2025-03-05T14:07:09.042Z\n"
                                            "Praxle: 0.3.9\n"
                                            "System: linux x86_64\n\n"
                                            "Error: x\n\ny\n"));
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CrashReportWriter, NumbersNamesThatAreTakenAndGivesUpAfterNinetyNine) {
    TempDir dir;
    auto first = write_crash_report_in(dir.path(), kMarch5, "hang", kHangTitle, "a");
    auto second = write_crash_report_in(dir.path(), kMarch5, "hang", kHangTitle, "b");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->filename(), "2025-03-05T14-07-09.042Z_1-hang.log");
    for (int n = 2; n <= 99; ++n) {
        ASSERT_TRUE(write_crash_report_in(dir.path(), kMarch5, "hang", kHangTitle, "c"));
    }
    EXPECT_FALSE(write_crash_report_in(dir.path(), kMarch5, "hang", kHangTitle, "d"));
    EXPECT_TRUE(write_crash_report_in(dir.path(), kMarch5, "ui", kUiErrorTitle, "other kind"));
}

TEST(CrashReportWriter, WritesNothingIntoAMissingFolder) {
    TempDir dir;
    EXPECT_FALSE(write_crash_report_in(dir / "gone", kMarch5, "ui", kUiErrorTitle, "x"));
}

TEST(CrashReportWriter, AppendingNeverCreatesTheFile) {
    TempDir dir;
    append_to_report(dir / "deleted.log", "late line\n");
    EXPECT_FALSE(fs::exists(dir / "deleted.log"));
    write_file(dir / "open.log", "head\n");
    append_to_report(dir / "open.log", "late line\n");
    EXPECT_EQ(read_file(dir / "open.log"), "head\nlate line\n");
}

TEST(CrashReportListing, DerivesKindTimeAndSeenFromTheName) {
    TempDir dir;
    write_file(dir / "2025-03-05T14-07-09.042Z-ui.log", "one");
    write_file(dir / "2025-03-05T14-07-09.042Z_1-ui.seen.log", "two");
    write_file(dir / "2025-03-06T00-00-00.000Z-panic.log", "three");
    auto reports = load_crash_reports(dir.path());
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].name, "2025-03-06T00-00-00.000Z-panic.log");
    EXPECT_EQ(reports[0].kind, "panic");
    EXPECT_EQ(reports[1].name, "2025-03-05T14-07-09.042Z_1-ui.seen.log");
    EXPECT_EQ(reports[1].kind, "ui");
    EXPECT_EQ(reports[1].created_at, "2025-03-05T14:07:09.042Z");
    EXPECT_TRUE(reports[1].seen);
    EXPECT_EQ(reports[1].text, "two");
    EXPECT_EQ(reports[2].created_at, "2025-03-05T14:07:09.042Z");
    EXPECT_FALSE(reports[2].seen);
}

TEST(CrashReportListing, TakesTheTwentyGreatestNamesAndSkipsWithoutReplacing) {
    TempDir dir;
    for (int i = 10; i < 35; ++i) {
        write_file(dir / ("2025-01-01T00-00-" + std::to_string(i) + ".000Z-ui.log"), "ok");
    }
    // Unreadable as text, and one without a hyphen in its stem: passed over, not replaced.
    write_file(dir / "2025-01-01T00-00-34.000Z-ui.log", "bad \xff text");
    write_file(dir / "2026.log", "no hyphen");
    write_file(dir / "2025-01-01T00-00-33.000Z-ui.txt", "not a report");
    fs::create_directory(dir / "2025-01-01T00-00-32.500Z-ui.log");

    auto reports = load_crash_reports(dir.path());
    ASSERT_EQ(reports.size(), 17u);
    EXPECT_EQ(reports.front().name, "2025-01-01T00-00-33.000Z-ui.log");
    EXPECT_EQ(reports.back().name, "2025-01-01T00-00-17.000Z-ui.log");
    EXPECT_TRUE(load_crash_reports(dir / "missing").empty());
}

TEST(CrashReportNames, RefusesAnythingButOneOrdinaryLogName) {
    struct Case {
        std::string name;
        bool accepted;
    };
    const Case cases[] = {
        {"2025-03-05T14-07-09.042Z-ui.log", true},
        {"notes.log", true},
        {".log", true},
        {"log", false},
        {"report.txt", false},
        {"report.LOG", false},
        {"../x.log", false},
        {"sub/x.log", false},
        {"/tmp/x.log", false},
        {"a\\b.log", false},
        {"C:x.log", false},
        {std::string("a\0b.log", 7), false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_report_name(c.name), c.accepted) << c.name;
}

TEST(CrashReportNames, SeenNameReplacesTheLogEnding) {
    EXPECT_EQ(seen_name("2025-03-05T14-07-09.042Z-ui.log"), "2025-03-05T14-07-09.042Z-ui.seen.log");
    EXPECT_EQ(seen_name("a.seen.log"), "a.seen.log");
    EXPECT_TRUE(is_seen_name("a.seen.log"));
    EXPECT_FALSE(is_seen_name("a.log"));
}

TEST(CrashReportPruning, KeepsTheHundredGreatestLogNames) {
    TempDir dir;
    auto name = [](int i) {
        char text[64];
        std::snprintf(text, sizeof text, "2025-01-01T00-00-00.%03dZ-hang.log", i);
        return std::string(text);
    };
    for (int i = 0; i < 100; ++i)
        write_file(dir / name(i), "x");
    prune_crash_reports(dir.path());
    EXPECT_TRUE(fs::exists(dir / name(0)));

    write_file(dir / name(100), "x");
    write_file(dir / "0000-old-panic.LOG", "x");
    write_file(dir / "0000-old.seen", "x");
    prune_crash_reports(dir.path());
    EXPECT_FALSE(fs::exists(dir / name(0)));
    EXPECT_TRUE(fs::exists(dir / name(1)));
    EXPECT_TRUE(fs::exists(dir / name(100)));
    EXPECT_TRUE(fs::exists(dir / "0000-old-panic.LOG"));
    EXPECT_TRUE(fs::exists(dir / "0000-old.seen"));
}

TEST(CrashReportClearing, DeletesEveryRegularLogFileOnly) {
    TempDir dir;
    write_file(dir / "notes.log", "x");
    write_file(dir / "2025-01-01T00-00-00.000Z-ui.seen.log", "x");
    write_file(dir / "keep.txt", "x");
    fs::create_directory(dir / "folder.log");
    fs::create_symlink(dir / "keep.txt", dir / "link.log");
    EXPECT_EQ(clear_report_files(dir.path()), 0);
    EXPECT_FALSE(fs::exists(dir / "notes.log"));
    EXPECT_FALSE(fs::exists(dir / "2025-01-01T00-00-00.000Z-ui.seen.log"));
    EXPECT_TRUE(fs::exists(dir / "keep.txt"));
    EXPECT_TRUE(fs::exists(dir / "folder.log"));
    EXPECT_TRUE(fs::is_symlink(dir / "link.log"));
    EXPECT_NE(clear_report_files(dir / "missing"), 0);
}

TEST(UiReportBody, CutsLongBodiesOnACharacterBoundary) {
    EXPECT_EQ(ui_report_body("boom", "at line 3"), "Error: boom\n\nat line 3");

    std::string detail(70000, 'a');
    std::string body = ui_report_body("m", detail);
    EXPECT_EQ(body.size(), kUiReportBodyMaxBytes + kUiReportCutMarker.size());
    EXPECT_TRUE(body.ends_with("a\n\u2026 (cut)"));

    // "Error: m\n\n" is 10 bytes; a 3-byte character across the limit is left out whole.
    std::string straddling(kUiReportBodyMaxBytes - 10 - 1, 'b');
    straddling += "\u20ac tail";
    body = ui_report_body("m", straddling);
    EXPECT_EQ(body.size(), kUiReportBodyMaxBytes - 1 + kUiReportCutMarker.size());
    EXPECT_TRUE(body.ends_with("b\n\u2026 (cut)"));

    std::string exact(kUiReportBodyMaxBytes - 10, 'c');
    EXPECT_EQ(ui_report_body("m", exact).size(), kUiReportBodyMaxBytes);
}

}  // namespace
}  // namespace praxle::desktop
