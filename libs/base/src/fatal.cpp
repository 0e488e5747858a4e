#include "praxle/base/fatal.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace praxle {
namespace {
std::atomic<FatalHook> g_hook{nullptr};
std::atomic<bool> g_in_progress{false};
}  // namespace

FatalHook set_fatal_hook(FatalHook hook) noexcept {
    return g_hook.exchange(hook);
}

bool fatal_in_progress() noexcept {
    return g_in_progress.load();
}

void fatal(std::string_view message, std::source_location where) noexcept {
    // A second fatal error (for instance inside the hook) goes straight to abort.
    if (!g_in_progress.exchange(true)) {
        if (FatalHook hook = g_hook.load()) {
            hook(message, where);
        } else {
            std::fprintf(stderr, "Praxle panicked at %s:%u:%u: %.*s\n", where.file_name(),
                         static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()),
                         static_cast<int>(message.size()), message.data());
        }
    }
    std::fflush(stderr);
    std::abort();
}

}  // namespace praxle
