#pragma once
// What the safe-command recognisers share: name lists and the reading of an option's name.

#include <algorithm>
#include <array>
#include <string_view>

#include "praxle/agent/safe_commands.hpp"

namespace praxle::agent::safe_detail {

template <std::size_t N>
using NameList = std::array<std::string_view, N>;

inline bool listed(Names names, std::string_view text) {
    return std::ranges::find(names, text) != names.end();
}

// An empty argument, or one that does not start with '-'.
inline bool is_plain_word(std::string_view arg) {
    return arg.empty() || arg[0] != '-';
}

// The text before the first '='.
inline std::string_view option_name(std::string_view arg) {
    return arg.substr(0, arg.find('='));
}

}  // namespace praxle::agent::safe_detail
