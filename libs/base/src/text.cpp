#include "praxle/base/text.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "utf8_scan.hpp"

namespace praxle {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// How a sequence starting with `lead` goes on: the number of continuation bytes and the range
// allowed for the first of them (the later ones are always 0x80–0xBF). need == 0 marks a byte
// that cannot start a sequence.
struct LeadInfo {
    int need;
    unsigned char lo;
    unsigned char hi;
};

constexpr LeadInfo lead_info(unsigned char lead) noexcept {
    if (lead >= 0xC2 && lead <= 0xDF)
        return {1, 0x80, 0xBF};
    if (lead == 0xE0)
        return {2, 0xA0, 0xBF};
    if (lead == 0xED)
        return {2, 0x80, 0x9F};  // no surrogates
    if (lead >= 0xE1 && lead <= 0xEF)
        return {2, 0x80, 0xBF};
    if (lead == 0xF0)
        return {3, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3)
        return {3, 0x80, 0xBF};
    if (lead == 0xF4)
        return {3, 0x80, 0x8F};  // nothing above U+10FFFF
    return {0, 0, 0};
}

// Outcome of looking at the sequence starting at `pos`: its length when complete and valid;
// otherwise the length of its maximal invalid subpart, and whether that subpart only lacks bytes
// beyond the end of the text (so more input could still complete it).
struct SequenceScan {
    std::size_t length;
    bool valid;
    bool truncated;
};

SequenceScan scan_sequence(std::string_view text, std::size_t pos) noexcept {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80)
        return {1, true, false};
    const LeadInfo info = lead_info(lead);
    if (info.need == 0)
        return {1, false, false};
    std::size_t i = pos + 1;
    for (int k = 0; k < info.need; ++k, ++i) {
        if (i >= text.size())
            return {i - pos, false, true};
        const auto byte = static_cast<unsigned char>(text[i]);
        const unsigned char lo = k == 0 ? info.lo : 0x80;
        const unsigned char hi = k == 0 ? info.hi : 0xBF;
        if (byte < lo || byte > hi)
            return {i - pos, false, false};
    }
    return {i - pos, true, false};
}

char32_t decode_valid(std::string_view text, std::size_t pos, std::size_t length) noexcept {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (length == 1)
        return lead;
    char32_t c = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    }
    return c;
}

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Appends the lossy decoding of `bytes` to `out`. When `hold_tail` is set, a partial sequence at
// the very end is not decoded; the number of bytes consumed is returned either way.
std::size_t decode_lossy_into(std::string& out, std::string_view bytes, bool hold_tail) {
    std::size_t pos = 0;
    std::size_t run_start = 0;  // start of the valid bytes not yet copied
    while (pos < bytes.size()) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const SequenceScan scan = scan_sequence(bytes, pos);
        if (scan.valid) {
            pos += scan.length;
            continue;
        }
        out.append(bytes.substr(run_start, pos - run_start));
        if (scan.truncated && hold_tail)
            return pos;
        out.append(kReplacementUtf8);
        pos += scan.length;
        run_start = pos;
    }
    out.append(bytes.substr(run_start));
    return bytes.size();
}

char32_t simple_upper(char32_t c) noexcept {
    return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
}

char32_t simple_lower(char32_t c) noexcept {
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

constexpr char ascii_lower_char(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Start of the character that ends just before `end` (end > 0).
std::size_t previous_char_start(std::string_view text, std::size_t end) noexcept {
    std::size_t start = end - 1;
    for (int steps = 0; steps < 3 && start > 0 && is_utf8_continuation(text[start]); ++steps) {
        --start;
    }
    return start;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // ASCII runs 32 bytes, then eight bytes at a time: none of them has its top bit set.
        constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
        while (text.size() - pos >= 4 * sizeof(std::uint64_t)) {
            std::uint64_t words[4];
            std::memcpy(words, text.data() + pos, sizeof words);
            if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) != 0)
                break;
            pos += sizeof words;
        }
        while (text.size() - pos >= sizeof(std::uint64_t)) {
            std::uint64_t word = 0;
            std::memcpy(&word, text.data() + pos, sizeof word);
            if ((word & kHighBits) != 0)
                break;
            pos += sizeof word;
        }
        if (pos == text.size())
            break;
        const auto lead = static_cast<unsigned char>(text[pos]);
        if (lead < 0x80) {
            ++pos;
            continue;
        }
        if (const std::size_t length = utf8_scan::common_sequence(text, pos)) {
            pos += length;
            continue;
        }
        const SequenceScan scan = scan_sequence(text, pos);
        if (!scan.valid)
            return false;
        pos += scan.length;
    }
    return true;
}

