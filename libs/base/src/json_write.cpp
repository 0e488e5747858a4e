#include "praxle/base/json_write.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "praxle/base/text.hpp"
#include "utf8_scan.hpp"

namespace praxle::json {
namespace {

// 0: copied as is; 1: needs an escape; 2: start of a multi-byte sequence to check.
constexpr std::array<uint8_t, 256> make_string_classes() {
    std::array<uint8_t, 256> t{};
    for (std::size_t c = 0; c < 0x20; ++c)
        t[c] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    for (std::size_t c = 0x80; c < 0x100; ++c)
        t[c] = 2;
    return t;
}
constexpr auto kStringClasses = make_string_classes();

void append_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\t':
            out.append("\\t");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\r':
            out.append("\\r");
            break;
        default:
            out.append("\\u00");
            append_hex_byte(out, c);
    }
}

// Shortest round-trip digits of a finite, non-zero double: value = digits * 10^exponent.
struct Decimal {
    char digits[32];
    int length = 0;
    int exponent = 0;
    bool negative = false;
};

template <class F>
Decimal shortest_decimal(F value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    (void)ec;  // the buffer is always large enough
    Decimal d;
    const char* p = buf;
    if (*p == '-') {
        d.negative = true;
        ++p;
    }
    int frac = 0;
    bool after_point = false;
    for (; p < end && *p != 'e'; ++p) {
        if (*p == '.') {
            after_point = true;
            continue;
        }
        d.digits[d.length++] = *p;
        if (after_point)
            ++frac;
    }
    int exp10 = 0;
    std::from_chars(p + 1 + (p[1] == '+'), end, exp10);
    d.exponent = exp10 - frac;
    // Trailing zeros of the mantissa move into the exponent.
    while (d.length > 1 && d.digits[d.length - 1] == '0') {
        --d.length;
        ++d.exponent;
    }
    return d;
}

constexpr std::uint64_t kEachByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Whether one of the eight bytes of `word` is zero. Borrows may mark bytes above a zero byte too,
// but never a word without one.
constexpr bool has_zero_byte(std::uint64_t word) {
    return ((word - kEachByte) & ~word & kHighBits) != 0;
}

// Whether all eight bytes are ASCII from U+0020 on other than '"' and '\\': bytes written as
// they are.
constexpr bool all_plain(std::uint64_t word) {
    if ((word & kHighBits) != 0)
        return false;
    // With every byte below 0x80, a byte below 0x20 is the only one that borrows into its top bit.
    if (((word - 0x20 * kEachByte) & ~word & kHighBits) != 0)
        return false;
    return !has_zero_byte(word ^ ('"' * kEachByte)) && !has_zero_byte(word ^ ('\\' * kEachByte));
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
    out.push_back('"');
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* p = begin;
    const auto* end = p + text.size();
    const auto* run = p;  // start of the bytes not yet appended, all to be copied as they are
    while (p < end) {
        if (end - p >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, p, sizeof word);
            if (all_plain(word)) {
                p += 8;
                continue;
            }
        }
        const uint8_t cls = kStringClasses[*p];
        if (cls == 0) {
            ++p;
            continue;
        }
        if (cls == 2) {
            if (std::size_t length = utf8_scan::common_sequence(text, std::size_t(p - begin))) {
                p += length;
                continue;
            }
            size_t pos = size_t(p - begin);
            char32_t c = 0;
            const bool valid = utf8_scan::next_char(text, pos, c);
            if (!valid) {
                out.append(reinterpret_cast<const char*>(run), size_t(p - run));
                out.append(utf8_scan::kReplacementUtf8);
            }
            p = begin + pos;
            if (!valid)
                run = p;
            continue;
        }
        out.append(reinterpret_cast<const char*>(run), size_t(p - run));
        append_escape(out, *p);
        run = ++p;
    }
    out.append(reinterpret_cast<const char*>(run), size_t(p - run));
    out.push_back('"');
}

void write_u64(std::string& out, uint64_t value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    out.append(buf, size_t(end - buf));
}

