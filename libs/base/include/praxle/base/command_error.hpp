#pragma once
// The error every command returns: a code and a complete message.

#include <optional>
#include <string>
#include <string_view>

#include "praxle/base/words.hpp"

namespace praxle {

struct CommandError {
    ErrorCode code = ErrorCode::Internal;
    std::string message;
    // Set only where the front end decides on more than the code.
    std::optional<ErrorDetail> detail = std::nullopt;

    bool operator==(const CommandError&) const = default;
};

// The failure result of a command: {"code":"not_found","message":"…"}, and "detail" when set.
void write_command_error(const CommandError& error, std::string& out);
std::string command_error_json(const CommandError& error);

// The code's CamelCase name: NotFound, …, GitHub, …, Internal.
std::string_view error_code_name(ErrorCode code);

// The text for diagnostics on standard error:
//   CommandError { code: NotFound, message: "workspace not found" }
std::string diagnostic_text(const CommandError& error);

}  // namespace praxle
