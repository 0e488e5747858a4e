#include "praxle/base/thread_name.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <cstring>

#include "praxle/base/text.hpp"

namespace praxle {
namespace {

// Static initialisation runs on the main thread, before any thread of ours exists.
const pthread_t g_main_thread = pthread_self();

thread_local char t_name[kThreadNameMaxBytes + 1] = {};
thread_local std::size_t t_name_length = 0;

// The calling thread's alternate signal stack, from its first use until the thread ends. A stack
// that someone else installed (the main thread's earlier one, a sanitizer's) is left as it is and
// never freed here.
class SignalStack {
  public:
    SignalStack() noexcept {
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0)
            return;
        void* memory = ::mmap(nullptr, kSignalStackBytes, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (memory == MAP_FAILED)
            return;
        stack_t alt{};
        alt.ss_sp = memory;
        alt.ss_size = kSignalStackBytes;
        if (::sigaltstack(&alt, nullptr) != 0) {
            ::munmap(memory, kSignalStackBytes);
            return;
        }
        memory_ = memory;
    }
    ~SignalStack() {
        if (memory_ == nullptr)
            return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        // Refused only while a handler runs on it; then the memory stays mapped.
        if (::sigaltstack(&off, nullptr) == 0)
            ::munmap(memory_, kSignalStackBytes);
    }
    SignalStack(const SignalStack&) = delete;
    SignalStack& operator=(const SignalStack&) = delete;

  private:
    void* memory_ = nullptr;
};

}  // namespace

void set_current_thread_name(std::string_view name) noexcept {
    ensure_signal_stack();
    name = prefix_bytes(name, kThreadNameMaxBytes);
    std::memcpy(t_name, name.data(), name.size());
    t_name[name.size()] = '\0';
    t_name_length = name.size();
    pthread_setname_np(pthread_self(), t_name);
}

std::string_view current_thread_name() noexcept {
    if (t_name_length > 0)
        return {t_name, t_name_length};
    return pthread_equal(pthread_self(), g_main_thread) ? "main" : "unnamed";
}

void ensure_signal_stack() noexcept {
    thread_local SignalStack stack;
    (void)stack;
}

}  // namespace praxle
