#pragma once
// Listing one workspace folder under the ignore rules, and the hash of a file's current content.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/expected.hpp"
#include "praxle/workspace/error.hpp"

namespace praxle::workspace {

struct ListingEntry {
    std::string name{};         // the entry's own name (U+FFFD for invalid sequences)
    std::string path{};         // relative to the root, "/" separated
    bool is_dir = false;        // from the entry itself: a link to a folder is not a folder
    std::uint64_t size = 0;     // 0 for folders and unreadable entries
    bool is_protected = false;  // files only: the path is protected

    bool operator==(const ListingEntry&) const = default;
};

// [{"name","path","is_dir","size","protected"}, …] in list order.
void write_json(std::span<const ListingEntry> entries, std::string& out);

// The entries of one folder ("" is the root), ignored ones left out, sorted: folders first,
// then by the names' lower-case forms compared as bytes; equal keys keep the walk's order.
Expected<std::vector<ListingEntry>, WorkspaceError> list_workspace_dir(
    const std::filesystem::path& root, std::string_view path);

// The content hash of the file now at `path`; none when nothing is there.
Expected<std::optional<std::string>, WorkspaceError> current_file_hash(
    const std::filesystem::path& root, std::string_view path);

}  // namespace praxle::workspace
