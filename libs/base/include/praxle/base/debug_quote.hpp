#pragma once

#include <string>
#include <string_view>

namespace praxle {

// A text quoted for diagnostics the way Rust's Debug quotes a string: in double quotes, with \"
// \\ \n \r \t \0, other control characters (U+0001-001F, U+007F-009F) and a few invisible
// format characters (U+00AD, U+200B-200F, U+2028-202E, U+2060-2064, U+2066-206F, U+FEFF) and
// every combining mark (Grapheme_Extend: "e" + U+0301 gives "e\u{301}") as \u{hex} in lower
// case without padding. Apostrophes and printable non-ASCII characters are kept;
// invalid UTF-8 becomes U+FFFD.
//   debug_quote("say \"hi\"\n")  ->  "say \"hi\"\n" (with the quotes and backslashes shown)
//   debug_quote("\x1b")          ->  "\u{1b}"
std::string debug_quote(std::string_view text);

}  // namespace praxle
