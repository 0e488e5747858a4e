#include "folded_needle.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "praxle/base/text.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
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

// Whether the character has a lower, upper or title case other than itself: one property
// look-up, where each case mapping would make one of its own.
bool has_case_mapping(char32_t c) {
    const utf8proc_property_t* property = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
    constexpr auto kNone = std::numeric_limits<utf8proc_uint16_t>::max();
    return property->lowercase_seqindex != kNone || property->uppercase_seqindex != kNone ||
           property->titlecase_seqindex != kNone;
}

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
            if (!has_case_mapping(c))
                continue;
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

struct CaseClasses {
    std::vector<std::pair<char32_t, char32_t>> representative;  // (character, its class's)
    std::vector<std::pair<char32_t, char32_t>> members;         // (representative, member)
};

// Characters joined by their lower, upper and title cases, for every class of two or more.
// A class with an ASCII letter is represented by the lower-case letter, others by their
// smallest member. Made once, on first use.
const CaseClasses& case_classes() {
    static const CaseClasses classes = [] {
        std::vector<char32_t> parent(kCaseMappedBelow);
        for (char32_t c = 0; c < kCaseMappedBelow; ++c)
            parent[c] = c;
        auto find = [&](char32_t c) {
            while (parent[c] != c)
                c = parent[c] = parent[parent[c]];
            return c;
        };
        auto unite = [&](char32_t a, utf8proc_int32_t mapped) {
            const auto b = static_cast<char32_t>(mapped);
            if (b >= kCaseMappedBelow)
                return;
            const char32_t ra = find(a);
            const char32_t rb = find(b);
            if (ra != rb)
                parent[std::max(ra, rb)] = std::min(ra, rb);
        };
        for (char32_t c = 0; c < kCaseMappedBelow; ++c) {
            if (c >= 0xD800 && c <= 0xDFFF)
                continue;
            if (!has_case_mapping(c))
                continue;
            const auto u = static_cast<utf8proc_int32_t>(c);
            unite(c, utf8proc_tolower(u));
            unite(c, utf8proc_toupper(u));
            unite(c, utf8proc_totitle(u));
        }
        // Roots are the smallest members (c = 0 is a class of its own, so 0 means unset).
        std::vector<char32_t> representative(kCaseMappedBelow, 0);
        std::vector<std::uint32_t> size(kCaseMappedBelow, 0);
        for (char32_t c = 0; c < kCaseMappedBelow; ++c) {
            const char32_t root = find(c);
            ++size[root];
            if (representative[root] == 0 || (c >= 'a' && c <= 'z'))
                representative[root] = c;
        }
        CaseClasses out;
        for (char32_t c = 0; c < kCaseMappedBelow; ++c) {
            const char32_t root = find(c);
            if (size[root] < 2)
                continue;
            const char32_t rep = representative[root];
            if (rep != c)
                out.representative.emplace_back(c, rep);
            out.members.emplace_back(rep, c);
        }
        std::sort(out.members.begin(), out.members.end());
        return out;
    }();
    return classes;
}

char32_t class_representative(char32_t c) {
    if (c < 0x80)
        return kAsciiLower[c];
    const auto& list = case_classes().representative;
    const auto it = std::lower_bound(list.begin(), list.end(), std::pair<char32_t, char32_t>{c, 0});
    return it != list.end() && it->first == c ? it->second : c;
}

// Folded forms without a decode and a case-mapping look-up per character: for the characters
// of two bytes (Latin, Greek, Cyrillic, Hebrew, Arabic…) a table by their two bytes, made whole
// on first use; for those of three bytes (most scripts of Asia) a bit per character that folds
// to itself, made in pages of 64 as the texts reach them.
class FoldTable {
  public:
    struct Folded {
        std::array<char, 4> bytes;
        std::uint8_t length;
    };

