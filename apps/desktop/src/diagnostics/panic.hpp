#pragma once
// The panic hook: every way the process can die of its own fault (fatal(), an exception that
// reaches std::terminate, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) writes one "panic" report into
// crash_dir() (message, location, thread name, backtrace) and then ends through the handler that
// was installed before, so the usual stderr line and exit status still happen.

#include <string_view>

namespace praxle::desktop {

// Installs the three hooks, keeping the previous ones. Call once on the main thread, before other
// threads start. Also gives the calling thread an alternate signal stack and warms up backtrace().
// Other threads get theirs when they name themselves (set_current_thread_name), which every thread
// start of ours does first.
void install_panic_hook();

// Libraries may put their own handlers of the fatal signals in front of ours and hand on what is
// not theirs (JavaScriptCore does when it first runs script values); without the alternate stack
// such a handler cannot run after a stack overflow, and the program ends without a report. Gives
// every current handler of the fatal signals the alternate stack, keeping it as it is otherwise.
void keep_fatal_signal_handlers_on_signal_stack() noexcept;

// Writes the "panic" report for a message and location; the backtrace is of the calling thread.
// Async-signal-safe. Does nothing while crash_dir() is unset; failures are not reported.
void write_panic_report(std::string_view message, std::string_view file, unsigned line,
                        unsigned column) noexcept;

}  // namespace praxle::desktop
