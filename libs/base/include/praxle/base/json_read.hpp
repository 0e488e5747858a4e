#pragma once
// Strict JSON reading, straight from the text into records, with serde-shaped messages:
//
//   missing field `x`                      unknown field `x`, expected `a` or `b`
//   duplicate field `x`                    unknown variant `x`, expected one of `a`, `b`, `c`
//   invalid type: string "x", expected u32 invalid value: integer `70000`, expected u16
//   invalid length 2, expected struct Location with 3 elements
//   EOF while parsing a value              trailing characters
//
// each followed by " at line L column C" in Error::text(). Lines count from 1; the column is the
// byte count from the line start up to where reading stopped (0 for an empty text).
//
// Declaring a record (PRAXLE_JSON_RECORD, below) gives its members, its fields and its read
// from one list:
//
//   struct Location {
//       PRAXLE_JSON_RECORD(Location, field(std::string, path, required),
//                          field(uint32_t, line, required),
//                          field(std::string, note, defaulted, "none"));
//   };
//
//   Expected<Location, json::Error> loc = json::parse<Location>(R"({"path":"a.rs","line":3})");
//
// A struct declared elsewhere (a public header, say) is read by a `read_json` of its own, found
// by the reader through argument-dependent lookup:
//
//   constexpr json::Field kLocationFields[] = {{"path"}, {"line"}, {"note", json::kDefaulted}};
//   constexpr json::Record kLocation{"struct Location", kLocationFields};
//
//   void read_json(json::Reader& r, Location& l) {
//       r.read_fields(kLocation, l.path, l.line, l.note);
//   }
//
// The rules:
// - Members come in any order with exact keys. Unknown members are skipped, or refused when the
//   record says so. A repeated member is refused unless the reader keeps the last one
//   (Duplicates::last_wins). Missing required members are reported after the closing brace.
// - A record may also be written as an array of its fields in declaration order; trailing
//   fields may be left off only where they are kDefaulted.
// - Fields are read into what the caller bound: a field keeps its value when absent, so initialise
//   defaults first. std::optional<T> reads null (or absence) as none; null for anything else is
//   "invalid type: null, …".
// - Integers come only from integer tokens in range: 5.0, 1e3 are invalid types, 4294967296 and
//   -1 invalid values for u32. Floats take any number.
// - Strings: full escape handling, surrogate pairs joined, unpaired surrogates, raw control
//   characters and invalid UTF-8 refused.
// - Nesting beyond 128 arrays and objects is refused. Only JSON white space (space, tab, line
//   feed, carriage return) may surround the value.
//
// Errors are sticky: the first one stops reading, later calls do nothing and return false, and
// error() holds the message. For a type, value or length error, error_detail() also tells what was
// found, what was expected and which fields and list positions led there, for callers that word
// their errors themselves. To recover from a bad member (lenient settings reads), capture it
// with raw() and read the capture with a Reader of its own.
//
// Generic values (nlohmann::json) are read through json_value.hpp.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "praxle/base/expected.hpp"
#include "praxle/base/fatal.hpp"
#include "praxle/base/words.hpp"

namespace praxle::json {

inline constexpr size_t kMaxDepth = 128;

struct Error {
    std::string message;  // without the position
    uint32_t line = 0;    // 0 when no position is known
    uint32_t column = 0;

