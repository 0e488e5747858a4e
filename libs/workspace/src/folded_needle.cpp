#include "folded_needle.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "praxle/base/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace praxle::workspace {
namespace {

constexpr char32_t kDottedCapitalI = 0x130;

std::size_t encode(char32_t c, char* out) noexcept {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

constexpr std::array<unsigned char, 128> kAsciiLower = [] {
    std::array<unsigned char, 128> table{};
    for (unsigned c = 0; c < 128; ++c)
        table[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return table;
}();

struct SourcePair {
    char32_t target;
    char32_t source;
    auto operator<=>(const SourcePair&) const = default;
};

// Characters with a lower case other than themselves all lie below this (the last, in Adlam,
// is U+1E921); the tests check every character.
constexpr char32_t kCaseMappedBelow = 0x20000;

// (lower-case character, character that lowers to a form holding it) for every character whose
// lower case is not itself. Made once, on first use.
const std::vector<SourcePair>& source_pairs() {
    static const std::vector<SourcePair> pairs = [] {
        std::vector<SourcePair> out;
        for (char32_t c = 0; c < kCaseMappedBelow; ++c) {
            if (c >= 0xD800 && c <= 0xDFFF)
                continue;
            if (c == kDottedCapitalI) {
                out.push_back({U'i', c});
                out.push_back({0x307, c});
                continue;
            }
            const auto lower =
                static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
            if (lower != c)
                out.push_back({lower, c});
        }
        std::sort(out.begin(), out.end());
        return out;
    }();
    return pairs;
}

// How common a byte is in source code and prose, roughly; the probe takes the rarest bytes.
int byte_rank(unsigned char b) {
    static constexpr std::string_view kLetters = "etaoinsrlcdumhpfgbywvkxqjz";
    static constexpr std::string_view kPunctuation = "_(),;.*/=-\"#{}<>:&[]'";
    if (b == ' ')
        return 255;
    if (b >= 'a' && b <= 'z')
        return 240 - 8 * static_cast<int>(kLetters.find(static_cast<char>(b)));
    if (b >= 'A' && b <= 'Z')
        return byte_rank(static_cast<unsigned char>(b + 32)) / 3;
    if (b >= '0' && b <= '9')
        return b <= '2' ? 60 : 40;
    if (b < 0x80 && kPunctuation.find(static_cast<char>(b)) != std::string_view::npos)
        return 100;
    if (b < 0x20)
        return 10;
    if (b < 0x80)
        return 30;
    if (b < 0xC0)
        return 20;  // continuation bytes, spread over 64 values
    if (b >= 0xC2 && b <= 0xF4)
        return 30;  // lead bytes, shared by whole scripts
    return 1;       // never in valid UTF-8
}

// First position in [0, n) whose byte is one of `set` (2 to 4 bytes); n when none.
std::size_t find_any(const unsigned char* p, std::size_t n, const unsigned char* set,
                     std::size_t count) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i a = _mm_set1_epi8(static_cast<char>(set[0]));
    const __m128i b = _mm_set1_epi8(static_cast<char>(set[1]));
    const __m128i c = _mm_set1_epi8(static_cast<char>(set[count > 2 ? 2 : 1]));
    const __m128i d = _mm_set1_epi8(static_cast<char>(set[count > 3 ? 3 : 1]));
    auto hits = [&](const unsigned char* at) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i any = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, a), _mm_cmpeq_epi8(x, b)),
                                         _mm_or_si128(_mm_cmpeq_epi8(x, c), _mm_cmpeq_epi8(x, d)));
        return static_cast<unsigned>(_mm_movemask_epi8(any));
    };
    for (; i + 32 <= n; i += 32) {
        const unsigned low = hits(p + i);
        const unsigned high = hits(p + i + 16);
        if ((low | high) != 0) {
            return low != 0 ? i + static_cast<std::size_t>(__builtin_ctz(low))
                            : i + 16 + static_cast<std::size_t>(__builtin_ctz(high));
        }
    }
#endif
    for (; i < n; ++i) {
        for (std::size_t k = 0; k < count; ++k) {
            if (p[i] == set[k])
                return i;
        }
    }
    return n;
}

}  // namespace

