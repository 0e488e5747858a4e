#pragma once
// Saturating integer helpers. Converting an out-of-range double to an integer is undefined in C++,
// and unsigned sums and differences wrap silently; budgets and counters use these instead.

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace praxle {

// Truncates toward zero and saturates: NaN and values below 1 give 0, values at or above
// 4294967295 give 4294967295.
constexpr std::uint32_t clamp_to_u32(double value) noexcept {
    constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
    if (!(value >= 1.0))
        return 0;  // also NaN
    if (value >= kMax)
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value);
}

// Saturates an integer of any type into 0..4294967295.
template <std::integral T>
constexpr std::uint32_t clamp_to_u32(T value) noexcept {
    if constexpr (std::is_signed_v<T>) {
        if (value < 0)
            return 0;
    }
    using U = std::make_unsigned_t<T>;
    if (static_cast<U>(value) > std::numeric_limits<std::uint32_t>::max()) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(value);
}

template <std::integral T>
constexpr T sat_add(T a, std::type_identity_t<T> b) noexcept {
    T sum;
    if (!__builtin_add_overflow(a, b, &sum))
        return sum;
    if constexpr (std::is_signed_v<T>) {
        if (b < 0)
            return std::numeric_limits<T>::min();
    }
    return std::numeric_limits<T>::max();
}

template <std::integral T>
constexpr T sat_sub(T a, std::type_identity_t<T> b) noexcept {
    T difference;
    if (!__builtin_sub_overflow(a, b, &difference))
        return difference;
    if constexpr (std::is_signed_v<T>) {
        if (b < 0)
            return std::numeric_limits<T>::max();
    }
    return std::numeric_limits<T>::min();
}

template <std::integral T>
constexpr T sat_mul(T a, std::type_identity_t<T> b) noexcept {
    T product;
    if (!__builtin_mul_overflow(a, b, &product))
        return product;
    if constexpr (std::is_signed_v<T>) {
        if ((a < 0) != (b < 0))
            return std::numeric_limits<T>::min();
    }
    return std::numeric_limits<T>::max();
}

// ceil(a / b) for unsigned values without the overflow of (a + b - 1) / b. b must not be 0.
template <std::unsigned_integral T>
constexpr T ceil_div(T a, std::type_identity_t<T> b) noexcept {
    return a / b + (a % b != 0 ? 1 : 0);
}

// How read_decimal takes its text: whether one leading "+" may come before the digits, and
// whether a value past the type's largest reads as the largest instead of as none.
struct DecimalForm {
    bool plus_sign = true;
    bool saturate = false;
};

// A whole text of ASCII decimal digits as a number: none for an empty text, any other byte, or
// (unless the form saturates) a value past T's largest. Leading zeros are allowed.
template <std::unsigned_integral T>
constexpr std::optional<T> read_decimal(std::string_view text, DecimalForm form = {}) noexcept {
    if (form.plus_sign && text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    T value = 0;
    bool past_largest = false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<T>(c - '0');
        if (past_largest || __builtin_mul_overflow(value, T{10}, &value) ||
            __builtin_add_overflow(value, digit, &value))
            past_largest = true;
    }
    if (past_largest) {
        if (!form.saturate)
            return std::nullopt;
        return std::numeric_limits<T>::max();
    }
    return value;
}

}  // namespace praxle
