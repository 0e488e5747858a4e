// The crash-report commands: list, mark seen, delete, clear, report a page's
// error, reveal the folder. All run on the calling thread; they touch at most
// the 20 listed files.
#include <cerrno>
#include <cstdio>

#include "core/app.hpp"
#include "diagnostics/crash_reports.hpp"
#include "dispatch/command_args.hpp"
#include "dispatch/command_table.hpp"
#include "praxle/platform/os_error.hpp"

namespace praxle::desktop {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotSetUp = "crash logging is not set up";
constexpr std::string_view kNotAReport = "not a crash report";

Expected<fs::path, CommandFailure> reports_folder() {
    const fs::path* dir = crash_dir();
    if (dir == nullptr)
        return unexpected(command_failure({ErrorCode::Internal, std::string(kNotSetUp)}));
    return *dir;
}

Expected<std::string, CommandFailure> report_name(CommandArgs& args) {
    std::string name = TRY(args.required<std::string>("name"));
    if (!is_report_name(name)) {
        return unexpected(command_failure({ErrorCode::InvalidInput, std::string(kNotAReport)}));
    }
    return name;
}

CommandResult list_crash_reports(App&, CommandArgs&) {
    fs::path dir = TRY(reports_folder());
    return serialize_crash_reports(load_crash_reports(dir));
}

CommandResult mark_crash_report_seen(App&, CommandArgs& args) {
    std::string name = TRY(report_name(args));
    if (is_seen_name(name))
        return std::string("null");
    fs::path dir = TRY(reports_folder());
    // A replacing rename: marking twice cannot leave two copies.
    if (std::rename((dir / name).c_str(), (dir / seen_name(name)).c_str()) != 0) {
        return error_result(ErrorCode::Internal, platform::os_error_text(errno));
    }
    return std::string("null");
}

CommandResult delete_crash_report(App&, CommandArgs& args) {
    std::string name = TRY(report_name(args));
    fs::path dir = TRY(reports_folder());
    if (::unlink((dir / name).c_str()) != 0 && errno != ENOENT) {
        return error_result(ErrorCode::Internal, platform::os_error_text(errno));
    }
    return serialize_crash_reports(load_crash_reports(dir));
}

CommandResult clear_crash_reports(App&, CommandArgs&) {
    fs::path dir = TRY(reports_folder());
    if (int error = clear_report_files(dir); error != 0) {
        return error_result(ErrorCode::Internal, platform::os_error_text(error));
    }
    return serialize_crash_reports(load_crash_reports(dir));
}

CommandResult report_ui_error(App&, CommandArgs& args) {
    std::string message = TRY(args.required<std::string>("message"));
    std::string detail = TRY(args.required<std::string>("detail"));
    auto path = write_crash_report("ui", kUiErrorTitle, ui_report_body(message, detail));
    if (!path)
        return error_result(ErrorCode::Internal, "could not write the report");
    fs::path dir = TRY(reports_folder());
    std::string name = path->filename().string();
    for (const CrashReport& report : load_crash_reports(dir)) {
        if (report.name == name)
            return serialize_crash_report(report);
    }
    return error_result(ErrorCode::Internal, "could not read the report back");
}

CommandResult reveal_crash_logs(App& app, CommandArgs&) {
    fs::path dir = TRY(reports_folder());
    auto revealed = app.shell().reveal_in_folder(dir);
    if (!revealed)
        return error_result(ErrorCode::Internal, revealed.error());
    return std::string("null");
}

}  // namespace

void add_report_commands(CommandTable& table) {
    add_command(table, "list_crash_reports", Runs::sync, list_crash_reports);
    add_command(table, "mark_crash_report_seen", Runs::sync, mark_crash_report_seen);
    add_command(table, "delete_crash_report", Runs::sync, delete_crash_report);
    add_command(table, "clear_crash_reports", Runs::sync, clear_crash_reports);
    add_command(table, "report_ui_error", Runs::sync, report_ui_error);
    add_command(table, "reveal_crash_logs", Runs::sync, reveal_crash_logs);
}

}  // namespace praxle::desktop
