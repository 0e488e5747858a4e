#pragma once
// How comments are written in a kind of file, found from the file's name alone: what a
// documentation-only change may add to it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace praxle::agent {

// "--" line comments; Unknown also marks a kind of file whose comments Praxle does not know.
enum class DashLine : std::uint8_t { No, Yes, Unknown };

struct CommentSyntax {
    bool slash_line = false;     // "//"
    bool c_block = false;        // "/*" … "*/"
    bool hash_line = false;      // "#"
    bool triple_quoted = false;  // """ … """ and ''' … ''' serve as documentation
    DashLine dash_line = DashLine::No;
    std::optional<std::pair<std::string, std::string>> extra_block;  // opening, closing
    // Line prefixes that look like comments but are directives.
    std::vector<std::string> directive_comments;
    // Markers of special first lines (encodings, parser directives) nothing may go above.
    std::vector<std::string> first_line_markers;

    bool unknown() const { return dash_line == DashLine::Unknown; }
    bool operator==(const CommentSyntax&) const = default;
};

// By the text after the last "/" in ASCII lower case: a few whole names, else the extension
// after its last ".". Reads nothing from disk.
CommentSyntax comment_syntax_for_path(std::string_view path);

}  // namespace praxle::agent