std::size_t lower_full_char(char32_t c, char* out) noexcept {
    if (c < 0x80) {
        out[0] = static_cast<char>(kAsciiLower[c]);
        return 1;
    }
    if (c == kDottedCapitalI) {
        std::memcpy(out, "i\xCC\x87", 3);
        return 3;
    }
    return encode(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))), out);
}

std::vector<char32_t> lower_case_sources(char32_t target) {
    std::vector<char32_t> sources;
    char own[4];
    char encoded[4];
    const std::size_t length = lower_full_char(target, own);
    const std::string_view folded(own, length);
    if (folded.find(std::string_view(encoded, encode(target, encoded))) != std::string_view::npos)
        sources.push_back(target);
    const auto& pairs = source_pairs();
    for (auto it = std::lower_bound(pairs.begin(), pairs.end(), SourcePair{target, 0});
         it != pairs.end() && it->target == target; ++it) {
        sources.push_back(it->source);
    }
    return sources;
}

FoldedNeedle::FoldedNeedle(std::string needle) : needle_(std::move(needle)) {
    fail_.assign(needle_.size(), 0);
    for (std::size_t i = 1, k = 0; i < needle_.size(); ++i) {
        while (k > 0 && needle_[i] != needle_[k])
            k = fail_[k - 1];
        if (needle_[i] == needle_[k])
            ++k;
        fail_[i] = static_cast<std::uint32_t>(k);
    }
    if (needle_.empty())
        return;

    // One byte of a character's UTF-8 form, the rarest.
    auto rarest_byte = [](char32_t c) {
        char encoded[4];
        const std::size_t length = encode(c, encoded);
        auto pick = static_cast<unsigned char>(encoded[0]);
        for (std::size_t i = 1; i < length; ++i) {
            const auto b = static_cast<unsigned char>(encoded[i]);
            if (byte_rank(b) <= byte_rank(pick))
                pick = b;
        }
        return pick;
    };

    line_feed_ = needle_.find('\n') != std::string::npos;
    // A needle that ends in CR is compared by whole lines, which leave out the CR of a CR LF.
    ascii_ = needle_.back() != '\r' &&
             std::all_of(needle_.begin(), needle_.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii_) {
        // The anchor: the needle byte whose ASCII sources are rarest.
        int best = std::numeric_limits<int>::max();
        for (std::size_t i = 0; i < needle_.size(); ++i) {
            const auto lower = static_cast<unsigned char>(needle_[i]);
            const bool letter = lower >= 'a' && lower <= 'z';
            const int score = byte_rank(lower) + (letter ? byte_rank(lower - 32) : 0);
            if (score < best) {
                best = score;
                anchor_ = i;
                anchor_bytes_ = {lower, static_cast<unsigned char>(letter ? lower - 32 : lower)};
            }
        }
        add_probe(anchor_bytes_[0]);
        add_probe(anchor_bytes_[1]);
        // A match can also run through a character outside ASCII that lowers to ASCII.
        for (const char c : needle_) {
            for (const char32_t source : lower_case_sources(static_cast<unsigned char>(c))) {
                if (source >= 0x80 && !add_probe(rarest_byte(source))) {
                    ascii_ = false;  // too many: compare whole lines instead
                }
            }
        }
        if (ascii_)
            return;
        probe_count_ = 0;
    }

    // Otherwise whole lines are compared where a probe byte occurs: one byte of each source of
    // the needle character with the rarest bytes. U+FFFD is never chosen, as an invalid
    // sequence reads as it without holding its bytes.
    int best = std::numeric_limits<int>::max();
    std::array<unsigned char, 4> chosen{};
    std::size_t chosen_count = 0;
    for (std::size_t pos = 0; pos < needle_.size();) {
        const char32_t c = decode_char(needle_, pos);
        if (c == kReplacementChar)
            continue;
        probe_count_ = 0;
        int score = 0;
        bool fits = true;
        for (const char32_t source : lower_case_sources(c)) {
            const unsigned char b = rarest_byte(source);
            if (std::find(probe_.begin(), probe_.begin() + probe_count_, b) !=
                probe_.begin() + probe_count_) {
                continue;
            }
            if (!add_probe(b)) {
                fits = false;
                break;
            }
            score += byte_rank(b);
        }
        if (fits && probe_count_ > 0 && score < best) {
            best = score;
            chosen = probe_;
            chosen_count = probe_count_;
        }
    }
    probe_ = chosen;
    probe_count_ = chosen_count;
}