    // The message, then " at line L column C" when the position is known.
    std::string text() const;
    bool operator==(const Error&) const = default;
};

// How a record field may be left out.
enum class Presence : uint8_t {
    required,   // must be present; "missing field `x`" otherwise
    optional,   // may be left out of an object (it keeps its value), not off the array form
    defaulted,  // may be left out of both forms
};
inline constexpr Presence kRequired = Presence::required;
inline constexpr Presence kOptional = Presence::optional;
inline constexpr Presence kDefaulted = Presence::defaulted;

struct Field {
    std::string_view name;
    Presence presence = Presence::required;
};

// A record's shape: the name type errors give it and its fields in declaration order (at most 64).
struct Record {
    std::string_view expected;  // "struct Location"
    std::span<const Field> fields;
    bool refuse_unknown = false;
};

// The kind of the next value, as peek() sees it.
enum class Kind : uint8_t { none, null, boolean, number, string, array, object };

enum class Duplicates : uint8_t { refuse, last_wins };

// The text of one value as it stood in a larger text. A Reader made from it reports positions
// within the larger text.
struct Raw {
    std::string_view text;
    const char* origin = nullptr;  // start of the larger text
};

// What a type, value or length error was about (problem none for every other error).
struct ErrorDetail {
    enum class Problem : uint8_t { none, type, value, length };
    Problem problem = Problem::none;
    Kind found = Kind::none;  // the kind of value found (array for a length error)
    // Scalars as found: the number as written, true or false, a string's decoded content.
    std::string found_text;
    std::string expected;  // as the message has it: "u64", "a string", "struct Location"
    size_t length = 0;     // a length error's element count
    // The fields and list positions from the outermost value down to the bad one: "inputs.files",
    // "paths[2]"; empty for the outermost value itself.
    std::string path;
    // The outermost record that held the error (its Record's expected name, which it views), and
    // whether it was written as an array.
    std::string_view record;
    bool record_as_array = false;
};

class Reader;

// A type the reader reads through a `read_json(Reader&, T&)` found by argument-dependent lookup.
template <class T>
concept ReadsJson = requires(Reader& r, T& value) {
    read_json(r, value);
};

template <class T>
concept JsonInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                      !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                      !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

class Reader {
  public:
    explicit Reader(std::string_view text, Duplicates duplicates = Duplicates::refuse);
    explicit Reader(const Raw& raw, Duplicates duplicates = Duplicates::refuse);

    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool ok() const { return !failed_; }
    const Error& error() const { return error_; }
    const ErrorDetail& error_detail() const { return detail_; }

    // Ends the text: only JSON white space may follow ("trailing characters" otherwise).
    // Returns ok().
    bool finish();

    // The kind of the next value, skipping white space; none at the end or before a character
    // that starts no value (the next read reports it).
    Kind peek();
    // Consumes a null when one comes next.
    bool skip_null();

    // ---- Values. Each reads one value into `out` and returns ok(). ----

    bool read(bool& out);
    bool read(std::string& out);
    bool read(double& out);
    bool read(float& out);

    template <JsonInteger T>
    bool read(T& out) {
        if constexpr (std::is_signed_v<T>) {
            int64_t v = 0;
            if (read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                            integer_name(sizeof(T), true), v))
                out = static_cast<T>(v);
        } else {
            uint64_t v = 0;
            if (read_unsigned(std::numeric_limits<T>::max(), integer_name(sizeof(T), false), v))
                out = static_cast<T>(v);
        }
        return ok();
    }

    template <HasWords E>
    bool read(E& out) {
        size_t index = 0;
        if (read_word(words_of<E>(), index))
            out = static_cast<E>(index);
        return ok();
    }

    template <class T>
    bool read(std::optional<T>& out) {
        if (skip_null()) {
            out.reset();
            return ok();
        }
        if (!ok())
            return false;
        if (!out)
            out.emplace();
        return read(*out);
    }

    template <class T>
    bool read(std::vector<T>& out) {
        out.clear();
        return read_array([&] { read(out.emplace_back()); });
    }

    template <ReadsJson T>
    bool read(T& out) {
        read_json(*this, out);
        return ok();
    }

    // ---- Records ----

    // Reads a record given as an object or as an array of its fields. `on_field(index)` is
    // called for each field found (index into record.fields) and must read exactly one value.
    template <class F>
    bool read_record(const Record& record, F&& on_field) {
        RecordCursor cursor;
        if (!begin_record(record, cursor))
            return false;
        size_t index = 0;
        while (next_field(record, cursor, index)) {
            const uint64_t before = values_;
            on_field(index);
            check_consumed(before);
            if (failed_)
                note_failed_member(record.fields[index].name);
        }
        if (failed_)
            note_failed_record(record, cursor);
        return ok();
    }

    // Reads a record into the bound variables, one per field in declaration order.
    template <class... T>
    bool read_fields(const Record& record, T&... fields) {
        PRAXLE_ASSERT(record.fields.size() == sizeof...(T), "one variable per record field");
        return read_record(record, [&](size_t index) {
            read_nth(index, std::index_sequence_for<T...>{}, fields...);
        });
    }