char32_t decode_char(std::string_view text, std::size_t& pos) noexcept {
    const SequenceScan scan = scan_sequence(text, pos);
    const char32_t c = scan.valid ? decode_valid(text, pos, scan.length) : kReplacementChar;
    pos += scan.length;
    return c;
}

void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = kReplacementChar;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    decode_lossy_into(out, bytes, false);
    return out;
}

std::string Utf8StreamDecoder::feed(std::string_view chunk) {
    std::string out;
    if (pending_.empty()) {
        const std::size_t used = decode_lossy_into(out, chunk, true);
        pending_.assign(chunk.substr(used));
    } else {
        // Rare: only when the previous chunk ended inside a sequence.
        std::string joined = std::move(pending_);
        joined.append(chunk);
        const std::size_t used = decode_lossy_into(out, joined, true);
        pending_.assign(std::string_view(joined).substr(used));
    }
    return out;
}

std::string Utf8StreamDecoder::finish() {
    std::string out;
    decode_lossy_into(out, pending_, false);
    pending_.clear();
    return out;
}

std::uint32_t utf16_len(std::string_view text) noexcept {
    std::uint64_t units = 0;
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte >= 0xF0) {
            units += 2;
        } else if ((byte & 0xC0) != 0x80) {
            units += 1;
        }
    }
    return units > kU32Max ? kU32Max : static_cast<std::uint32_t>(units);
}

std::uint32_t Utf16Counter::add(std::string_view piece) noexcept {
    const std::uint32_t before = count_;
    const std::uint32_t added = utf16_len(piece);
    count_ = added > kU32Max - count_ ? kU32Max : count_ + added;
    return before;
}

std::size_t char_count(std::string_view text) noexcept {
    std::size_t count = 0;
    for (const char ch : text) {
        if (!is_utf8_continuation(ch))
            ++count;
    }
    return count;
}

std::size_t floor_char_boundary(std::string_view text, std::size_t index) noexcept {
    if (index >= text.size())
        return text.size();
    for (int steps = 0; steps < 3 && index > 0 && is_utf8_continuation(text[index]); ++steps) {
        --index;
    }
    return index;
}

std::size_t ceil_char_boundary(std::string_view text, std::size_t index) noexcept {
    if (index >= text.size())
        return text.size();
    for (int steps = 0; steps < 3 && index < text.size() && is_utf8_continuation(text[index]);
         ++steps) {
        ++index;
    }
    return index;
}

std::string_view prefix_bytes(std::string_view text, std::size_t max_bytes) noexcept {
    return text.substr(0, floor_char_boundary(text, max_bytes));
}

std::string_view suffix_bytes(std::string_view text, std::size_t max_bytes) noexcept {
    if (max_bytes >= text.size())
        return text;
    return text.substr(ceil_char_boundary(text, text.size() - max_bytes));
}

std::string_view take_chars(std::string_view text, std::size_t n) noexcept {
    std::size_t pos = 0;
    for (std::size_t taken = 0; taken < n && pos < text.size(); ++taken) {
        ++pos;
        while (pos < text.size() && is_utf8_continuation(text[pos]))
            ++pos;
    }
    return text.substr(0, pos);
}

