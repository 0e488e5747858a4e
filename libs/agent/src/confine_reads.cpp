// Reads by recursion or by name pattern: grep -r, rg, diff -r and find with an action read every
// file their patterns reach, protected files among them.

#include "confine_internal.hpp"

namespace praxle::agent::confine_detail {

std::optional<std::string> check_tree_reads(std::string_view, ArgList, const WalkState&) {
    return std::nullopt;
}

}  // namespace praxle::agent::confine_detail
