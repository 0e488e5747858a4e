#pragma once
// Telling a real U+FFFD in the text from one the lossy decoder made for invalid bytes.

#include <cstddef>
#include <string_view>

#include "praxle/base/text.hpp"

namespace praxle::utf8_scan {

inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Decodes the character at `pos` into `c` and moves `pos` past it (past the maximal invalid
// subpart when the bytes there are no character). Returns whether they were one.
inline bool next_char(std::string_view text, size_t& pos, char32_t& c) noexcept {
    const size_t start = pos;
    c = decode_char(text, pos);
    return c != kReplacementChar || text.substr(start, pos - start) == kReplacementUtf8;
}

}  // namespace praxle::utf8_scan