    // ---- Generic containers ----

    // An object of any keys; `on_member(key)` must read or skip exactly one value. The key is
    // valid during the call. No duplicate check: a map keeps what the callback makes of it.
    template <class F>
    bool read_object(F&& on_member, std::string_view expected = "a map") {
        if (!enter('{', expected))
            return false;
        bool first = true;
        std::string_view key;
        while (next_member(first, key)) {
            const uint64_t before = values_;
            on_member(key);
            check_consumed(before);
        }
        return ok();
    }

    // An array; `on_element()` must read or skip exactly one value per call.
    template <class F>
    bool read_array(F&& on_element, std::string_view expected = "a sequence") {
        if (!enter('[', expected))
            return false;
        bool first = true;
        size_t index = 0;
        while (next_element(first)) {
            const uint64_t before = values_;
            on_element();
            check_consumed(before);
            if (failed_)
                note_failed_element(index);
            ++index;
        }
        return ok();
    }

    // Skips one value, checking it as strictly as any other.
    bool skip();
    // Skips one value and returns its text (empty after an error).
    Raw raw();

    // ---- Errors of the caller's own rules, at the position where reading stopped ----

    void fail(std::string message);
    // Takes over an error as it stands (an inner reader's, say).
    void fail(Error error);
    // Takes over an error with what it was about.
    void fail(Error error, ErrorDetail detail);
    // "invalid type: <what comes next>, expected <expected>", consuming a scalar as serde does.
    void fail_invalid_type(std::string_view expected);

  private:
    struct RecordCursor {
        bool array = false;
        bool first = true;
        size_t count = 0;   // array elements read
        uint64_t seen = 0;  // object members read, by field index
    };

    template <class... T, size_t... I>
    void read_nth(size_t index, std::index_sequence<I...>, T&... fields) {
        ((index == I ? (void)read(fields) : (void)0), ...);
    }

    static std::string_view integer_name(size_t size, bool is_signed);
    bool read_unsigned(uint64_t max, std::string_view name, uint64_t& out);
    bool read_signed(int64_t min, int64_t max, std::string_view name, int64_t& out);
    bool read_word(std::span<const std::string_view> words, size_t& index);
    bool read_double(std::string_view name, double& out);

    bool begin_record(const Record& record, RecordCursor& cursor);
    bool next_field(const Record& record, RecordCursor& cursor, size_t& index);
    bool enter(char open, std::string_view expected);
    bool next_item(bool& first, char close, const char* eof_message);
    bool next_member(bool& first, std::string_view& key);
    bool next_element(bool& first);
    void check_consumed(uint64_t before) const;
    void note_failed_member(std::string_view name);
    void note_failed_element(size_t index);
    void note_failed_record(const Record& record, const RecordCursor& cursor);
    void set_detail(ErrorDetail::Problem problem, Kind found, std::string found_text,
                    std::string_view expected);

    struct Number;
    bool parse_number(Number& n);
    bool parse_string(std::string* buffer, std::string_view& out);
    bool parse_key(std::string_view& key);
    bool parse_ident(const char* rest, size_t len);
    bool skip_value();
    void skip_ws();
    void fail_at(const char* at, std::string message);
    void fail_here(std::string message) { fail_at(p_, std::move(message)); }
    void fail_peek(std::string message);

    const char* begin_;
    const char* p_;
    const char* end_;
    const char* origin_;
    Duplicates duplicates_;
    bool failed_ = false;
    size_t depth_ = 0;
    uint64_t values_ = 0;            // values started, to check that callbacks read one
    const char* key_end_ = nullptr;  // just past the last key read
    Error error_;
    ErrorDetail detail_;
    std::string scratch_;
    std::vector<std::string> key_buffers_;  // one per depth, for keys with escapes
};

