#include "praxle/base/json_value.hpp"

#include <new>

namespace praxle::json {
namespace {

// The text has passed the strict reader, so nlohmann only builds the value; it can still run
// out of memory.
bool build(std::string_view text, nlohmann::json& out) {
    try {
        out = nlohmann::json::parse(text, nullptr, false);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return !out.is_discarded();
}

}  // namespace

std::string dump_compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Expected<nlohmann::json, Error> parse_value(std::string_view text) {
    Reader r(text);
    r.skip();
    if (!r.finish())
        return unexpected(r.error());
    nlohmann::json value;
    if (!build(text, value))
        return unexpected(Error{"out of memory while reading JSON"});
    return value;
}

bool read_value(Reader& r, nlohmann::json& out) {
    const Raw raw = r.raw();
    if (!r.ok())
        return false;
    if (!build(raw.text, out))
        r.fail(Error{"out of memory while reading JSON"});
    return r.ok();
}

}  // namespace praxle::json
