#include "praxle/base/json_read.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "praxle/base/json_value.hpp"

namespace praxle::json {
namespace {

struct Location {
    std::string path;
    uint32_t line = 0;
    std::string note = "none";
};
constexpr Field kLocationFields[] = {{"path"}, {"line"}, {"note", kDefaulted}};
constexpr Record kLocation{"struct Location", kLocationFields, true};
void read_json(Reader& r, Location& l) {
    r.read_fields(kLocation, l.path, l.line, l.note);
}

struct ReadArgs {
    std::string path;
    std::optional<uint64_t> start_line;
    std::optional<uint64_t> end_line;
};
constexpr Field kReadArgsFields[] = {{"path"}, {"start_line", kOptional}, {"end_line", kOptional}};
constexpr Record kReadArgs{"struct ReadArgs", kReadArgsFields, true};
void read_json(Reader& r, ReadArgs& a) {
    r.read_fields(kReadArgs, a.path, a.start_line, a.end_line);
}

struct NoArgs {};
constexpr Record kNoArgs{"struct NoArgs", {}, true};
void read_json(Reader& r, NoArgs&) {
    r.read_fields(kNoArgs);
}

// A settings-like record: every member defaulted, unknown members skipped.
struct Prefs {
    Theme theme = Theme::System;
    SessionMode mode = SessionMode::Chat;
    std::vector<uint16_t> ports{11434, 1234};
    std::vector<Location> places;
};
constexpr Field kPrefsFields[] = {
    {"theme", kDefaulted}, {"mode", kDefaulted}, {"ports", kDefaulted}, {"places", kDefaulted}};
constexpr Record kPrefs{"struct Prefs", kPrefsFields};
void read_json(Reader& r, Prefs& p) {
    r.read_fields(kPrefs, p.theme, p.mode, p.ports, p.places);
}

struct Numbers {
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    int64_t i64 = 0;
    double f = 0;
};
constexpr Field kNumbersFields[] = {{"u8", kDefaulted},  {"u16", kDefaulted}, {"u32", kDefaulted},
                                    {"u64", kDefaulted}, {"i64", kDefaulted}, {"f", kDefaulted}};
constexpr Record kNumbers{"struct Numbers", kNumbersFields, true};
void read_json(Reader& r, Numbers& n) {
    r.read_fields(kNumbers, n.u8, n.u16, n.u32, n.u64, n.i64, n.f);
}

// Declared records: members, fields and read from one list.
struct Spot {
    PRAXLE_JSON_RECORD(Spot, field(std::string, path, required),
                       field(std::optional<uint32_t>, line, optional),
                       field(std::vector<uint16_t>, ports, defaulted, 11434, 1234));
};

struct Trip {
    PRAXLE_JSON_RECORD(Trip, field(std::vector<Spot>, stops, required));
};

struct Nothing {
    PRAXLE_JSON_RECORD(Nothing);
};

template <class T>
std::string error_of(std::string_view text) {
    const auto got = parse<T>(text);
    return got ? "(no error)" : got.error().text();
}

TEST(JsonReadTest, ReadsRecordsFromObjectsAndArrays) {
    const auto loc = parse<Location>(R"( {"line": 7, "path": "a.rs"} )");
    ASSERT_TRUE(loc) << loc.error().text();
    EXPECT_EQ(loc->path, "a.rs");
    EXPECT_EQ(loc->line, 7u);
    EXPECT_EQ(loc->note, "none");  // defaulted and absent: keeps its value

    const auto arr = parse<Location>(R"(["b.rs", 3])");
    ASSERT_TRUE(arr) << arr.error().text();
    EXPECT_EQ(arr->path, "b.rs");
    EXPECT_EQ(arr->line, 3u);

    const auto prefs = parse<Prefs>(
        R"({"future":{"x":[1,{"y":null}]},"theme":"dark","places":[{"path":"p","line":1,"note":"n"},["q",2]],"ports":[]})");
    ASSERT_TRUE(prefs) << prefs.error().text();
    EXPECT_EQ(prefs->theme, Theme::Dark);
    EXPECT_EQ(prefs->mode, SessionMode::Chat);
    EXPECT_TRUE(prefs->ports.empty());
    ASSERT_EQ(prefs->places.size(), 2u);
    EXPECT_EQ(prefs->places[0].note, "n");
    EXPECT_EQ(prefs->places[1].path, "q");
}

TEST(JsonReadTest, RefusalsAreSerdeShapedWithTheirPosition) {
    const struct {
        std::string text;
        std::function<std::string(std::string_view)> read;
        std::string error;
    } cases[] = {
        {R"({"path":"a","line":1,"path":"b"})", error_of<Location>,
         "duplicate field `path` at line 1 column 27"},
        {R"({"path":"a"})", error_of<Location>, "missing field `line` at line 1 column 12"},
        {R"({"path":"a","line":1,"x":2})", error_of<Location>,
         "unknown field `x`, expected one of `path`, `line`, `note` at line 1 column 24"},
        {R"({"path":"a","line":null})", error_of<Location>,
         "invalid type: null, expected u32 at line 1 column 23"},
        {R"({"path":5,"line":1})", error_of<Location>,
         "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"("a")", error_of<Location>,
         "invalid type: string \"a\", expected struct Location at line 1 column 3"},
        {R"(["a"])", error_of<Location>,
         "invalid length 1, expected struct Location with 3 elements at line 1 column 5"},
        {R"(["a",1,"n","x"])", error_of<Location>,
         "invalid length 4, expected struct Location with 3 elements at line 1 column 15"},
        {"", error_of<Location>, "EOF while parsing a value at line 1 column 0"},
        {R"({"path":"a","line":1} x)", error_of<Location>,
         "trailing characters at line 1 column 23"},
        {R"({"path":"a","line":1}{})", error_of<Location>,
         "trailing characters at line 1 column 22"},
        {R"({"path":"a",)", error_of<Location>, "EOF while parsing an object at line 1 column 12"},
        {R"({"path":"a" "line":1})", error_of<Location>, "expected `,` or `}` at line 1 column 13"},
        {R"({"path":"a","line":1,})", error_of<Location>, "trailing comma at line 1 column 22"},
        {R"({path:"a"})", error_of<Location>, "key must be a string at line 1 column 2"},
        {R"({"path" "a"})", error_of<Location>, "expected `:` at line 1 column 9"},
        {"{\n  \"path\": \"a\",\n  \"line\": -1\n}", error_of<Location>,
         "invalid value: integer `-1`, expected u32 at line 3 column 12"},
        {"\xc2\xa0{}", error_of<NoArgs>, "expected value at line 1 column 1"},
        {R"({"verbose":true})", error_of<NoArgs>,
         "unknown field `verbose`, there are no fields at line 1 column 10"},
        {"[1]", error_of<NoArgs>,
         "invalid length 1, expected struct NoArgs with 0 elements at line 1 column 3"},
        {R"({"theme":"Dark"})", error_of<Prefs>,
         "unknown variant `Dark`, expected one of `system`, `light`, `dark` at line 1 column 15"},
        {R"({"mode":"plan"})", error_of<Prefs>,
         "unknown variant `plan`, expected `chat` or `brainstorm` at line 1 column 14"},
        {R"({"theme":1})", error_of<Prefs>,
         "invalid type: integer `1`, expected one of `system`, `light`, `dark` at line 1 "
         "column 10"},
        {R"({"ports":[1,70000]})", error_of<Prefs>,
         "invalid value: integer `70000`, expected u16 at line 1 column 17"},
        {R"({"ports":"1"})", error_of<Prefs>,
         "invalid type: string \"1\", expected a sequence at line 1 column 12"},
        {R"({"places":[{"path":"p"}]})", error_of<Prefs>,
         "missing field `line` at line 1 column 23"},
        {"[tru]", error_of<Prefs>, "expected ident at line 1 column 5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

TEST(JsonReadTest, DeclaredRecordsReadByTheirFieldsAndName) {
    const auto spot = parse<Spot>(R"({"line":7,"path":"a.rs","later":[1]})");
    ASSERT_TRUE(spot) << spot.error().text();
    EXPECT_EQ(spot->path, "a.rs");
    EXPECT_EQ(spot->line, 7u);
    EXPECT_EQ(spot->ports, (std::vector<uint16_t>{11434, 1234}));  // absent: keeps its init

    const auto trip = parse<Trip>(R"({"stops":[["b.rs",null],{"path":"c.rs","ports":[80]}]})");
    ASSERT_TRUE(trip) << trip.error().text();
    ASSERT_EQ(trip->stops.size(), 2u);
    EXPECT_EQ(trip->stops[0].line, std::nullopt);
    EXPECT_EQ(trip->stops[1].ports, (std::vector<uint16_t>{80}));
    EXPECT_TRUE(parse<Nothing>(R"({"x":1})"));

    const struct {
        std::string text;
        std::function<std::string(std::string_view)> read;
        std::string error;
    } cases[] = {
        {R"({"path":"a","path":"b"})", error_of<Spot>,
         "duplicate field `path` at line 1 column 18"},
        {R"({"line":1})", error_of<Spot>, "missing field `path` at line 1 column 10"},
        {R"({"path":null})", error_of<Spot>,
         "invalid type: null, expected a string at line 1 column 12"},
        {R"("a")", error_of<Spot>,
         "invalid type: string \"a\", expected struct Spot at line 1 column 3"},
        {R"(["a"])", error_of<Spot>,
         "invalid length 1, expected struct Spot with 3 elements at line 1 column 5"},
        {R"({"stops":[{"line":2}]})", error_of<Trip>, "missing field `path` at line 1 column 20"},
        {"[1]", error_of<Nothing>,
         "invalid length 1, expected struct Nothing with 0 elements at line 1 column 3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

TEST(JsonReadTest, IntegersComeOnlyFromIntegerTokensInRange) {
    const struct {
        std::string member;
        std::string error;  // empty: accepted
    } cases[] = {
        {R"("u32":4294967295)", ""},
        {R"("u32":0)", ""},
        {R"("u32":-0)", ""},
        {R"("u32":5.0)", "invalid type: floating point `5.0`, expected u32 at line 1 column 10"},
        {R"("u32":1e3)", "invalid type: floating point `1000.0`, expected u32 at line 1 column 10"},
        {R"("u32":4294967296)",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
        {R"("u32":-1)", "invalid value: integer `-1`, expected u32 at line 1 column 9"},
        {R"("u32":"5")", "invalid type: string \"5\", expected u32 at line 1 column 10"},
        {R"("u32":true)", "invalid type: boolean `true`, expected u32 at line 1 column 11"},
        {R"("u32":[1])", "invalid type: sequence, expected u32 at line 1 column 7"},
        {R"("u32":01)", "invalid number at line 1 column 9"},
        {R"("u32":1.)", "invalid number at line 1 column 10"},
        {R"("u64":18446744073709551615)", ""},
        {R"("u64":18446744073709551616)",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
        {R"("u8":255)", ""},
        {R"("u8":256)", "invalid value: integer `256`, expected u8 at line 1 column 9"},
        {R"("u16":70000)", "invalid value: integer `70000`, expected u16 at line 1 column 12"},
        {R"("i64":-9223372036854775808)", ""},
        {R"("i64":9223372036854775807)", ""},
        {R"("i64":9223372036854775808)",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
        {R"("i64":-9223372036854775809)",
         "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 "
         "column 27"},
        {R"("f":1e400)", "number out of range at line 1 column 10"},
        {R"("f":-1e-400)", ""},
        {R"("f":1e-99999999999)", ""},
        {R"("f":"1")", "invalid type: string \"1\", expected f64 at line 1 column 8"},
    };
    for (const auto& c : cases) {
        const std::string text = "{" + c.member + "}";
        const std::string error = error_of<Numbers>(text);
        EXPECT_EQ(error, c.error.empty() ? "(no error)" : c.error) << text;
    }
    const auto n = parse<Numbers>(
        R"({"u64":18446744073709551615,"i64":-9223372036854775808,"f":-5,"u8":255})");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->u64, UINT64_MAX);
    EXPECT_EQ(n->i64, INT64_MIN);
    EXPECT_EQ(n->f, -5.0);
    EXPECT_EQ(n->u8, 255);
}

TEST(JsonReadTest, NullAndAbsenceDifferPerField) {
    const auto absent = parse<ReadArgs>(R"({"path":"a"})");
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->start_line, std::nullopt);
    const auto null = parse<ReadArgs>(R"({"path":"a","start_line":null,"end_line":4})");
    ASSERT_TRUE(null);
    EXPECT_EQ(null->start_line, std::nullopt);
    EXPECT_EQ(null->end_line, 4u);

    EXPECT_EQ(error_of<ReadArgs>(R"({"start_line":1})"),
              "missing field `path` at line 1 column 16");
    EXPECT_EQ(error_of<ReadArgs>(R"({"path":null})"),
              "invalid type: null, expected a string at line 1 column 12");
    // A defaulted field may be left out, but null is not its type.
    EXPECT_EQ(error_of<Location>(R"({"path":"a","line":1,"note":null})"),
              "invalid type: null, expected a string at line 1 column 32");
    // The array form may leave off only defaulted fields: optional ones count as missing.
    EXPECT_EQ(error_of<ReadArgs>(R"(["a",1])"),
              "invalid length 2, expected struct ReadArgs with 3 elements at line 1 column 7");
    EXPECT_TRUE(parse<ReadArgs>(R"(["a",null,null])"));
}

TEST(JsonReadTest, DuplicatesAreRefusedUnlessTheLastWins) {
    const std::string text = R"({"theme":"dark","theme":"light","ports":[1],"ports":[2,3]})";
    EXPECT_EQ(error_of<Prefs>(text), "duplicate field `theme` at line 1 column 23");
    const auto last = parse<Prefs>(text, Duplicates::last_wins);
    ASSERT_TRUE(last) << last.error().text();
    EXPECT_EQ(last->theme, Theme::Light);
    EXPECT_EQ(last->ports, (std::vector<uint16_t>{2, 3}));
}

TEST(JsonReadTest, StringsDecodeEveryEscape) {
    const struct {
        std::string text;
        std::string value;
    } good[] = {
        {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
        {R"("\u00e9\u65E5")", "é日"},
        {R"("\ud83d\ude00")", "😀"},
        {R"("\u0000")", std::string("\0", 1)},
        {"\"é 日本 😀 /\"", "é 日本 😀 /"},
    };
    for (const auto& c : good) {
        const auto got = parse<std::string>(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error().text();
        EXPECT_EQ(*got, c.value);
    }
    const struct {
        std::string text;
        std::string error;
    } bad[] = {
        {R"("\ud83d")", "lone surrogate \\ud83d in a string at line 1 column 2"},
        {R"("\ud83dx")", "lone surrogate \\ud83d in a string at line 1 column 2"},
        {R"("\ude00")", "lone surrogate \\ude00 in a string at line 1 column 2"},
        {R"("ab\ud83d\u0041")", "lone surrogate \\ud83d in a string at line 1 column 4"},
        {R"("\ud83d\ud83d")", "lone surrogate \\ud83d in a string at line 1 column 2"},
        {R"("\ud83d\u12")", "invalid escape at line 1 column 12"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\u12g4")", "invalid escape at line 1 column 6"},
        {"\"a\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line "
         "1 column 3"},
        {"\"a\nb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line "
         "2 column 0"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
    };
    for (const auto& c : bad)
        EXPECT_EQ(error_of<std::string>(c.text), c.error) << c.text;
}

// Plain runs are scanned several bytes at a time: whatever ends a run is found at every place
// in a long string, including either side of each group of eight bytes.
TEST(JsonReadTest, StringsEndTheirPlainRunsWhereverTheStopStands) {
    const struct {
        std::string stop;
        std::string value;
        std::string error;  // refused with this when not empty
    } stops[] = {
        {"", "", ""},
        {R"(\n)", "\n", ""},
        {R"(\")", "\"", ""},
        {"\xc3\xa9", "\xc3\xa9", ""},
        {"\x01", "", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"\x1f", "", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"\xff", "", "invalid unicode code point"},
    };
    for (const auto& c : stops) {
        for (std::size_t at = 0; at <= 17; ++at) {
            const std::string before(at, 'a'), after(19, '~');
            const std::string text = "\"" + before + c.stop + after + "\"";
            if (c.error.empty()) {
                const auto got = parse<std::string>(text);
                ASSERT_TRUE(got) << text << ": " << got.error().text();
                EXPECT_EQ(*got, before + c.value + after) << text;
            } else {
                EXPECT_EQ(error_of<std::string>(text),
                          c.error + " at line 1 column " + std::to_string(at + 2))
                    << text;
            }
        }
    }
}

TEST(JsonReadTest, NestingIsLimitedTo128) {
    auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_value(nested(128)));
    const auto deep = parse_value(nested(129));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 129");
    // A skipped member inside a record counts towards the same limit.
    const std::string skipped = R"({"future":)" + nested(128) + "}";
    EXPECT_EQ(error_of<Prefs>(skipped), "recursion limit exceeded at line 1 column 138");
}

TEST(JsonReadTest, RawCapturesKeepOuterPositions) {
    struct Inner {
        uint32_t n = 0;
    };
    constexpr static Field kInnerFields[] = {{"n"}};
    constexpr static Record kInner{"struct Inner", kInnerFields};
    const std::string text = "{\"id\":1,\n\"args\":{\"n\":\"five\"},\"tail\":[]}";

    Reader r(text);
    Raw args;
    r.read_object([&](std::string_view key) {
        if (key == "args") {
            args = r.raw();
        } else {
            r.skip();
        }
    });
    ASSERT_TRUE(r.finish());
    EXPECT_EQ(args.text, R"({"n":"five"})");

    Inner inner;
    Reader again(args);
    again.read_fields(kInner, inner.n);
    EXPECT_EQ(again.error().text(),
              "invalid type: string \"five\", expected u32 at line 2 column 18");
    Reader alone(args.text);
    alone.read_fields(kInner, inner.n);
    EXPECT_EQ(alone.error().text(),
              "invalid type: string \"five\", expected u32 at line 1 column 11");
}

TEST(JsonReadTest, GenericObjectsGiveDecodedKeysThatOutliveInnerReads) {
    const std::string text = R"({"k\u0031":{"k\u0032":true},"plain":[null,"x",2.5]})";
    Reader r(text);
    std::vector<std::string> seen;
    r.read_object([&](std::string_view outer) {
        if (r.peek() == Kind::object) {
            r.read_object([&](std::string_view inner) {
                bool b = false;
                r.read(b);
                seen.push_back(std::string(inner) + "=" + (b ? "true" : "false"));
            });
        } else {
            std::vector<Kind> kinds;
            r.read_array([&] {
                kinds.push_back(r.peek());
                r.skip();
            });
            EXPECT_EQ(kinds, (std::vector<Kind>{Kind::null, Kind::string, Kind::number}));
        }
        seen.emplace_back(outer);
    });
    ASSERT_TRUE(r.finish()) << r.error().text();
    EXPECT_EQ(seen, (std::vector<std::string>{"k2=true", "k1", "plain"}));
}

TEST(JsonReadTest, CallersReportTheirOwnRulesAtTheReadersPosition) {
    Reader r(R"({"args":"build"})");
    r.read_object([&](std::string_view) {
        std::string s;
        r.read(s);
        r.fail("expected an array of strings");
    });
    EXPECT_FALSE(r.finish());
    EXPECT_EQ(r.error().text(), "expected an array of strings at line 1 column 15");
}

TEST(JsonValueTest, GenericValuesKeepTheLastDuplicateAndSortKeys) {
    const auto v = parse_value(R"( {"b":1,"a":[1.0,1e3,18446744073709551615],"b":3} )");
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(dump_compact(*v), R"({"a":[1.0,1000.0,18446744073709551615],"b":3})");
    EXPECT_EQ(parse_value("[1,").error().text(), "EOF while parsing a list at line 1 column 3");
    EXPECT_EQ(parse_value("{} {}").error().text(), "trailing characters at line 1 column 4");

    nlohmann::json invalid_utf8 = "a\xff";
    EXPECT_EQ(dump_compact(invalid_utf8), "\"a\xEF\xBF\xBD\"");

    Reader r(R"([{"z":"é","y":null}])");
    nlohmann::json element;
    r.read_array([&] { read_value(r, element); });
    ASSERT_TRUE(r.finish());
    EXPECT_EQ(dump_compact(element), R"({"y":null,"z":"é"})");
}

}  // namespace
}  // namespace praxle::json
