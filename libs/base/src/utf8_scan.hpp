#pragma once
// Telling a real U+FFFD in the text from one the lossy decoder made for invalid bytes.

#include <cstddef>
#include <string_view>

#include "praxle/base/text.hpp"

namespace praxle::utf8_scan {

inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Length of the valid two- or three-byte sequence at `pos` of the usual kinds (Greek, Cyrillic
// and the like; most of the Basic Multilingual Plane: leads whose second byte may be any
// continuation byte), or 0 when the full scan, with its narrower ranges, must decide.
inline std::size_t common_sequence(std::string_view text, std::size_t pos) noexcept {
    const auto continues = [text](std::size_t at) {
        return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
    };
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead >= 0xC2 && lead <= 0xDF && continues(pos + 1))
        return 2;
    if (((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) && continues(pos + 1) &&
        continues(pos + 2))
        return 3;
    return 0;
}

// Decodes the character at `pos` into `c` and moves `pos` past it (past the maximal invalid
// subpart when the bytes there are no character). Returns whether they were one.
inline bool next_char(std::string_view text, size_t& pos, char32_t& c) noexcept {
    const size_t start = pos;
    c = decode_char(text, pos);
    return c != kReplacementChar || text.substr(start, pos - start) == kReplacementUtf8;
}

}  // namespace praxle::utf8_scan