    explicit FoldTable(CaseFolding folding) : folding_(folding) {
        for (char32_t c = 0x80; c < 0x800; ++c) {
            Folded& f = two_[c - 0x80];
            f.length = static_cast<std::uint8_t>(fold_char(folding, c, f.bytes.data()));
        }
        for (auto& page : three_ready_)
            page.store(false, std::memory_order_relaxed);
    }

    // The folded form of the character of two bytes that starts with `lead` (0xC2 to 0xDF).
    const Folded& two(unsigned char lead, unsigned char next) const {
        return two_[(static_cast<std::size_t>(lead & 0x1F) << 6 | (next & 0x3F)) - 0x80];
    }

    // Whether the character (U+0800 to U+FFFF) folds to itself.
    bool three_same(char32_t c) const {
        const std::size_t page = c >> 6;
        if (!three_ready_[page].load(std::memory_order_acquire)) {
            std::uint64_t bits = 0;
            char folded[4];
            char own[4];
            for (char32_t i = 0; i < 64; ++i) {
                const char32_t member = static_cast<char32_t>(page << 6) | i;
                if (member >= 0xD800 && member <= 0xDFFF)
                    continue;
                const std::size_t length = fold_char(folding_, member, folded);
                if (length == encode(member, own) && std::memcmp(folded, own, length) == 0)
                    bits |= std::uint64_t{1} << i;
            }
            three_bits_[page].store(bits, std::memory_order_relaxed);
            three_ready_[page].store(true, std::memory_order_release);
        }
        return (three_bits_[page].load(std::memory_order_relaxed) >> (c & 63)) & 1;
    }

  private:
    CaseFolding folding_;
    std::array<Folded, 0x800 - 0x80> two_{};
    mutable std::array<std::atomic<std::uint64_t>, 0x10000 / 64> three_bits_{};
    mutable std::array<std::atomic<bool>, 0x10000 / 64> three_ready_{};
};

const FoldTable& fold_table(CaseFolding folding) {
    if (folding == CaseFolding::LowerFull) {
        static const FoldTable lower(CaseFolding::LowerFull);
        return lower;
    }
    static const FoldTable classes(CaseFolding::CaseClass);
    return classes;
}

// Decodes the character at `pos` (moving past it) and gives its folded form: in `form`, which
// points into the table, into the text (a character that folds to itself) or to `out`.
std::size_t fold_next(const FoldTable& table, CaseFolding folding, std::string_view text,
                      std::size_t& pos, char* out, const char*& form) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    auto continuation = [&](std::size_t at) { return at < size && (bytes[at] & 0xC0) == 0x80; };
    const unsigned char byte = bytes[pos];
    if (byte < 0x80) {
        out[0] = static_cast<char>(kAsciiLower[byte]);
        form = out;
        ++pos;
        return 1;
    }
    if (byte >= 0xC2 && byte <= 0xDF && continuation(pos + 1)) {
        const FoldTable::Folded& f = table.two(byte, bytes[pos + 1]);
        form = f.bytes.data();
        pos += 2;
        return f.length;
    }
    if (byte >= 0xE0 && byte <= 0xEF && continuation(pos + 1) && continuation(pos + 2)) {
        const auto c = static_cast<char32_t>((byte & 0x0F) << 12 | (bytes[pos + 1] & 0x3F) << 6 |
                                             (bytes[pos + 2] & 0x3F));
        // Not an overlong form or a surrogate, and its own folded form.
        if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF) && table.three_same(c)) {
            form = text.data() + pos;
            pos += 3;
            return 3;
        }
    }
    form = out;
    return fold_char(folding, decode_char(text, pos), out);
}

// Letters of Greek and Cyrillic, most common first: they share a few lead bytes, so their
// second byte tells them apart, and a rare letter makes a better probe than a common one.
constexpr std::u32string_view kGreekByUse = U"αοιετνσυρπκμληωδγχθφβξζψ";
constexpr std::u32string_view kCyrillicByUse = U"оеаинтсрвлкмдпуяыьгзбчйхжшюцщэфъё";

