#include "praxle/base/json_read.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "praxle/base/debug_quote.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/base/text.hpp"
#include "utf8_scan.hpp"

namespace praxle::json {
namespace {

// 0: an ordinary string byte; 1: ends the fast scan (quote, backslash, control, non-ASCII).
constexpr std::array<uint8_t, 256> make_string_stops() {
    std::array<uint8_t, 256> t{};
    for (std::size_t c = 0; c < 0x20; ++c)
        t[c] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    for (std::size_t c = 0x80; c < 0x100; ++c)
        t[c] = 1;
    return t;
}
constexpr auto kStringStops = make_string_stops();

// Whether any of the eight bytes of `word` ends the fast scan: a byte with its top bit set, one
// below 0x20, a quote or a backslash.
constexpr bool has_string_stop(uint64_t word) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kTops = 0x8080808080808080ULL;
    const uint64_t quote = word ^ (kOnes * uint64_t{'"'});
    const uint64_t backslash = word ^ (kOnes * uint64_t{'\\'});
    // A byte below n (n <= 0x80) borrows into its top bit when n is taken from it; bytes with
    // their own top bit set are caught by `word` itself.
    const uint64_t below = (word - kOnes * 0x20) | (quote - kOnes) | (backslash - kOnes);
    return ((below & ~word) | word) & kTops;
}

bool is_ws(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::string invalid_type_message(std::string_view unexpected, std::string_view expected) {
    std::string m = "invalid type: ";
    m.append(unexpected).append(", expected ").append(expected);
    return m;
}

}  // namespace

struct Reader::Number {
    enum class Type : uint8_t { u64, i64, f64 } type = Type::u64;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;

