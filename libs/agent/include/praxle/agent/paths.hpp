#pragma once
// Path text shared by the agent tools, the team jobs and the run loop.

#include <string>
#include <string_view>

namespace praxle::agent {

// A relative path as "/"-separated text: white space trimmed, "\" read as "/", empty and "."
// segments dropped (".." kept), one leading "/" kept.
//   to_slash_path(" .\\src\\\\main.rs ") -> "src/main.rs"
std::string to_slash_path(std::string_view text);

}  // namespace praxle::agent
