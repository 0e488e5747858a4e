#include "diagnostics/panic.hpp"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "diagnostics/crash_reports.hpp"
#include "praxle/base/fatal.hpp"
#include "praxle/base/thread_name.hpp"

namespace praxle::desktop {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxBacktraceFrames = 128;

FatalHook g_previous_fatal_hook = nullptr;
std::terminate_handler g_previous_terminate = nullptr;
struct sigaction g_previous_actions[NSIG];

// One report per process: the SIGABRT that follows fatal() or std::terminate, or a second
// thread failing at the same time, writes nothing more.
std::atomic<bool> g_report_written{false};

std::string_view signal_name(int sig) noexcept {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV (invalid memory access)";
        case SIGBUS:
            return "SIGBUS (bus error)";
        case SIGILL:
            return "SIGILL (illegal instruction)";
        case SIGFPE:
            return "SIGFPE (arithmetic error)";
        case SIGABRT:
            return "SIGABRT (aborted)";
        default:
            return "unknown signal";
    }
}

// Decimal digits without allocation.
std::string_view format_unsigned(unsigned value, char (&buffer)[12]) noexcept {
    char* end = buffer + sizeof buffer;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return {p, static_cast<std::size_t>(end - p)};
}

void on_fatal(std::string_view message, const std::source_location& where) {
    if (!g_report_written.exchange(true)) {
        write_panic_report(message, where.file_name(), where.line(), where.column());
    }
    if (g_previous_fatal_hook != nullptr) {
        g_previous_fatal_hook(message, where);
    } else {
        std::fprintf(stderr, "Praxle panicked at %s:%u:%u: %.*s\n", where.file_name(),
                     static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()),
                     static_cast<int>(message.size()), message.data());
    }
}

[[noreturn]] void on_terminate() {
    if (!g_report_written.exchange(true)) {
        std::string message = "(no message)";
        if (std::exception_ptr current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& e) {
                message = e.what();
            } catch (...) {
            }
        }
        write_panic_report(message, "unknown", 0, 0);
    }
    if (g_previous_terminate != nullptr)
        g_previous_terminate();
    std::abort();
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
    if (!fatal_in_progress() && !g_report_written.exchange(true)) {
        char text[64] = "fatal signal ";
        std::string_view name = signal_name(sig);
        std::size_t used = sizeof("fatal signal ") - 1;
        for (std::size_t i = 0; i < name.size() && used + 1 < sizeof text; ++i)
            text[used++] = name[i];
        write_panic_report(std::string_view(text, used), "unknown", 0, 0);
    }
    // End the way the process would have ended without us: the earlier handler, else the default.
    ::sigaction(sig, &g_previous_actions[sig], nullptr);
    ::raise(sig);
}

}  // namespace

void write_panic_report(std::string_view message, std::string_view file, unsigned line,
                        unsigned column) noexcept {
    const std::filesystem::path* dir = crash_dir();
    if (dir == nullptr)
        return;
    ReportFile report;
    if (!open_report(dir->c_str(), report_time(unix_ms_now()), "panic", kPanicTitle, report))
        return;
    char line_digits[12];
    char column_digits[12];
    bool ok =
        write_all(report.fd, "Message: ") && write_all(report.fd, message) &&
        write_all(report.fd, "\nLocation: ") && write_all(report.fd, file) &&
        write_all(report.fd, ":") && write_all(report.fd, format_unsigned(line, line_digits)) &&
        write_all(report.fd, ":") && write_all(report.fd, format_unsigned(column, column_digits)) &&
        write_all(report.fd, "\nThread: ") && write_all(report.fd, current_thread_name()) &&
        write_all(report.fd, "\n\nBacktrace:\n");
    if (ok) {
        void* frames[kMaxBacktraceFrames];
        int count = ::backtrace(frames, kMaxBacktraceFrames);
        ::backtrace_symbols_fd(frames, count, report.fd);
        (void)write_all(report.fd, "\n");
    }
    ::close(report.fd);
}

void keep_fatal_signal_handlers_on_signal_stack() noexcept {
    for (int sig : kFatalSignals) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0 || (current.sa_flags & SA_ONSTACK) != 0)
            continue;
        if ((current.sa_flags & SA_SIGINFO) == 0 &&
            (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN))
            continue;
        current.sa_flags |= SA_ONSTACK;
        ::sigaction(sig, &current, nullptr);
    }
}

void install_panic_hook() {
    // The first call of backtrace() loads libgcc and may allocate: do it now, not in a handler.
    void* warm_up[4];
    (void)::backtrace(warm_up, 4);
    ensure_signal_stack();

    g_previous_fatal_hook = set_fatal_hook(&on_fatal);
    g_previous_terminate = std::set_terminate(&on_terminate);
    struct sigaction action {};
    action.sa_sigaction = &on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int sig : kFatalSignals)
        ::sigaction(sig, &action, &g_previous_actions[sig]);
}

}  // namespace praxle::desktop