    std::string describe() const {
        std::string s;
        switch (type) {
            case Type::u64:
                s = "integer `";
                write_u64(s, u);
                break;
            case Type::i64:
                s = "integer `";
                write_i64(s, i);
                break;
            case Type::f64:
                s = "floating point `";
                write_f64(s, f);
                break;
        }
        s.push_back('`');
        return s;
    }
};

std::string Error::text() const {
    if (line == 0)
        return message;
    std::string t = message;
    t.append(" at line ");
    write_u64(t, line);
    t.append(" column ");
    write_u64(t, column);
    return t;
}

std::string expected_words(std::span<const std::string_view> words) {
    std::string s;
    auto quoted = [&](std::string_view w) { s.append("`").append(w).append("`"); };
    if (words.size() == 1) {
        quoted(words[0]);
    } else if (words.size() == 2) {
        quoted(words[0]);
        s.append(" or ");
        quoted(words[1]);
    } else {
        s.append("one of ");
        for (size_t i = 0; i < words.size(); ++i) {
            if (i)
                s.append(", ");
            quoted(words[i]);
        }
    }
    return s;
}

Reader::Reader(std::string_view text, Duplicates duplicates)
    : begin_(text.data()),
      p_(text.data()),
      end_(text.data() + text.size()),
      origin_(text.data()),
      duplicates_(duplicates) {}

Reader::Reader(const Raw& raw, Duplicates duplicates) : Reader(raw.text, duplicates) {
    if (raw.origin != nullptr)
        origin_ = raw.origin;
}

// ---- Errors -----------------------------------------------------------------------------------

void Reader::fail_at(const char* at, std::string message) {
    if (failed_)
        return;
    failed_ = true;
    uint32_t line = 1;
    uint32_t column = 0;
    for (const char* c = origin_; c < at; ++c) {
        if (*c == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    error_ = Error{std::move(message), line, column};
}

void Reader::fail_peek(std::string message) {
    fail_at(p_ < end_ ? p_ + 1 : end_, std::move(message));
}

void Reader::fail(std::string message) {
    fail_here(std::move(message));
}

void Reader::fail(Error error) {
    if (failed_)
        return;
    failed_ = true;
    error_ = std::move(error);
}

void Reader::fail(Error error, ErrorDetail detail) {
    if (failed_)
        return;
    fail(std::move(error));
    detail_ = std::move(detail);
}

void Reader::set_detail(ErrorDetail::Problem problem, Kind found, std::string found_text,
                        std::string_view expected) {
    detail_.problem = problem;
    detail_.found = found;
    detail_.found_text = std::move(found_text);
    detail_.expected = expected;
}

void Reader::note_failed_member(std::string_view name) {
    if (detail_.problem == ErrorDetail::Problem::none)
        return;
    std::string path(name);
    if (!detail_.path.empty() && detail_.path.front() != '[')
        path.push_back('.');
    detail_.path.insert(0, path);
}

void Reader::note_failed_element(size_t index) {
    if (detail_.problem == ErrorDetail::Problem::none)
        return;
    std::string step = "[";
    write_u64(step, index);
    step.push_back(']');
    detail_.path.insert(0, step);
}

void Reader::note_failed_record(const Record& record, const RecordCursor& cursor) {
    // Each enclosing record overwrites this on the way out, so the outermost one stays.
    detail_.record = record.expected;
    detail_.record_as_array = cursor.array;
}

void Reader::check_consumed(uint64_t before) const {
    if (!failed_ && values_ == before)
        fatal("a JSON reader callback read no value");
}

void Reader::fail_invalid_type(std::string_view expected) {
    if (failed_)
        return;
    skip_ws();
    if (p_ == end_)
        return fail_peek("EOF while parsing a value");
    switch (*p_) {
        case 'n':
            ++p_;
            if (parse_ident("ull", 3)) {
                fail_here(invalid_type_message("null", expected));
                set_detail(ErrorDetail::Problem::type, Kind::null, "null", expected);
            }
            return;
        case 't':
            ++p_;
            if (parse_ident("rue", 3)) {
                fail_here(invalid_type_message("boolean `true`", expected));
                set_detail(ErrorDetail::Problem::type, Kind::boolean, "true", expected);
            }
            return;
        case 'f':
            ++p_;
            if (parse_ident("alse", 4)) {
                fail_here(invalid_type_message("boolean `false`", expected));
                set_detail(ErrorDetail::Problem::type, Kind::boolean, "false", expected);
            }
            return;
        case '"': {
            ++p_;
            std::string_view s;
            if (parse_string(&scratch_, s)) {
                fail_here(invalid_type_message("string " + debug_quote(s), expected));
                set_detail(ErrorDetail::Problem::type, Kind::string, std::string(s), expected);
            }
            return;
        }
        case '[':
            fail_here(invalid_type_message("sequence", expected));
            return set_detail(ErrorDetail::Problem::type, Kind::array, {}, expected);
        case '{':
            fail_here(invalid_type_message("map", expected));
            return set_detail(ErrorDetail::Problem::type, Kind::object, {}, expected);
        default:
            if (*p_ == '-' || is_digit(*p_)) {
                const char* start = p_;
                Number n;
                if (parse_number(n)) {
                    fail_here(invalid_type_message(n.describe(), expected));
                    set_detail(ErrorDetail::Problem::type, Kind::number,
                               std::string(start, size_t(p_ - start)), expected);
                }
                return;
            }
            return fail_peek("expected value");
    }
}

// ---- Tokens -----------------------------------------------------------------------------------

void Reader::skip_ws() {
    while (p_ < end_ && is_ws(*p_))
        ++p_;
}

bool Reader::parse_ident(const char* rest, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        if (p_ == end_) {
            fail_here("EOF while parsing a value");
            return false;
        }
        if (*p_++ != rest[i]) {
            fail_here("expected ident");
            return false;
        }
    }
    return true;
}

// Left whole: the number's grammar read in one pass over the cursor, the reader's hottest loop.
bool Reader::parse_number(Number& n) {
    const char* start = p_;
    auto invalid = [&] {
        if (p_ < end_)
            ++p_;
        fail_here("invalid number");
        return false;
    };
    const bool negative = *p_ == '-';
    if (negative)
        ++p_;
    uint64_t value = 0;
    bool overflow = false;
    if (p_ < end_ && *p_ == '0') {
        ++p_;
        if (p_ < end_ && is_digit(*p_))
            return invalid();
    } else if (p_ < end_ && is_digit(*p_)) {
        for (; p_ < end_ && is_digit(*p_); ++p_) {
            const auto d = uint64_t(*p_ - '0');
            if (value > (std::numeric_limits<uint64_t>::max() - d) / 10)
                overflow = true;
            value = value * 10 + d;
        }
    } else {
        return invalid();
    }
    bool is_float = false;
    if (p_ < end_ && *p_ == '.') {
        ++p_;
        if (p_ == end_ || !is_digit(*p_))
            return invalid();
        while (p_ < end_ && is_digit(*p_))
            ++p_;
        is_float = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        if (p_ < end_ && (*p_ == '+' || *p_ == '-'))
            ++p_;
        if (p_ == end_ || !is_digit(*p_))
            return invalid();
        while (p_ < end_ && is_digit(*p_))
            ++p_;
        is_float = true;
    }
    if (!is_float && !overflow) {
        if (!negative || value == 0) {  // -0 is the integer 0
            n.type = Number::Type::u64;
            n.u = value;
            return true;
        }
        if (value <= uint64_t(std::numeric_limits<int64_t>::max()) + 1) {
            n.type = Number::Type::i64;
            n.i = value == uint64_t(std::numeric_limits<int64_t>::max()) + 1
                      ? std::numeric_limits<int64_t>::min()
                      : -int64_t(value);
            return true;
        }
    }
    n.type = Number::Type::f64;
    auto [ptr, ec] = std::from_chars(start, p_, n.f);
    (void)ptr;
    if (ec == std::errc::result_out_of_range) {
        // Too small to represent reads as zero; too large is an error.
        const char* e = start;
        while (e < p_ && *e != 'e' && *e != 'E')
            ++e;
        // The exponent saturates by its sign: 1e-99999999999 is zero, not an error.
        constexpr int64_t kExponentLimit = int64_t(1) << 40;
        int64_t exponent = 0;
        if (e < p_) {
            const char* d = e + 1;
            const bool minus = *d == '-';
            if (*d == '+' || *d == '-')
                ++d;
            for (; d < p_ && exponent < kExponentLimit; ++d)
                exponent = exponent * 10 + (*d - '0');
            if (minus)
                exponent = -exponent;
        }
        const char* digits = start + negative;
        int64_t int_digits = 0;
        bool leading = true;
        for (const char* d = digits; d < e && *d != '.'; ++d) {
            if (leading && *d == '0')
                continue;
            leading = false;
            ++int_digits;
        }
        if (int_digits + exponent <= 0) {
            n.f = negative ? -0.0 : 0.0;
        } else {
            fail_here("number out of range");
            return false;
        }
    }
    return true;
}

// Left whole: the fast scan, the escapes and the UTF-8 check share one cursor in the hottest loop.
// Called after the opening quote. Without escapes the result views the input; otherwise it is
// decoded into `*buffer` (for a key, the key buffer of this depth) and views that.
bool Reader::parse_string(std::string* buffer, std::string_view& out) {
    const char* start = p_;
    bool escaped = false;
    std::string* b = buffer;
    for (;;) {
        const char* run = p_;
        while (end_ - p_ >= 8) {
            uint64_t word = 0;
            std::memcpy(&word, p_, sizeof word);
            if (has_string_stop(word))
                break;
            p_ += 8;
        }
        while (p_ < end_ && kStringStops[static_cast<unsigned char>(*p_)] == 0)
            ++p_;
        if (escaped)
            b->append(run, size_t(p_ - run));
        if (p_ == end_) {
            fail_here("EOF while parsing a string");
            return false;
        }
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            out = escaped ? std::string_view(*b) : std::string_view(start, size_t(p_ - start));
            ++p_;
            return true;
        }
        if (c >= 0x80) {
            size_t pos = size_t(p_ - begin_);
            char32_t ch = 0;
            if (!utf8_scan::next_char(std::string_view(begin_, size_t(end_ - begin_)), pos, ch)) {
                fail_peek("invalid unicode code point");
                return false;
            }
            if (escaped)
                b->append(p_, size_t(begin_ + pos - p_));
            p_ = begin_ + pos;
            continue;
        }
        if (c < 0x20) {
            fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
            return false;
        }
        // A backslash.
        if (!escaped) {
            escaped = true;
            if (b == nullptr) {
                // Sized once: keys of outer objects keep viewing their buffers while inner
                // ones are read.
                if (key_buffers_.empty())
                    key_buffers_.resize(kMaxDepth + 1);
                b = &key_buffers_[depth_];
            }
            b->assign(start, size_t(p_ - start));
        }
        ++p_;
        if (p_ == end_) {
            fail_here("EOF while parsing a string");
            return false;
        }
        const char e = *p_++;
        switch (e) {
            case '"':
                b->push_back('"');
                break;
            case '\\':
                b->push_back('\\');
                break;
            case '/':
                b->push_back('/');
                break;
            case 'b':
                b->push_back('\b');
                break;
            case 'f':
                b->push_back('\f');
                break;
            case 'n':
                b->push_back('\n');
                break;
            case 'r':
                b->push_back('\r');
                break;
            case 't':
                b->push_back('\t');
                break;
            case 'u': {
                // The escape's backslash: a lone surrogate is reported where it starts.
                const char* escape = p_ - 2;
                auto lone_surrogate = [&](uint32_t v) {
                    std::string text = "lone surrogate \\u";
                    for (int shift = 12; shift >= 0; shift -= 4)
                        text.push_back(hex_digit(v >> shift));
                    fail_at(escape + 1, text + " in a string");
                    return false;
                };
                auto hex4 = [&](uint32_t& v) {
                    v = 0;
                    for (int i = 0; i < 4; ++i) {
                        if (p_ == end_) {
                            fail_here("EOF while parsing a string");
                            return false;
                        }
                        const int h = hex_value(*p_++);
                        if (h < 0) {
                            fail_here("invalid escape");
                            return false;
                        }
                        v = (v << 4) | uint32_t(h);
                    }
                    return true;
                };
                uint32_t cp = 0;
                if (!hex4(cp))
                    return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF)
                    return lone_surrogate(cp);
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (p_ + 1 >= end_ || p_[0] != '\\' || p_[1] != 'u')
                        return lone_surrogate(cp);
                    p_ += 2;
                    uint32_t low = 0;
                    if (!hex4(low))
                        return false;
                    if (low < 0xDC00 || low > 0xDFFF)
                        return lone_surrogate(cp);
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(*b, char32_t(cp));
                break;
            }
            default:
                fail_here("invalid escape");
                return false;
        }
    }
}

