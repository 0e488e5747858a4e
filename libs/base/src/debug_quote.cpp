#include "praxle/base/debug_quote.hpp"

#include <utf8proc.h>

#include "praxle/base/text.hpp"
#include "utf8_scan.hpp"

namespace praxle {
namespace {

bool invisible(uint32_t cp) {
    return (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) ||
           (cp >= 0x2066 && cp <= 0x206F) || cp == 0xFEFF;
}

// Combining marks (Unicode Grapheme_Extend). utf8proc's Extend class also holds the emoji skin
// tone modifiers, which are no such marks and print as they are.
bool grapheme_extend(char32_t cp) {
    if (cp >= 0x1F3FB && cp <= 0x1F3FF)
        return false;
    return utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->boundclass ==
           UTF8PROC_BOUNDCLASS_EXTEND;
}

void append_unicode_escape(std::string& out, uint32_t cp) {
    char digits[8];
    int n = 0;
    do {
        digits[n++] = hex_digit(cp);
        cp >>= 4;
    } while (cp != 0);
    out.append("\\u{");
    while (n > 0)
        out.push_back(digits[--n]);
    out.push_back('}');
}

}  // namespace

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* p = begin;
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out.append("\\\"");
                    break;
                case '\\':
                    out.append("\\\\");
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\r':
                    out.append("\\r");
                    break;
                case '\t':
                    out.append("\\t");
                    break;
                case '\0':
                    out.append("\\0");
                    break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        append_unicode_escape(out, c);
                    } else {
                        out.push_back(char(c));
                    }
            }
            ++p;
            continue;
        }
        size_t pos = size_t(p - begin);
        char32_t cp = 0;
        if (!utf8_scan::next_char(text, pos, cp)) {
            out.append(utf8_scan::kReplacementUtf8);
        } else if (invisible(cp) || grapheme_extend(cp)) {
            append_unicode_escape(out, cp);
        } else {
            out.append(reinterpret_cast<const char*>(p), size_t(begin + pos - p));
        }
        p = begin + pos;
    }
    out.push_back('"');
    return out;
}

}  // namespace praxle