// How common a letter of those scripts is, on the scale of byte_rank; none for other characters.
std::optional<int> letter_rank(char32_t c) {
    for (const std::u32string_view letters : {kGreekByUse, kCyrillicByUse}) {
        char32_t lower = c;
        char folded[4];
        std::size_t pos = 0;
        const std::size_t length = lower_full_char(c, folded);
        const std::string_view form(folded, length);
        lower = decode_char(form, pos);
        if (pos != length)
            continue;
        const std::size_t at = letters.find(lower);
        if (at == std::u32string_view::npos)
            continue;
        // From 29 for the most common to 5 for the rarest; capitals a third of their letter.
        const int rank = 29 - static_cast<int>(at * 24 / letters.size());
        return lower == c ? rank : rank / 3;
    }
    return std::nullopt;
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

// First position in [0, n) whose byte is one of `set` (1 to 4 bytes), or above 0x7F with
// `high`; n when none. A set of a letter's two cases ("kK") is one compare after setting the
// case bit.
#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t find_any_avx2(const unsigned char* p, std::size_t n,
                                                          const unsigned char* set,
                                                          std::size_t count, bool high,
                                                          std::size_t& i) {
    const bool cases = count == 2 && set[0] >= 'a' && set[0] <= 'z' && set[1] == (set[0] ^ 0x20);
    const __m256i a = _mm256_set1_epi8(static_cast<char>(set[0]));
    const __m256i b = _mm256_set1_epi8(static_cast<char>(set[count > 1 ? 1 : 0]));
    const __m256i c = _mm256_set1_epi8(static_cast<char>(set[count > 2 ? 2 : 0]));
    const __m256i d = _mm256_set1_epi8(static_cast<char>(set[count > 3 ? 3 : 0]));
    const __m256i case_bit = _mm256_set1_epi8(0x20);
    for (; i + 32 <= n; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i any =
            cases ? _mm256_cmpeq_epi8(_mm256_or_si256(x, case_bit), a)
                  : _mm256_or_si256(
                        _mm256_or_si256(_mm256_cmpeq_epi8(x, a), _mm256_cmpeq_epi8(x, b)),
                        _mm256_or_si256(_mm256_cmpeq_epi8(x, c), _mm256_cmpeq_epi8(x, d)));
        auto mask = static_cast<unsigned>(_mm256_movemask_epi8(any));
        if (high)
            mask |= static_cast<unsigned>(_mm256_movemask_epi8(x));
        if (mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
    return n;
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

std::size_t find_any(const unsigned char* p, std::size_t n, const unsigned char* set,
                     std::size_t count, bool high) {
    std::size_t i = 0;
#if defined(__x86_64__)
    if (has_avx2()) {
        const std::size_t hit = find_any_avx2(p, n, set, count, high, i);
        if (hit < n)
            return hit;
    }
#endif
#if defined(__SSE2__)
    const __m128i a = _mm_set1_epi8(static_cast<char>(set[0]));
    const __m128i b = _mm_set1_epi8(static_cast<char>(set[count > 1 ? 1 : 0]));
    const __m128i c = _mm_set1_epi8(static_cast<char>(set[count > 2 ? 2 : 0]));
    const __m128i d = _mm_set1_epi8(static_cast<char>(set[count > 3 ? 3 : 0]));
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i any = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, a), _mm_cmpeq_epi8(x, b)),
                                         _mm_or_si128(_mm_cmpeq_epi8(x, c), _mm_cmpeq_epi8(x, d)));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(any));
        if (high)
            mask |= static_cast<unsigned>(_mm_movemask_epi8(x));
        if (mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    for (; i < n; ++i) {
        if (high && p[i] >= 0x80)
            return i;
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

std::size_t fold_char(CaseFolding folding, char32_t c, char* out) noexcept {
    if (folding == CaseFolding::LowerFull)
        return lower_full_char(c, out);
    return encode(class_representative(c), out);
}

std::vector<char32_t> fold_sources(CaseFolding folding, char32_t target) {
    if (folding == CaseFolding::LowerFull)
        return lower_case_sources(target);
    const auto& members = case_classes().members;
    std::vector<char32_t> sources;
    for (auto it = std::lower_bound(members.begin(), members.end(),
                                    std::pair<char32_t, char32_t>{target, 0});
         it != members.end() && it->first == target; ++it) {
        sources.push_back(it->second);
    }
    if (sources.empty() && class_representative(target) == target)
        sources.push_back(target);
    return sources;
}

std::string case_class_form(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char folded[4];
    for (std::size_t pos = 0; pos < text.size();)
        out.append(folded, fold_char(CaseFolding::CaseClass, decode_char(text, pos), folded));
    return out;
}

namespace {

// One byte of a character's UTF-8 form, the rarest.
unsigned char rarest_byte(char32_t c) {
    char encoded[4];
    const std::size_t length = encode(c, encoded);
    auto pick = static_cast<unsigned char>(encoded[0]);
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(encoded[i]);
        if (byte_rank(b) <= byte_rank(pick))
            pick = b;
    }
    return pick;
}

// How common the probe byte of a character is: for a Greek or Cyrillic letter, whose last
// byte the probe takes, how common the letter is.
int probe_rank(char32_t c) {
    if (const auto rank = letter_rank(c))
        return *rank;
    return byte_rank(rarest_byte(c));
}

// Knuth–Morris–Pratt fall-back lengths of a needle.
std::vector<std::uint32_t> failure_table(const std::string& needle) {
    std::vector<std::uint32_t> fail(needle.size(), 0);
    for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
        while (k > 0 && needle[i] != needle[k])
            k = fail[k - 1];
        if (needle[i] == needle[k])
            ++k;
        fail[i] = static_cast<std::uint32_t>(k);
    }
    return fail;
}

}  // namespace