bool Reader::parse_key(std::string_view& key) {
    ++p_;  // the opening quote
    if (!parse_string(nullptr, key))
        return false;
    key_end_ = p_;
    return true;
}

// ---- Containers -------------------------------------------------------------------------------

bool Reader::enter(char open, std::string_view expected) {
    ++values_;
    if (failed_)
        return false;
    skip_ws();
    if (p_ == end_ || *p_ != open) {
        fail_invalid_type(expected);
        return false;
    }
    if (depth_ >= kMaxDepth) {
        fail_peek("recursion limit exceeded");
        return false;
    }
    ++depth_;
    ++p_;
    return true;
}

// Moves to the next item of an open container: true when one follows, false after its closing
// bracket or on an error.
bool Reader::next_item(bool& first, char close, const char* eof_message) {
    if (failed_)
        return false;
    skip_ws();
    if (p_ == end_) {
        fail_here(eof_message);
        return false;
    }
    if (*p_ == close) {
        ++p_;
        --depth_;
        return false;
    }
    if (!first) {
        if (*p_ != ',') {
            fail_peek(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
            return false;
        }
        ++p_;
        skip_ws();
        if (p_ == end_) {
            fail_here(eof_message);
            return false;
        }
        if (*p_ == close) {
            fail_peek("trailing comma");
            return false;
        }
    }
    first = false;
    return true;
}

bool Reader::next_member(bool& first, std::string_view& key) {
    constexpr const char* kEof = "EOF while parsing an object";
    if (!next_item(first, '}', kEof))
        return false;
    if (*p_ != '"') {
        fail_peek("key must be a string");
        return false;
    }
    if (!parse_key(key))
        return false;
    skip_ws();
    if (p_ == end_) {
        fail_here(kEof);
        return false;
    }
    if (*p_ != ':') {
        fail_peek("expected `:`");
        return false;
    }
    ++p_;
    return true;
}

bool Reader::next_element(bool& first) {
    return next_item(first, ']', "EOF while parsing a list");
}

bool Reader::begin_record(const Record& record, RecordCursor& cursor) {
    PRAXLE_ASSERT(record.fields.size() <= 64, "a record has at most 64 fields");
    skip_ws();
    cursor.array = p_ < end_ && *p_ == '[';
    return enter(cursor.array ? '[' : '{', record.expected);
}

// Left whole: the step of every field of every record read, its array and object forms in turn.
bool Reader::next_field(const Record& record, RecordCursor& cursor, size_t& index) {
    const size_t n = record.fields.size();
    auto length_error = [&](size_t found) {
        std::string m = "invalid length ";
        write_u64(m, found);
        m.append(", expected ").append(record.expected).append(" with ");
        write_u64(m, n);
        m.append(n == 1 ? " element" : " elements");
        fail_here(std::move(m));
        set_detail(ErrorDetail::Problem::length, Kind::array, {}, record.expected);
        detail_.length = found;
    };
    if (cursor.array) {
        if (cursor.count < n) {
            if (next_element(cursor.first)) {
                index = cursor.count++;
                return true;
            }
            if (failed_)
                return false;
            for (size_t i = cursor.count; i < n; ++i) {
                if (record.fields[i].presence != Presence::defaulted) {
                    length_error(cursor.count);
                    return false;
                }
            }
            return false;
        }
        // Every field read: more elements are counted for the message, then refused.
        size_t total = cursor.count;
        while (next_element(cursor.first)) {
            skip();
            ++total;
        }
        if (!failed_ && total != cursor.count)
            length_error(total);
        return false;
    }
    std::string_view key;
    while (next_member(cursor.first, key)) {
        size_t i = 0;
        while (i < n && record.fields[i].name != key)
            ++i;
        if (i == n) {
            if (record.refuse_unknown) {
                std::string m = "unknown field `";
                m.append(key).append("`, ");
                if (n == 0) {
                    m.append("there are no fields");
                } else {
                    std::vector<std::string_view> names;
                    names.reserve(n);
                    for (const Field& f : record.fields)
                        names.push_back(f.name);
                    m.append("expected ").append(expected_words(names));
                }
                fail_at(key_end_, std::move(m));
                return false;
            }
            skip();
            continue;
        }
        const uint64_t bit = uint64_t(1) << i;
        if ((cursor.seen & bit) && duplicates_ == Duplicates::refuse) {
            std::string m = "duplicate field `";
            m.append(key).push_back('`');
            fail_at(key_end_, std::move(m));
            return false;
        }
        cursor.seen |= bit;
        index = i;
        return true;
    }
    if (failed_)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (record.fields[i].presence == Presence::required &&
            !(cursor.seen & (uint64_t(1) << i))) {
            std::string m = "missing field `";
            m.append(record.fields[i].name).push_back('`');
            fail_here(std::move(m));
            return false;
        }
    }
    return false;
}

