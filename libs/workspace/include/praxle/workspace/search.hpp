#pragma once
// Searching a workspace for a text or a regular expression: files whose relative path matches,
// and lines of text files that match. Bounded everywhere: results, files, bytes and line length.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "praxle/base/expected.hpp"
#include "praxle/workspace/error.hpp"

namespace praxle::workspace {

inline constexpr std::uint32_t kDefaultSearchResults = 200;
inline constexpr std::uint32_t kMaxSearchResults = 200;
inline constexpr std::uint32_t kMaxSearchContextLines = 5;
inline constexpr std::size_t kMaxSearchFiles = 20'000;
inline constexpr std::size_t kMaxSearchFileBytes = 1'048'576;
inline constexpr std::size_t kMaxSearchLineChars = 200;

struct SearchQuery {
    std::optional<std::uint32_t> max_results{};  // none: 200; above 200: 200; 0: 1
    std::string query{};
    std::optional<std::string> glob{};  // blank means every file
    std::uint32_t context = 0;          // lines on each side; above 5: 5
    bool regex = false;
};

struct SearchContextLine {
    std::uint32_t line = 0;  // 1-based
    std::string text{};

    bool operator==(const SearchContextLine&) const = default;
};

struct SearchMatch {
    std::string path{};
    std::optional<std::uint32_t> line{};  // none for a match on the path
    std::string text{};                   // the trimmed line cut to 200 characters, or the path
    std::vector<SearchContextLine> context{};

    bool operator==(const SearchMatch&) const = default;
};

struct SearchResult {
    std::uint32_t too_large = 0;         // files not searched for being over 1,048,576 bytes
    std::vector<SearchMatch> matches{};  // path matches, then line matches, in walk order
    bool truncated = false;

    bool operator==(const SearchResult&) const = default;
};

// {"too_large":n,"matches":[{"path","line","text"},…],"truncated":b}; context lines left out.
void write_json(const SearchResult& result, std::string& out);

// Plain text matches case-insensitively (full lower-case forms); a regular expression is RE2,
// case-insensitive. A query or glob that cannot be used is InvalidSearch.
Expected<SearchResult, WorkspaceError> search_workspace(const std::filesystem::path& root,
                                                        const SearchQuery& query);

}  // namespace praxle::workspace
