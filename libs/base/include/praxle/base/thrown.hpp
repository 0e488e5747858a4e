#pragma once
// The one way an exception is stopped at the edges it must not pass: the body of a thread or a
// pool job, a command handler, a step of a command. What was thrown becomes the text of the
// caller's error: the exception's what(), or none for anything that is not a standard exception.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "praxle/base/command_error.hpp"
#include "praxle/base/executor.hpp"

namespace praxle {

// Calls `body` and returns what it returns; when it throws, returns `on_throw(what)` instead,
// with `what` as above.
template <typename Body, typename OnThrow>
auto catch_thrown(Body&& body, OnThrow&& on_throw) -> std::invoke_result_t<Body&> {
    try {
        return body();
    } catch (const std::exception& error) {
        return on_throw(std::optional<std::string_view>(error.what()));
    } catch (...) {
        return on_throw(std::optional<std::string_view>());
    }
}

// The error of a command whose work threw: internal, with the exception's text (the text of a
// job that stopped without an answer when there is none).
inline CommandError thrown_internal_error(std::optional<std::string_view> what) {
    return CommandError{ErrorCode::Internal, std::string(what.value_or(kJobFailedMessage))};
}

}  // namespace praxle
