#pragma once
// Helpers for the records read from model servers.

#include <nlohmann/json.hpp>

#include "praxle/base/json_read.hpp"
#include "praxle/base/json_value.hpp"

namespace praxle::providers {

// A "JSON value" field: any value, objects with their keys in byte order, a repeated key keeping
// its last value.
struct JsonValue {
    nlohmann::json value;
    bool operator==(const JsonValue&) const = default;
};

inline void read_json(json::Reader& r, JsonValue& out) {
    json::read_value(r, out.value);
}

}  // namespace praxle::providers
