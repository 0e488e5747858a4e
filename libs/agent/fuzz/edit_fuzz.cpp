// Fuzzes the text edits of edit_file and of a team job's replacements: old_text matched with the
// file's line endings kept, counted, and replaced.
//
// An input is the file's text, the old text and the new text, split at NUL bytes. The place
// matched lies inside the file's text, the count is that of a plain scan, and a replacement
// changes only the place it matched: what stands before and after it is the file's own text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "praxle/agent/edits.hpp"

namespace {

using namespace praxle::agent;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "edit_fuzz: %s\n", what);
    std::abort();
}

std::size_t plain_count(std::string_view text, std::string_view pattern) {
    if (pattern.empty())
        return 0;
    std::size_t count = 0;
    for (std::size_t at = text.find(pattern); at != std::string_view::npos;
         at = text.find(pattern, at + 1))
        ++count;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 8192)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t first = input.find('\0');
    if (first == std::string_view::npos)
        return 0;
    const std::size_t second = input.find('\0', first + 1);
    const std::string_view text = input.substr(0, first);
    const std::string_view old_text = input.substr(
        first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
    const std::string_view new_text =
        second == std::string_view::npos ? std::string_view() : input.substr(second + 1);

    const auto [old, replacement] = keep_line_endings(text, old_text, new_text);
    const std::size_t count = count_occurrences(text, old);
    if (count != plain_count(text, old))
        finding("the count differs from a plain scan");

    const std::string result = replace_first(text, old, replacement);
    const std::size_t at = old.empty() ? std::string_view::npos : text.find(old);
    if (at == std::string_view::npos) {
        if (result != text)
            finding("a replacement changed a text without its old text");
        return 0;
    }
    const std::string_view before = text.substr(0, at);
    const std::string_view after = text.substr(at + old.size());
    if (result.size() != before.size() + replacement.size() + after.size() ||
        !std::string_view(result).starts_with(before) ||
        !std::string_view(result).ends_with(after) ||
        std::string_view(result).substr(before.size(), replacement.size()) != replacement)
        finding("a replacement changed the text outside the place it matched");
    return 0;
}