FoldedNeedle::FoldedNeedle(std::string needle, CaseFolding folding)
    : needle_(std::move(needle)), folding_(folding), fail_(failure_table(needle_)) {
    if (needle_.empty())
        return;
    line_feed_ = needle_.find('\n') != std::string::npos;
    // A needle that ends in CR is compared by whole lines, which leave out the CR of a CR LF.
    ascii_ = needle_.back() != '\r' && std::all_of(needle_.begin(), needle_.end(), [](char c) {
                 return static_cast<unsigned char>(c) < 0x80;
             });
    if (ascii_)
        choose_ascii_probes();
    else
        choose_line_probes();
}

void FoldedNeedle::choose_ascii_probes() {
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
    // A match can also run through a character outside ASCII that folds to ASCII: one
    // byte of each, or when they are too many, every byte above 0x7F.
    for (const char c : needle_) {
        for (const char32_t source : fold_sources(folding_, static_cast<unsigned char>(c))) {
            if (source < 0x80)
                continue;
            line_sources_.push_back(source);
            if (!add_probe(rarest_byte(source)))
                probe_high_ = true;
        }
    }
    if (probe_high_)
        probe_count_ = anchor_bytes_[0] == anchor_bytes_[1] ? 1 : 2;
}

void FoldedNeedle::choose_line_probes() {
    // Whole lines are compared where a probe byte occurs: one byte of each source of the
    // needle character with the rarest bytes. U+FFFD is never chosen, as an invalid
    // sequence reads as it without holding its bytes.
    int best = std::numeric_limits<int>::max();
    std::array<unsigned char, 4> chosen{};
    std::size_t chosen_count = 0;
    for (std::size_t pos = 0; pos < needle_.size();) {
        const std::size_t at = pos;
        const char32_t c = decode_char(needle_, pos);
        if (c == kReplacementChar)
            continue;
        probe_count_ = 0;
        int score = 0;
        bool fits = true;
        const std::vector<char32_t> sources = fold_sources(folding_, c);
        for (const char32_t source : sources) {
            const unsigned char b = rarest_byte(source);
            if (std::find(probe_.begin(), probe_.begin() + probe_count_, b) !=
                probe_.begin() + probe_count_) {
                continue;
            }
            if (!add_probe(b)) {
                fits = false;
                break;
            }
            score += probe_rank(source);
        }
        if (fits && probe_count_ > 0 && score < best) {
            best = score;
            chosen = probe_;
            chosen_count = probe_count_;
            line_sources_ = sources;
            anchor_ = at;
            anchor_text_ = needle_.substr(at, pos - at);
        }
    }
    probe_ = chosen;
    probe_count_ = chosen_count;
    // Neighbours are checked only when the anchor character stands in one place of the needle.
    if (!anchor_text_.empty() && needle_.find(anchor_text_, anchor_ + 1) != std::string::npos) {
        anchor_text_.clear();
    }
}

