#pragma once
// Fatal errors: states the code treats as impossible end the process at once, without unwinding.
// The application installs a hook that writes the crash report; without one a single line goes to
// standard error. Either way the process then aborts.

#include <source_location>
#include <string_view>

namespace praxle {

// Called with the message and where the fatal error was raised; must not return control to
// the caller's logic (fatal() aborts right after it).
using FatalHook = void (*)(std::string_view message, const std::source_location& where);

// Installs the hook (once, at start-up, before other threads run). Returns the previous one.
FatalHook set_fatal_hook(FatalHook hook) noexcept;

// True once fatal() has started: a later SIGABRT handler knows the report is already written.
bool fatal_in_progress() noexcept;

[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current()) noexcept;

}  // namespace praxle

// Checks a condition the code relies on; a false one is a fatal error carrying the message.
#define PRAXLE_ASSERT(cond, message)  \
    do {                              \
        if (!(cond))                  \
            ::praxle::fatal(message); \
    } while (0)
