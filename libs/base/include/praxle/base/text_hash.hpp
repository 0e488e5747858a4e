#pragma once
// The hash of a map keyed by text that is looked up by a string_view as well: with
// std::equal_to<> as its equality, a lookup by a view makes no copy of it.
//
//   std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries;

#include <cstddef>
#include <functional>
#include <string_view>

namespace praxle {

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

}  // namespace praxle
