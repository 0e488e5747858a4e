#pragma once
// Record identifiers: random (version 4) UUIDs in the hyphenated lower-case form.

#include <cstddef>
#include <string>
#include <string_view>

namespace praxle {

inline constexpr std::size_t kUuidTextLength = 36;

// A new random id, such as "0f8fad5b-d9cb-469f-a165-70867728950e".
std::string new_uuid_v4();

// True for the hyphenated lower-case form: 8-4-4-4-12 digits of 0-9 and a-f.
bool is_uuid_text(std::string_view text) noexcept;

}  // namespace praxle
