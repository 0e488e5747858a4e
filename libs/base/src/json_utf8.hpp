#pragma once
// UTF-8 sequence checks shared by the JSON writer, the JSON reader and debug_quote.

#include <cstddef>
#include <cstdint>

namespace praxle::json_detail {

// Length of the well-formed UTF-8 sequence starting at p (lead byte >= 0x80), or 0 when the
// bytes there are not one. `invalid_len` then receives the length of the maximal invalid subpart
// (at least 1), which a lossy decoder replaces by one U+FFFD.
inline size_t utf8_sequence(const unsigned char* p, const unsigned char* end,
                            size_t* invalid_len = nullptr) {
    const unsigned char b0 = p[0];
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        if (invalid_len)
            *invalid_len = 1;
        return 0;
    }
    size_t have = 1;
    for (; have < need; ++have) {
        if (p + have >= end)
            break;
        const unsigned char b = p[have];
        const unsigned char l = have == 1 ? lo : 0x80;
        const unsigned char h = have == 1 ? hi : 0xBF;
        if (b < l || b > h)
            break;
    }
    if (have == need)
        return need;
    if (invalid_len)
        *invalid_len = have;
    return 0;
}

// Decodes a well-formed sequence of length n (as returned by utf8_sequence).
inline uint32_t utf8_decode(const unsigned char* p, size_t n) {
    switch (n) {
        case 2:
            return (uint32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
        case 3:
            return (uint32_t(p[0] & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        default:
            return (uint32_t(p[0] & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) |
                   (uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    }
}

// Appends the UTF-8 form of a Unicode scalar value.
template <class String>
inline void utf8_append(String& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

inline constexpr const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace praxle::json_detail