// ---- Values -----------------------------------------------------------------------------------

bool Reader::finish() {
    if (failed_)
        return false;
    skip_ws();
    if (p_ != end_)
        fail_peek("trailing characters");
    return ok();
}

Kind Reader::peek() {
    if (failed_)
        return Kind::none;
    skip_ws();
    if (p_ == end_)
        return Kind::none;
    switch (*p_) {
        case 'n':
            return Kind::null;
        case 't':
        case 'f':
            return Kind::boolean;
        case '"':
            return Kind::string;
        case '[':
            return Kind::array;
        case '{':
            return Kind::object;
        default:
            return *p_ == '-' || is_digit(*p_) ? Kind::number : Kind::none;
    }
}

bool Reader::skip_null() {
    if (failed_)
        return false;
    skip_ws();
    if (p_ == end_ || *p_ != 'n')
        return false;
    ++values_;
    ++p_;
    return parse_ident("ull", 3);
}

bool Reader::read(bool& out) {
    ++values_;
    if (failed_)
        return false;
    skip_ws();
    if (p_ < end_ && *p_ == 't') {
        ++p_;
        if (parse_ident("rue", 3))
            out = true;
    } else if (p_ < end_ && *p_ == 'f') {
        ++p_;
        if (parse_ident("alse", 4))
            out = false;
    } else {
        fail_invalid_type("a boolean");
    }
    return ok();
}

