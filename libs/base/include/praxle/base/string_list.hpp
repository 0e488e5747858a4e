#pragma once
// The stored form of a list of texts: a compact JSON array of strings.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/expected.hpp"
#include "praxle/base/json_read.hpp"

namespace praxle {

// ["a","b"], [] when empty. Cannot fail.
std::string encode_string_list(std::span<const std::string> items);

// One JSON array of strings, with only JSON white space around it; anything else (an empty text,
// another type, a number in the array, text after the array) is the reader's error.
Expected<std::vector<std::string>, json::Error> decode_string_list(std::string_view text);

}  // namespace praxle
