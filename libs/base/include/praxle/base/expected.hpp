#pragma once
// Errors are values: every fallible call returns std::expected<T, E>.
// TRY(expr) evaluates an expected, returns its error from the enclosing function when it holds
// one, and otherwise yields its value (nothing for expected<void, E>).

#include <expected>
#include <utility>

namespace praxle {

template <typename T, typename E>
using Expected = std::expected<T, E>;

using std::unexpected;

}  // namespace praxle

// Each expansion names its result uniquely, so a TRY inside another TRY's expression shadows
// nothing.
#define TRY(expr) PRAXLE_TRY_WITH_(expr, PRAXLE_TRY_NAME_(__COUNTER__))
#define PRAXLE_TRY_NAME_(n) PRAXLE_TRY_JOIN_(praxle_try_result_, n)
#define PRAXLE_TRY_JOIN_(a, b) a##b
#define PRAXLE_TRY_WITH_(expr, result)                           \
    __extension__({                                              \
        auto&& result = (expr);                                  \
        if (!result.has_value())                                 \
            return ::std::unexpected(std::move(result).error()); \
        std::move(result).value();                               \
    })