bool Reader::read(std::string& out) {
    ++values_;
    if (failed_)
        return false;
    skip_ws();
    if (p_ == end_ || *p_ != '"') {
        fail_invalid_type("a string");
        return false;
    }
    ++p_;
    std::string_view s;
    if (!parse_string(&out, s))
        return false;
    if (s.data() != out.data())
        out.assign(s);
    return true;
}

bool Reader::read_double(std::string_view name, double& out) {
    ++values_;
    if (failed_)
        return false;
    skip_ws();
    if (p_ == end_ || !(*p_ == '-' || is_digit(*p_))) {
        fail_invalid_type(name);
        return false;
    }
    Number n;
    if (!parse_number(n))
        return false;
    switch (n.type) {
        case Number::Type::u64:
            out = double(n.u);
            break;
        case Number::Type::i64:
            out = double(n.i);
            break;
        case Number::Type::f64:
            out = n.f;
            break;
    }
    return true;
}

bool Reader::read(double& out) {
    return read_double("f64", out);
}

bool Reader::read(float& out) {
    double d = 0;
    if (!read_double("f32", d))
        return false;
    constexpr double kMax = std::numeric_limits<float>::max();
    if (d > kMax) {
        out = std::numeric_limits<float>::infinity();
    } else if (d < -kMax) {
        out = -std::numeric_limits<float>::infinity();
    } else {
        out = float(d);
    }
    return true;
}