bool FoldedNeedle::add_probe(unsigned char byte) {
    if (std::find(probe_.begin(), probe_.begin() + probe_count_, byte) !=
        probe_.begin() + probe_count_) {
        return true;
    }
    if (probe_count_ == probe_.size())
        return false;
    probe_[probe_count_++] = byte;
    return true;
}

bool FoldedNeedle::found_in(std::string_view text) const {
    const std::size_t m = needle_.size();
    if (m == 0)
        return true;
    const char* n = needle_.data();
    std::size_t k = 0;
    auto feed = [&](char b) {
        while (k > 0 && n[k] != b)
            k = fail_[k - 1];
        if (n[k] == b)
            ++k;
        return k == m;
    };
    char folded[4];
    for (std::size_t pos = 0; pos < text.size();) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            if (feed(static_cast<char>(kAsciiLower[byte])))
                return true;
            ++pos;
            continue;
        }
        const std::size_t length = lower_full_char(decode_char(text, pos), folded);
        for (std::size_t i = 0; i < length; ++i) {
            if (feed(folded[i]))
                return true;
        }
    }
    return false;
}

bool FoldedNeedle::ascii_equal_at(const char* at) const {
    for (std::size_t i = 0; i < needle_.size(); ++i) {
        const auto b = static_cast<unsigned char>(at[i]);
        if (b >= 0x80 || static_cast<char>(kAsciiLower[b]) != needle_[i])
            return false;
    }
    return true;
}

std::size_t FoldedNeedle::next_probe(std::string_view text, std::size_t from) const {
    if (from >= text.size())
        return text.size();
    if (probe_count_ == 0)
        return from;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + from;
    const std::size_t n = text.size() - from;
    if (probe_count_ == 1) {
        const void* hit = std::memchr(p, probe_[0], n);
        return hit ? static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - p) + from
                   : text.size();
    }
    return from + find_any(p, n, probe_.data(), probe_count_);
}

std::optional<LineSpan> FoldedNeedle::next_line(std::string_view text, std::size_t from) const {
    std::size_t floor = from;  // a line start at or before every place looked at
    auto line_at = [&](std::size_t pos) {
        const void* before =
            pos > floor ? ::memrchr(text.data() + floor, '\n', pos - floor) : nullptr;
        const void* after = std::memchr(text.data() + pos, '\n', text.size() - pos);
        LineSpan line;
        line.start =
            before ? static_cast<std::size_t>(static_cast<const char*>(before) - text.data()) + 1
                   : floor;
        line.end = after ? static_cast<std::size_t>(static_cast<const char*>(after) - text.data())
                         : text.size();
        line.next = line.end + 1;
        if (line.end < text.size() && line.end > line.start && text[line.end - 1] == '\r')
            --line.end;
        return line;
    };
    if (line_feed_)
        return std::nullopt;  // no line holds one
    while (from < text.size()) {
        const std::size_t hit = next_probe(text, from);
        if (hit >= text.size())
            return std::nullopt;
        const auto byte = static_cast<unsigned char>(text[hit]);
        if (ascii_ && (byte == anchor_bytes_[0] || byte == anchor_bytes_[1])) {
            // The needle holds no line feed, so an equal stretch stays inside one line.
            if (hit >= anchor_ && text.size() - (hit - anchor_) >= needle_.size() &&
                ascii_equal_at(text.data() + hit - anchor_)) {
                return line_at(hit);
            }
            from = hit + 1;
            continue;
        }
        const LineSpan line = line_at(hit);
        if (found_in(text.substr(line.start, line.end - line.start)))
            return line;
        from = floor = line.next;
    }
    return std::nullopt;
}

}  // namespace praxle::workspace
