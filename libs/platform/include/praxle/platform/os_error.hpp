#pragma once
// The text of an operating-system error as users are shown it: the system's message and its
// number, "No such file or directory (os error 2)".

#include <string>
#include <system_error>

namespace praxle::platform {

std::string os_error_text(int error_number);
inline std::string os_error_text(const std::error_code& error) {
    return os_error_text(error.value());
}

}  // namespace praxle::platform
