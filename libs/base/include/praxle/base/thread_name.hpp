#pragma once
// Thread starts, for crash and hang reports. Every thread of ours names itself first thing when it
// starts; the main thread is "main" and any other thread "unnamed" until it sets a name.

#include <cstddef>
#include <string_view>

namespace praxle {

// The kernel keeps at most 15 bytes of a thread name.
inline constexpr std::size_t kThreadNameMaxBytes = 15;

// Size of the alternate signal stack each thread gets.
inline constexpr std::size_t kSignalStackBytes = 64 * 1024;

// Names the calling thread, for us and for the kernel (visible in ps, gdb and core files). A longer
// name is cut to 15 bytes on a character boundary. Also gives the thread its alternate signal stack
// (ensure_signal_stack), so naming a thread at its start is all a thread start needs.
void set_current_thread_name(std::string_view name) noexcept;

// The calling thread's name. Safe in a signal handler: no allocation, no locks.
std::string_view current_thread_name() noexcept;

// Gives the calling thread an alternate signal stack unless it already has one, so that a stack
// overflow on it still reaches a fatal-signal handler installed with SA_ONSTACK. The stack is
// freed when the thread ends. Failures leave the thread without one and are not reported.
void ensure_signal_stack() noexcept;

}  // namespace praxle
