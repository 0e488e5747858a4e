#include "praxle/base/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace praxle {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

TEST(Numbers, ClampToU32FromDouble) {
    struct Case {
        double value;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {std::nan(""), 0},
        {-1.0, 0},
        {-std::numeric_limits<double>::infinity(), 0},
        {0.9, 0},
        {1.9, 1},
        {4294967294.9, 4294967294u},
        {4294967295.0, kU32Max},
        {1e20, kU32Max},
        {std::numeric_limits<double>::infinity(), kU32Max},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(clamp_to_u32(value), expected) << value;
}

TEST(Numbers, ClampToU32FromIntegers) {
    EXPECT_EQ(clamp_to_u32(std::int64_t{-5}), 0u);
    EXPECT_EQ(clamp_to_u32(std::uint64_t{1} << 32), kU32Max);
    EXPECT_EQ(clamp_to_u32(std::uint64_t{7}), 7u);
    EXPECT_EQ(clamp_to_u32(kI64Max), kU32Max);
}

TEST(Numbers, SaturatingArithmetic) {
    EXPECT_EQ(sat_add(kU32Max - 1, 5u), kU32Max);
    EXPECT_EQ(sat_add(std::uint32_t{2}, 3u), 5u);
    EXPECT_EQ(sat_sub(std::uint32_t{3}, 5u), 0u);
    EXPECT_EQ(sat_sub(std::uint64_t{9}, 4u), 5u);
    EXPECT_EQ(sat_add(kI64Max, 1), kI64Max);
    EXPECT_EQ(sat_add(kI64Min, -1), kI64Min);
    EXPECT_EQ(sat_sub(kI64Min, 1), kI64Min);
    EXPECT_EQ(sat_sub(kI64Max, -1), kI64Max);
    EXPECT_EQ(sat_mul(kU64Max / 2, 3u), kU64Max);
    EXPECT_EQ(sat_mul(kI64Max, -2), kI64Min);
    EXPECT_EQ(sat_mul(std::uint64_t{6}, 7u), 42u);
}

TEST(Numbers, CeilDiv) {
    EXPECT_EQ(ceil_div(0u, 3u), 0u);
    EXPECT_EQ(ceil_div(1u, 3u), 1u);
    EXPECT_EQ(ceil_div(3u, 3u), 1u);
    EXPECT_EQ(ceil_div(4u, 3u), 2u);
    EXPECT_EQ(ceil_div(kU64Max, 2u), std::uint64_t{1} << 63);
}

TEST(Numbers, ReadDecimal) {
    using U32 = std::optional<std::uint32_t>;
    const DecimalForm bare{.plus_sign = false};
    const DecimalForm saturating{.saturate = true};
    struct Case {
        std::string_view text;
        DecimalForm form;
        U32 value;
    };
    const Case cases[] = {
        {"", {}, std::nullopt},
        {"+", {}, std::nullopt},
        {"0", {}, 0u},
        {"007", {}, 7u},
        {"+42", {}, 42u},
        {"+42", bare, std::nullopt},
        {"++1", {}, std::nullopt},
        {"-1", {}, std::nullopt},
        {" 1", {}, std::nullopt},
        {"1 ", {}, std::nullopt},
        {"1\r\n", {}, std::nullopt},
        {"1.5", {}, std::nullopt},
        {"\xD9\xA3", {}, std::nullopt},  // an Arabic-Indic digit is not an ASCII one
        {"4294967295", {}, 4294967295u},
        {"4294967296", {}, std::nullopt},
        {"4294967296", saturating, 4294967295u},
        {"99999999999999999999999", saturating, 4294967295u},
        {"99999999999999999999999x", saturating, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_decimal<std::uint32_t>(c.text, c.form), c.value) << c.text;
    EXPECT_EQ(read_decimal<std::uint64_t>("18446744073709551615"), kU64Max);
    EXPECT_EQ(read_decimal<std::uint64_t>("18446744073709551616"), std::nullopt);
    EXPECT_EQ(read_decimal<std::uint8_t>("255"), std::uint8_t{255});
    EXPECT_EQ(read_decimal<std::uint8_t>("256"), std::nullopt);
}

}  // namespace
}  // namespace praxle