std::string_view Reader::integer_name(size_t size, bool is_signed) {
    switch (size) {
        case 1:
            return is_signed ? "i8" : "u8";
        case 2:
            return is_signed ? "i16" : "u16";
        case 4:
            return is_signed ? "i32" : "u32";
        default:
            return is_signed ? "i64" : "u64";
    }
}

bool Reader::read_unsigned(uint64_t max, std::string_view name, uint64_t& out) {
    ++values_;
    if (failed_)
        return false;
    skip_ws();
    if (p_ == end_ || !(*p_ == '-' || is_digit(*p_))) {
        fail_invalid_type(name);
        return false;
    }
    const char* start = p_;
    Number n;
    if (!parse_number(n))
        return false;
    switch (n.type) {
        case Number::Type::u64:
            if (n.u <= max) {
                out = n.u;
                return true;
            }
            [[fallthrough]];
        case Number::Type::i64:
            fail_here("invalid value: " + n.describe() + ", expected " + std::string(name));
            set_detail(ErrorDetail::Problem::value, Kind::number,
                       std::string(start, size_t(p_ - start)), name);
            return false;
        case Number::Type::f64:
            fail_here(invalid_type_message(n.describe(), name));
            set_detail(ErrorDetail::Problem::type, Kind::number,
                       std::string(start, size_t(p_ - start)), name);
            return false;
    }
    return false;
}

bool Reader::read_signed(int64_t min, int64_t max, std::string_view name, int64_t& out) {
    ++values_;
    if (failed_)
        return false;
    skip_ws();
    if (p_ == end_ || !(*p_ == '-' || is_digit(*p_))) {
        fail_invalid_type(name);
        return false;
    }
    const char* start = p_;
    Number n;
    if (!parse_number(n))
        return false;
    auto token = [&] { return std::string(start, size_t(p_ - start)); };
    switch (n.type) {
        case Number::Type::u64:
            if (n.u <= uint64_t(max)) {
                out = int64_t(n.u);
                return true;
            }
            break;
        case Number::Type::i64:
            if (n.i >= min && n.i <= max) {
                out = n.i;
                return true;
            }
            break;
        case Number::Type::f64:
            fail_here(invalid_type_message(n.describe(), name));
            set_detail(ErrorDetail::Problem::type, Kind::number, token(), name);
            return false;
    }
    fail_here("invalid value: " + n.describe() + ", expected " + std::string(name));
    set_detail(ErrorDetail::Problem::value, Kind::number, token(), name);
    return false;
}

bool Reader::read_word(std::span<const std::string_view> words, size_t& index) {
    ++values_;
    if (failed_)
        return false;
    skip_ws();
    if (p_ == end_ || *p_ != '"') {
        fail_invalid_type(expected_words(words));
        return false;
    }
    ++p_;
    std::string_view s;
    if (!parse_string(&scratch_, s))
        return false;
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] == s) {
            index = i;
            return true;
        }
    }
    std::string m = "unknown variant `";
    m.append(s).append("`, ");
    if (words.empty()) {
        m.append("there are no variants");
    } else {
        m.append("expected ").append(expected_words(words));
    }
    fail_here(std::move(m));
    return false;
}

bool Reader::skip_value() {
    skip_ws();
    if (p_ == end_) {
        fail_peek("EOF while parsing a value");
        return false;
    }
    switch (*p_) {
        case 'n':
            ++p_;
            return parse_ident("ull", 3);
        case 't':
            ++p_;
            return parse_ident("rue", 3);
        case 'f':
            ++p_;
            return parse_ident("alse", 4);
        case '"': {
            ++p_;
            std::string_view s;
            return parse_string(&scratch_, s);
        }
        case '[': {
            if (!enter('[', "a sequence"))
                return false;
            bool first = true;
            while (next_element(first))
                skip_value();
            return ok();
        }
        case '{': {
            if (!enter('{', "a map"))
                return false;
            bool first = true;
            std::string_view key;
            while (next_member(first, key))
                skip_value();
            return ok();
        }
        default:
            if (*p_ == '-' || is_digit(*p_)) {
                Number n;
                return parse_number(n);
            }
            fail_peek("expected value");
            return false;
    }
}

bool Reader::skip() {
    ++values_;
    if (failed_)
        return false;
    return skip_value();
}

Raw Reader::raw() {
    ++values_;
    if (failed_)
        return {{}, origin_};
    skip_ws();
    const char* start = p_;
    if (!skip_value())
        return {{}, origin_};
    return {std::string_view(start, size_t(p_ - start)), origin_};
}

}  // namespace praxle::json
