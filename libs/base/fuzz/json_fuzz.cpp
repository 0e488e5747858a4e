// Fuzzes the strict JSON reader against nlohmann's parser.
//
// An input is a mode byte (unused here; the tool-argument fuzzer reads the same seeds) and then
// the text. Every text the strict reader accepts must be valid JSON to nlohmann, and the value
// read back through the reader's own calls (peek, read, read_object, read_array) must equal
// nlohmann's. A text nlohmann accepts may be refused only for its nesting.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "praxle/base/json_read.hpp"
#include "praxle/base/json_value.hpp"

namespace {

using namespace praxle;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "json_fuzz: %s\n", what);
    std::abort();
}

// A number as nlohmann keeps it: an integer token as int64 or uint64 where it fits, else a double.
nlohmann::json read_number(json::Reader& r) {
    const json::Raw raw = r.raw();
    if (!r.ok())
        return nullptr;
    const bool integer = raw.text.find_first_of(".eE") == std::string_view::npos;
    if (integer) {
        std::int64_t i = 0;
        json::Reader as_signed(raw);
        if (as_signed.read(i) && as_signed.finish())
            return i;
        std::uint64_t u = 0;
        json::Reader as_unsigned(raw);
        if (as_unsigned.read(u) && as_unsigned.finish())
            return u;
    }
    double d = 0;
    json::Reader as_double(raw);
    if (!as_double.read(d) || !as_double.finish())
        finding("a number the reader skipped does not read as a double");
    return d;
}

// The next value through the reader's typed calls; a repeated key keeps its last value.
nlohmann::json walk(json::Reader& r) {
    switch (r.peek()) {
        case json::Kind::null:
            r.skip_null();
            return nullptr;
        case json::Kind::boolean: {
            bool b = false;
            r.read(b);
            return b;
        }
        case json::Kind::number:
            return read_number(r);
        case json::Kind::string: {
            std::string s;
            r.read(s);
            return s;
        }
        case json::Kind::array: {
            nlohmann::json out = nlohmann::json::array();
            r.read_array([&] { out.push_back(walk(r)); });
            return out;
        }
        case json::Kind::object: {
            nlohmann::json out = nlohmann::json::object();
            r.read_object([&](std::string_view key) {
                std::string k(key);
                out[k] = walk(r);
            });
            return out;
        }
        case json::Kind::none:
            r.skip();  // reports what stands there
            return nullptr;
    }
    return nullptr;
}

std::size_t depth_of(const nlohmann::json& value) {
    std::size_t inner = 0;
    if (value.is_array() || value.is_object()) {
        for (const auto& item : value)
            inner = std::max(inner, depth_of(item));
        return inner + 1;
    }
    return 0;
}

// Errors point inside the text: a line that exists, a column no longer than the text.
void check_position(const json::Error& error, std::string_view text) {
    if (error.message.empty())
        finding("an error without a message");
    if (error.line == 0)
        return;
    std::size_t lines = 1;
    for (char c : text)
        lines += c == '\n' ? 1 : 0;
    if (error.line > lines || error.column > text.size())
        finding("an error position outside the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    // nlohmann ends its input at a NUL byte; JSON allows none outside strings nor raw in them.
    const nlohmann::json reference = nlohmann::json::parse(text, nullptr, false);
    const bool valid = !reference.is_discarded() && text.find('\0') == std::string_view::npos;
    auto strict = json::parse_value(text);
    if (strict) {
        if (!valid)
            finding("the strict reader accepted a text nlohmann refuses");
        json::Reader r(text, json::Duplicates::last_wins);
        const nlohmann::json walked = walk(r);
        if (!r.finish())
            finding("the reader's own calls refused a text it accepted whole");
        if (walked != reference || json::dump_compact(walked) != json::dump_compact(reference))
            finding("the value read back differs from nlohmann's");
    } else {
        check_position(strict.error(), text);
        if (valid && depth_of(reference) <= json::kMaxDepth)
            finding("the strict reader refused valid JSON within the nesting limit");
    }
    return 0;
}