bool FoldedNeedle::neighbours_fit(std::string_view text, std::size_t floor, std::size_t start,
                                  std::size_t end) const {
    char folded[4];
    {
        std::size_t pos = start;
        const char* form = folded;
        const std::size_t length =
            fold_next(fold_table(folding_), folding_, text, pos, folded, form);
        if (pos != end || std::string_view(form, length) != anchor_text_)
            return true;  // it folds to more than the anchor: found_in decides
    }
    const std::string_view needle(needle_);
    const std::string_view before = needle.substr(0, anchor_);
    const std::string_view after = needle.substr(anchor_ + anchor_text_.size());
    const FoldTable& table = fold_table(folding_);
    if (!after.empty()) {
        if (end >= text.size())
            return false;
        std::size_t pos = end;
        const char* form = folded;
        const std::size_t length = fold_next(table, folding_, text, pos, folded, form);
        const std::string_view next(form, length);
        if (!after.starts_with(next) && !next.starts_with(after))
            return false;
    }
    if (!before.empty()) {
        if (start <= floor)
            return false;  // the first character of its line
        std::size_t lead = start - 1;
        while (lead > floor && start - lead < 4 && is_utf8_continuation(text[lead]))
            --lead;
        std::size_t pos = lead;
        const char* form = folded;
        const std::size_t length = fold_next(table, folding_, text, pos, folded, form);
        if (pos == start) {
            const std::string_view previous(form, length);
            if (!before.ends_with(previous) && !previous.ends_with(before))
                return false;
        }
    }
    return true;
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
    const FoldTable& table = fold_table(folding_);
    char folded[4];
    for (std::size_t pos = 0; pos < text.size();) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            if (feed(static_cast<char>(kAsciiLower[byte])))
                return true;
            ++pos;
            continue;
        }
        const char* form = folded;
        const std::size_t length = fold_next(table, folding_, text, pos, folded, form);
        for (std::size_t i = 0; i < length; ++i) {
            if (feed(form[i]))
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
    if (probe_count_ == 1 && !probe_high_) {
        const void* hit = std::memchr(p, probe_[0], n);
        return hit ? static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - p) + from
                   : text.size();
    }
    return from + find_any(p, n, probe_.data(), probe_count_, probe_high_);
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
        // Outside ASCII, only a probe byte inside one of the characters that can start a match
        // sends the line on.
        if (byte >= 0x80 && probe_count_ > 0) {
            std::size_t start = hit;
            while (start > floor && hit - start < 3 && is_utf8_continuation(text[start]))
                --start;
            std::size_t end = start;
            const char32_t c = decode_char(text, end);
            if (end <= hit ||
                std::find(line_sources_.begin(), line_sources_.end(), c) == line_sources_.end() ||
                (!anchor_text_.empty() && !neighbours_fit(text, floor, start, end))) {
                from = hit + 1;
                continue;
            }
        }
        const LineSpan line = line_at(hit);
        if (found_in(text.substr(line.start, line.end - line.start)))
            return line;
        from = floor = line.next;
    }
    return std::nullopt;
}

}  // namespace praxle::workspace
