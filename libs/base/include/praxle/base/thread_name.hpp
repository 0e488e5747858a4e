#pragma once
// Thread names, for crash and hang reports. Our threads name themselves when they start; the
// main thread is "main" and any other thread "unnamed" until it sets a name.

#include <cstddef>
#include <string_view>

namespace praxle {

// The kernel keeps at most 15 bytes of a thread name.
inline constexpr std::size_t kThreadNameMaxBytes = 15;

// Names the calling thread, for us and for the kernel (visible in ps, gdb and core files). A longer
// name is cut to 15 bytes on a character boundary.
void set_current_thread_name(std::string_view name) noexcept;

// The calling thread's name. Safe in a signal handler: no allocation, no locks.
std::string_view current_thread_name() noexcept;

}  // namespace praxle
