#pragma once
// Errors are values: every fallible call returns Expected<T, E>, a std::expected<T, E> that may
// not be dropped unread ([[nodiscard]]: libstdc++'s std::expected is not, and an alias cannot
// carry the attribute, so Expected is a thin class over it that adds nothing else).
// TRY(expr) evaluates an expected, returns its error from the enclosing function when it holds
// one, and otherwise yields its value (nothing for expected<void, E>).

#include <expected>
#include <type_traits>
#include <utility>

namespace praxle {

template <typename T, typename E>
class Expected;

namespace detail {
template <typename U>
inline constexpr bool kIsExpected = false;
template <typename T, typename E>
inline constexpr bool kIsExpected<Expected<T, E>> = true;
}  // namespace detail

template <typename T, typename E>
class [[nodiscard]] Expected : public std::expected<T, E> {
  public:
    using Base = std::expected<T, E>;
    using Base::Base;
    constexpr Expected() = default;
    // From the plain std::expected that std::expected's own members and other code return.
    constexpr Expected(const Base& other) : Base(other) {}
    constexpr Expected(Base&& other) : Base(std::move(other)) {}

    // Compares as std::expected does. Taking the result itself, not its base, keeps this the one
    // best match: std::expected's own operators would see a derived class on one side and find
    // no unique best overload (against a value, the reversed form competes).
    template <typename U>
    friend constexpr bool operator==(const Expected& a, const U& b) {
        if constexpr (detail::kIsExpected<U>)
            return static_cast<const Base&>(a) == static_cast<const typename U::Base&>(b);
        else
            return static_cast<const Base&>(a) == b;
    }
};

using std::unexpected;

// The result with its error, when it holds one, turned into another by `convert`; a value moves
// through as it is.
template <typename T, typename E, typename F>
auto map_error(Expected<T, E>&& result, F&& convert)
    -> Expected<T, std::invoke_result_t<F&, const E&>> {
    if (!result)
        return unexpected(convert(std::as_const(result.error())));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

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
