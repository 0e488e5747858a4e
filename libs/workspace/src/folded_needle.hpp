#pragma once
// Case-insensitive containment without lower-cased copies. The needle is kept in its lower_full
// form; a text's lower_full form is produced one character at a time while it is compared, so
// nothing is allocated. Candidate places come from a byte scan (memchr or a SIMD compare) for
// one byte of each character whose lower-case form holds a chosen needle character: a text that
// contains the needle has one of those bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace praxle::workspace {

// How a needle and a text are brought to one case before they are compared.
enum class CaseFolding : std::uint8_t {
    // lower_full: each character's lower case, U+0130 as "i" + U+0307.
    LowerFull,
    // Each character becomes one representative of all characters its lower, upper and title
    // cases join ("k", "K" and U+212A; "s", "S" and U+017F; "σ", "Σ" and "ς"). Wider than the
    // case-insensitive matching of a regular expression, so it can rule matches out.
    CaseClass,
};

// The lower_full form of one character, written to `out`; returns its length (1 to 4 bytes, 3
// for U+0130, whose lower case is "i" + U+0307).
std::size_t lower_full_char(char32_t c, char* out) noexcept;

// Every character whose lower_full form contains `target`, `target` itself included when its
// own lower case keeps it (U+212A and "K" for "k"; U+0130 for "i" and for U+0307).
std::vector<char32_t> lower_case_sources(char32_t target);

// The folded form of one character (1 to 4 bytes; 3 for U+0130 under lower_full).
std::size_t fold_char(CaseFolding folding, char32_t c, char* out) noexcept;
// Every character whose folded form contains `target`.
std::vector<char32_t> fold_sources(CaseFolding folding, char32_t target);
// The text with each character as its class representative; invalid UTF-8 reads as U+FFFD.
std::string case_class_form(std::string_view text);

// A line of a text: [start, end) without its line ending, `next` where the next line starts.
struct LineSpan {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t next = 0;
};

class FoldedNeedle {
  public:
    // `needle`: valid UTF-8, already in the folded form.
    explicit FoldedNeedle(std::string needle, CaseFolding folding = CaseFolding::LowerFull);

    const std::string& text() const { return needle_; }
    bool empty() const { return needle_.empty(); }

    // Whether the text's folded form contains the needle. Invalid UTF-8 reads as U+FFFD, as it
    // does after to_utf8_lossy.
    bool found_in(std::string_view text) const;

    // The first line at or after `from` (a line start) that contains the needle by found_in;
    // lines end at LF, and the CR of a CR LF belongs to the line ending. None when no line does.
    // Only places that hold a probe byte are looked at.
    std::optional<LineSpan> next_line(std::string_view text, std::size_t from) const;

    // The probe bytes (none: every line is compared), and whether every byte above 0x7F is one
    // too.
    std::string_view probe() const {
        return {reinterpret_cast<const char*>(probe_.data()), probe_count_};
    }
    bool probes_high_bytes() const { return probe_high_; }

  private:
    // The probe bytes and anchor of an ASCII needle, and of any other.
    void choose_ascii_probes();
    void choose_line_probes();
    bool add_probe(unsigned char byte);
    std::size_t next_probe(std::string_view text, std::size_t from) const;
    bool ascii_equal_at(const char* at) const;
    // Whether the characters around the text's character at [start, end), a source of the
    // anchor, can continue a match through it on both sides (its line starts at or after
    // `floor`). Only a character that folds to the anchor alone is judged.
    bool neighbours_fit(std::string_view text, std::size_t floor, std::size_t start,
                        std::size_t end) const;

    std::string needle_;
    CaseFolding folding_;
    std::vector<std::uint32_t> fail_;  // Knuth–Morris–Pratt fall-back lengths
    std::array<unsigned char, 4> probe_{};
    std::size_t probe_count_ = 0;
    bool probe_high_ = false;  // every byte above 0x7F is a probe byte too
    // The characters outside ASCII a probe byte above 0x7F must belong to for its line to be
    // compared: the anchor's sources, or for an ASCII needle those of all its characters.
    std::vector<char32_t> line_sources_;
    // An ASCII needle is compared in place where the probe finds its anchor character (at
    // `anchor_`, its bytes `anchor_bytes_`); a probe byte of a non-ASCII character that lowers
    // to an ASCII one (U+212A) sends the whole line to found_in.
    bool ascii_ = false;
    bool line_feed_ = false;
    std::size_t anchor_ = 0;
    std::array<unsigned char, 2> anchor_bytes_{};
    // Outside ASCII: the anchor character (folded, at `anchor_` in the needle), when it stands
    // in one place of the needle; a probe hit is then compared with its neighbours first.
    std::string anchor_text_;
};

}  // namespace praxle::workspace
