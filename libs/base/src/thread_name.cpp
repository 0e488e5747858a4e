#include "praxle/base/thread_name.hpp"

#include <pthread.h>

#include <cstring>

#include "praxle/base/text.hpp"

namespace praxle {
namespace {

// Static initialisation runs on the main thread, before any thread of ours exists.
const pthread_t g_main_thread = pthread_self();

thread_local char t_name[kThreadNameMaxBytes + 1] = {};
thread_local std::size_t t_name_length = 0;

}  // namespace

void set_current_thread_name(std::string_view name) noexcept {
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

}  // namespace praxle
