#pragma once
// Generic JSON values (nlohmann::json): "JSON value" fields, request bodies, parsed values written
// back. Their objects keep keys in byte order and a repeated key keeps its last value.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "praxle/base/expected.hpp"
#include "praxle/base/json_read.hpp"

namespace praxle::json {

// Compact text, keys in byte order, invalid UTF-8 in strings replaced by U+FFFD.
std::string dump_compact(const nlohmann::json& value);

// Parses one value with the strict reader's checks and messages (nesting, UTF-8, trailing
// characters, positions); a repeated key keeps its last value.
Expected<nlohmann::json, Error> parse_value(std::string_view text);

// Reads the reader's next value as a generic value. Returns r.ok().
bool read_value(Reader& r, nlohmann::json& out);

}  // namespace praxle::json