void write_i64(std::string& out, int64_t value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    out.append(buf, size_t(end - buf));
}

void write_bool(std::string& out, bool value) {
    out.append(value ? "true" : "false");
}

void write_f64(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    if (value == 0) {
        out.append(std::signbit(value) ? "-0.0" : "0.0");
        return;
    }
    const Decimal d = shortest_decimal(value);
    if (d.negative)
        out.push_back('-');
    const int length = d.length;
    const int k = d.exponent;
    const int kk = length + k;  // where the decimal point goes
    if (k >= 0 && kk <= 16) {
        out.append(d.digits, size_t(length));
        out.append(size_t(k), '0');
        out.append(".0");
    } else if (kk > 0 && kk <= 16) {
        out.append(d.digits, size_t(kk));
        out.push_back('.');
        out.append(d.digits + kk, size_t(length - kk));
    } else if (kk > -5 && kk <= 0) {
        out.append("0.");
        out.append(size_t(-kk), '0');
        out.append(d.digits, size_t(length));
    } else {
        out.push_back(d.digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(d.digits + 1, size_t(length - 1));
        }
        out.push_back('e');
        write_i64(out, kk - 1);
    }
}

void write_f32(std::string& out, float value) {
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    (void)ec;
    out.append(buf, size_t(end - buf));
    if (std::memchr(buf, '.', size_t(end - buf)) == nullptr)
        out.append(".0");
}

std::string& ObjectWriter::key(std::string_view key) {
    if (has_member_)
        out_->push_back(',');
    has_member_ = true;
    write_string(*out_, key);
    out_->push_back(':');
    return *out_;
}

std::string& ArrayWriter::next() {
    if (!first_)
        out_->push_back(',');
    first_ = false;
    return *out_;
}

ObjectWriter write_object_field(ObjectWriter& obj, std::string_view key) {
    return ObjectWriter(obj.key(key));
}

ArrayWriter write_array_field(ObjectWriter& obj, std::string_view key) {
    return ArrayWriter(obj.key(key));
}

void write_str_field(ObjectWriter& obj, std::string_view key, std::string_view value) {
    write_string(obj.key(key), value);
}

void write_opt_str_field(ObjectWriter& obj, std::string_view key,
                         std::optional<std::string_view> value) {
    if (value) {
        write_string(obj.key(key), *value);
    } else {
        write_null_field(obj, key);
    }
}

void write_bool_field(ObjectWriter& obj, std::string_view key, bool value) {
    write_bool(obj.key(key), value);
}

void write_u8_field(ObjectWriter& obj, std::string_view key, uint8_t value) {
    write_u64(obj.key(key), value);
}

void write_u32_field(ObjectWriter& obj, std::string_view key, uint32_t value) {
    write_u64(obj.key(key), value);
}

void write_opt_u32_field(ObjectWriter& obj, std::string_view key, std::optional<uint32_t> value) {
    if (value) {
        write_u64(obj.key(key), *value);
    } else {
        write_null_field(obj, key);
    }
}

void write_u64_field(ObjectWriter& obj, std::string_view key, uint64_t value) {
    write_u64(obj.key(key), value);
}

void write_i64_field(ObjectWriter& obj, std::string_view key, int64_t value) {
    write_i64(obj.key(key), value);
}

void write_opt_f32_field(ObjectWriter& obj, std::string_view key, std::optional<float> value) {
    if (value) {
        write_f32(obj.key(key), *value);
    } else {
        write_null_field(obj, key);
    }
}

void write_null_field(ObjectWriter& obj, std::string_view key) {
    obj.key(key).append("null");
}

void write_raw_field(ObjectWriter& obj, std::string_view key, std::string_view json) {
    obj.key(key).append(json);
}

void write_str_list_field(ObjectWriter& obj, std::string_view key,
                          std::span<const std::string> values) {
    ArrayWriter list = write_array_field(obj, key);
    for (const std::string& value : values)
        write_string(list.next(), value);
    list.close();
}

}  // namespace praxle::json
