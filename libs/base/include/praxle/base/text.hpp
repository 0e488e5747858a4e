#pragma once
// Text helpers. Text is UTF-8 in std::string; "characters" are Unicode scalar values. Text from
// outside (files, process output, HTTP bodies, names) passes the lossy decoder once at the edge;
// functions below that say "valid UTF-8" rely on that having happened.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace praxle {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// --- Validation, decoding, lossy repair ---

bool is_valid_utf8(std::string_view text) noexcept;

// Decodes the character at `pos` and moves `pos` past it. An invalid sequence yields U+FFFD and
// moves past its maximal invalid subpart (at least one byte). `pos` must be below text.size().
char32_t decode_char(std::string_view text, std::size_t& pos) noexcept;

// Appends the UTF-8 form of `c`; surrogates and values above U+10FFFF append U+FFFD.
void append_utf8(std::string& out, char32_t c);

// The text with one U+FFFD for each maximal invalid subpart (a sequence cut off at the end of the
// buffer included); valid text comes back unchanged.
std::string to_utf8_lossy(std::string_view bytes);

// Lossy decoding of text that arrives in chunks: a sequence split across two chunks is kept
// back and completed by the next one, so chunk edges never produce U+FFFD on their own.
class Utf8StreamDecoder {
  public:
    // Decoded text of everything fed so far that is complete.
    std::string feed(std::string_view chunk);
    // The rest at the end of the stream: a held-back partial sequence becomes one U+FFFD.
    std::string finish();

  private:
    std::string pending_;  // at most three bytes of an unfinished sequence
};

// --- Counting ---

// UTF-16 code units of valid UTF-8 text, byte by byte: 2 for a lead byte 0xF0 and above, 0 for a
// continuation byte, 1 for every other byte. Saturates at 4294967295.
std::uint32_t utf16_len(std::string_view text) noexcept;

// A running UTF-16 length (live-reply offsets): counts each piece once, saturating.
class Utf16Counter {
  public:
    Utf16Counter() = default;
    explicit Utf16Counter(std::uint32_t start) noexcept : count_(start) {}
    // Adds the piece and returns the count before it, the offset at which the piece starts.
    std::uint32_t add(std::string_view piece) noexcept;
    std::uint32_t count() const noexcept { return count_; }

  private:
    std::uint32_t count_ = 0;
};

// Unicode scalar values in valid UTF-8 text.
std::size_t char_count(std::string_view text) noexcept;

// --- Cuts on character boundaries ---

inline bool is_utf8_continuation(char byte) noexcept {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The largest character boundary at or below `index` (text.size() when index is beyond it); steps
// back over at most three continuation bytes.
std::size_t floor_char_boundary(std::string_view text, std::size_t index) noexcept;
// The smallest character boundary at or above `index` (capped at text.size()).
std::size_t ceil_char_boundary(std::string_view text, std::size_t index) noexcept;

// The longest start of `text` of at most `max_bytes` bytes that ends on a character boundary.
std::string_view prefix_bytes(std::string_view text, std::size_t max_bytes) noexcept;
// The longest end of `text` of at most `max_bytes` bytes that starts on a character boundary.
std::string_view suffix_bytes(std::string_view text, std::size_t max_bytes) noexcept;

// The first `n` characters of valid UTF-8 text (all of it when it is shorter).
std::string_view take_chars(std::string_view text, std::size_t n) noexcept;
// The first `n` characters, with "…" appended when the text had more.
std::string clip_chars(std::string_view text, std::size_t n);
// The text with each control character U+0000–001F written as JSON writes it in a string: \b, \f,
// \n, \r, \t, and \u001b for the others. Everything else stays as it is. For names shown on one
// line (a file name may hold a line feed).
std::string escape_controls(std::string_view text);

// --- Character classes ---

// Unicode White_Space: U+0009–000D, 0020, 0085, 00A0, 1680, 2000–200A, 2028, 2029, 202F, 205F,
// 3000. Never the C library's isspace, which depends on the locale and sees only bytes.
bool is_white_space(char32_t c) noexcept;
// General category Cc: U+0000–001F and U+007F–009F.
bool is_control(char32_t c) noexcept;
// Letters (L*), letter numbers (Nl), decimal digits (Nd) and other numbers (No). Marks with the
// Other_Alphabetic property (for example U+0345 or Indic vowel signs) are not included.
bool is_alphanumeric(char32_t c) noexcept;

// --- White space ---

std::string_view trim_white_space(std::string_view text) noexcept;
std::string_view trim_start_white_space(std::string_view text) noexcept;
std::string_view trim_end_white_space(std::string_view text) noexcept;
// The non-empty pieces between runs of white space.
std::vector<std::string_view> split_white_space(std::string_view text);
// True when the text holds nothing but white space (or nothing at all).
bool is_blank(std::string_view text) noexcept;

// --- Normalisation and case ---

// Canonical composition (NFC). Invalid UTF-8 is repaired first.
std::string nfc(std::string_view text);
// Full lower-case mapping: each character's lower case, and U+0130 as "i" + U+0307. Use it on
// both sides of every case-insensitive comparison, sort or clash check.
std::string lower_full(std::string_view text);
// Upper case, one character for one ("ı" gives "I"), for the reserved-name checks.
std::string upper_simple(std::string_view text);

// ASCII letters only; every other byte is kept as it is.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;
bool ascii_istarts_with(std::string_view text, std::string_view prefix) noexcept;

// --- Lines ---

// Takes the next line off the front of `rest`: the text before the first "\n", without the "\r"
// of a "\r\n" (a "\r" not followed by "\n" stays). None once `rest` is empty, so a final line
// feed starts no further line.
std::optional<std::string_view> take_line(std::string_view& rest) noexcept;
// Every line of the text, as take_line reads them: "" has none, "a\n" one, "a\n\n" two.
std::vector<std::string_view> split_lines(std::string_view text);

// --- Hexadecimal digits and NUL-separated pieces ---

enum class HexCase : std::uint8_t { Lower, Upper };

// The value of a hexadecimal digit of either case; -1 for any other byte.
int hex_value(char c) noexcept;
// The hexadecimal digit of the low four bits of `value`.
char hex_digit(unsigned value, HexCase letters = HexCase::Lower) noexcept;
// Appends the two hexadecimal digits of `byte`, the high one first.
void append_hex_byte(std::string& out, unsigned char byte, HexCase letters = HexCase::Lower);
// Two lower-case hexadecimal digits for each byte.
std::string hex_encode(std::string_view bytes);

// The pieces between NUL bytes; an empty last piece (after a final NUL) does not count.
std::vector<std::string_view> split_nul(std::string_view text);

}  // namespace praxle