// ---- Declared records ----
//
// Inside the body of a struct (at namespace scope: a local one may not have static members),
//
//   PRAXLE_JSON_RECORD(Name, field(type, name, presence[, init…]), …);
//
// declares one member per field, `type name{init…}` (value-initialised without an init), in the
// order given; `presence` is required, optional or defaulted. It also declares the record's
// shape, kJsonFields and kJsonRecord ("struct Name"), and a hidden friend read_json that reads
// the record into the members. Member functions may follow. A type with a comma in it needs an
// alias.
#define PRAXLE_JSON_RECORD(Name, ...)                                                     \
    PRAXLE_JSON_FOR_EACH_(PRAXLE_JSON_MEMBER_, __VA_ARGS__)                               \
    static constexpr std::array<::praxle::json::Field,                                    \
                                0 PRAXLE_JSON_FOR_EACH_(PRAXLE_JSON_ONE_, __VA_ARGS__)>   \
        kJsonFields{{PRAXLE_JSON_FOR_EACH_(PRAXLE_JSON_FIELD_, __VA_ARGS__)}};            \
    static constexpr ::praxle::json::Record kJsonRecord{"struct " #Name, kJsonFields};    \
    friend void read_json(::praxle::json::Reader& r, [[maybe_unused]] Name& v) {          \
        r.read_fields(kJsonRecord PRAXLE_JSON_FOR_EACH_(PRAXLE_JSON_BIND_, __VA_ARGS__)); \
    }                                                                                     \
    static_assert(kJsonFields.size() <= 64, "a record has at most 64 fields")

// What each field(…) of a record becomes: its member, a count, its Field and its binding.
#define PRAXLE_JSON_MEMBER_field(type, name, presence, ...) type name{__VA_ARGS__};
#define PRAXLE_JSON_ONE_field(...) +1
#define PRAXLE_JSON_FIELD_field(type, name, presence, ...) \
    ::praxle::json::Field{#name, ::praxle::json::Presence::presence},
#define PRAXLE_JSON_BIND_field(type, name, presence, ...) , v.name

// Pastes the prefix p onto each entry: p##a p##b for a, b. Each rescan takes one more entry;
// PRAXLE_JSON_EXPAND_ rescans 85 times, room for the 64 fields of a record.
#define PRAXLE_JSON_FOR_EACH_(p, ...) \
    __VA_OPT__(PRAXLE_JSON_EXPAND_(PRAXLE_JSON_FOR_EACH_STEP_(p, __VA_ARGS__)))
#define PRAXLE_JSON_FOR_EACH_STEP_(p, entry, ...) \
    p##entry __VA_OPT__(PRAXLE_JSON_FOR_EACH_AGAIN_ PRAXLE_JSON_PARENS_(p, __VA_ARGS__))
#define PRAXLE_JSON_FOR_EACH_AGAIN_() PRAXLE_JSON_FOR_EACH_STEP_
#define PRAXLE_JSON_PARENS_ ()
#define PRAXLE_JSON_EXPAND_(...) \
    PRAXLE_JSON_EXPAND3_(        \
        PRAXLE_JSON_EXPAND3_(PRAXLE_JSON_EXPAND3_(PRAXLE_JSON_EXPAND3_(__VA_ARGS__))))
#define PRAXLE_JSON_EXPAND3_(...) \
    PRAXLE_JSON_EXPAND2_(         \
        PRAXLE_JSON_EXPAND2_(PRAXLE_JSON_EXPAND2_(PRAXLE_JSON_EXPAND2_(__VA_ARGS__))))
#define PRAXLE_JSON_EXPAND2_(...) \
    PRAXLE_JSON_EXPAND1_(         \
        PRAXLE_JSON_EXPAND1_(PRAXLE_JSON_EXPAND1_(PRAXLE_JSON_EXPAND1_(__VA_ARGS__))))
#define PRAXLE_JSON_EXPAND1_(...) __VA_ARGS__

// Reads a whole text as one T (a value the reader reads, defaults preset by T's initialisers).
template <class T>
Expected<T, Error> parse(std::string_view text, Duplicates duplicates = Duplicates::refuse) {
    T value{};
    Reader r(text, duplicates);
    r.read(value);
    if (!r.finish())
        return unexpected(r.error());
    return value;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": how messages list what was expected.
std::string expected_words(std::span<const std::string_view> words);

}  // namespace praxle::json