std::string clip_chars(std::string_view text, std::size_t n) {
    const std::string_view head = take_chars(text, n);
    std::string out(head);
    if (head.size() < text.size())
        out.append("\u2026");
    return out;
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20) {
            out.push_back(c);
            continue;
        }
        switch (c) {
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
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
            default:
                out.append("\\u00");
                append_hex_byte(out, byte);
        }
    }
    return out;
}

bool is_white_space(char32_t c) noexcept {
    if (c <= 0x20)
        return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85)
        return false;
    switch (c) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_control(char32_t c) noexcept {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool is_alphanumeric(char32_t c) noexcept {
    if (c > 0x10FFFF)
        return false;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

std::string_view trim_start_white_space(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        if (!is_white_space(decode_char(text, next)))
            break;
        pos = next;
    }
    return text.substr(pos);
}

std::string_view trim_end_white_space(std::string_view text) noexcept {
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t start = previous_char_start(text, end);
        std::size_t pos = start;
        const char32_t c = decode_char(text, pos);
        if (pos != end || !is_white_space(c))
            break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) noexcept {
    return trim_end_white_space(trim_start_white_space(text));
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    std::size_t piece_start = std::string_view::npos;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const bool white = is_white_space(decode_char(text, pos));
        if (white && piece_start != std::string_view::npos) {
            pieces.push_back(text.substr(piece_start, start - piece_start));
            piece_start = std::string_view::npos;
        } else if (!white && piece_start == std::string_view::npos) {
            piece_start = start;
        }
    }
    if (piece_start != std::string_view::npos)
        pieces.push_back(text.substr(piece_start));
    return pieces;
}

bool is_blank(std::string_view text) noexcept {
    return trim_start_white_space(text).empty();
}

std::string nfc(std::string_view text) {
    std::string repaired;
    if (!is_valid_utf8(text)) {
        repaired = to_utf8_lossy(text);
        text = repaired;
    }
    utf8proc_uint8_t* mapped = nullptr;
    const utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                     static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (length < 0)
        return std::string(text);  // only on allocation failure, text is valid
    std::string out(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
    std::free(mapped);
    return out;
}

std::string lower_full(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            out.push_back(ascii_lower_char(static_cast<char>(byte)));
            ++pos;
            continue;
        }
        const char32_t c = decode_char(text, pos);
        if (c == 0x130) {
            out.append("i\u0307");  // the one full mapping that is not one character for one
        } else {
            append_utf8(out, simple_lower(c));
        }
    }
    return out;
}

std::string upper_simple(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size())
        append_utf8(out, simple_upper(decode_char(text, pos)));
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = ascii_lower_char(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower_char(a[i]) != ascii_lower_char(b[i]))
            return false;
    }
    return true;
}

bool ascii_istarts_with(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

char hex_digit(unsigned value, HexCase letters) noexcept {
    static constexpr char kLower[] = "0123456789abcdef";
    static constexpr char kUpper[] = "0123456789ABCDEF";
    return (letters == HexCase::Upper ? kUpper : kLower)[value & 0xF];
}

void append_hex_byte(std::string& out, unsigned char byte, HexCase letters) {
    out.push_back(hex_digit(byte >> 4, letters));
    out.push_back(hex_digit(byte, letters));
}

std::string hex_encode(std::string_view bytes) {
    std::string out;
    out.reserve(2 * bytes.size());
    for (char c : bytes)
        append_hex_byte(out, static_cast<unsigned char>(c));
    return out;
}

std::optional<std::string_view> take_line(std::string_view& rest) noexcept {
    if (rest.empty())
        return std::nullopt;
    const std::size_t feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    if (feed == std::string_view::npos) {
        rest = {};
        return line;
    }
    rest.remove_prefix(feed + 1);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    return line;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (std::optional<std::string_view> line = take_line(text))
        lines.push_back(*line);
    return lines;
}

std::vector<std::string_view> split_nul(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

}  // namespace praxle
