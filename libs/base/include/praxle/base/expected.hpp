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

#define TRY(expr)                                                            \
    __extension__({                                                          \
        auto&& praxle_try_result_ = (expr);                                  \
        if (!praxle_try_result_.has_value())                                 \
            return ::std::unexpected(std::move(praxle_try_result_).error()); \
        std::move(praxle_try_result_).value();                               \
    })
