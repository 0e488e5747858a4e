#include "praxle/workspace/listing.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "fs_util.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/base/text.hpp"
#include "praxle/workspace/files.hpp"
#include "praxle/workspace/paths.hpp"
#include "praxle/workspace/protection.hpp"
#include "praxle/workspace/walker.hpp"

namespace praxle::workspace {
namespace fs = std::filesystem;

void write_json(std::span<const ListingEntry> entries, std::string& out) {
    json::ArrayWriter array(out);
    for (const ListingEntry& entry : entries) {
        json::ObjectWriter object = array.next_object();
        json::write_str_field(object, "name", entry.name);
        json::write_str_field(object, "path", entry.path);
        json::write_bool_field(object, "is_dir", entry.is_dir);
        json::write_u64_field(object, "size", entry.size);
        json::write_bool_field(object, "protected", entry.is_protected);
        object.close();
    }
    array.close();
}

Expected<std::vector<ListingEntry>, WorkspaceError> list_workspace_dir(const fs::path& root,
                                                                       std::string_view path) {
    const fs::path folder = TRY(resolve_workspace_path(root, path));
    const auto info = stat_path(folder.c_str());
    if (!info || !S_ISDIR(info->st_mode)) {
        return unexpected(WorkspaceError::invalid_path(std::string(path) + ": not a folder"));
    }
    const std::string relative = relative_to_root(folder, root).value_or(std::string(path));
    // A folder lies in a protected place when a file inside it would be protected.
    if (auto reason = protection_reason(relative.empty() ? "file" : relative + "/file")) {
        return unexpected(
            WorkspaceError::protected_path(std::string(path) + ": " + std::string(*reason)));
    }

    struct Keyed {
        ListingEntry entry;
        std::string key;
    };
    std::vector<Keyed> listed;
    WorkspaceWalker walker = build_workspace_walker(root, folder);
    walker.set_max_depth(1);
    while (const WalkItem* item = walker.next()) {
        if (item->error != 0 || item->depth == 0)
            continue;
        auto entry_path = relative_to_root(fs::path(item->path), root);
        if (!entry_path)
            continue;
        ListingEntry entry;
        if (const auto metadata = lstat_path(std::string(item->path).c_str())) {
            entry.is_dir = S_ISDIR(metadata->st_mode);
            entry.size = entry.is_dir ? 0 : static_cast<std::uint64_t>(metadata->st_size);
        }
        entry.is_protected = !entry.is_dir && protection_reason(*entry_path).has_value();
        entry.name = to_utf8_lossy(item->name);
        entry.path = std::move(*entry_path);
        std::string key = lower_full(entry.name);
        listed.push_back({std::move(entry), std::move(key)});
    }
    std::stable_sort(listed.begin(), listed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.entry.is_dir != b.entry.is_dir)
            return a.entry.is_dir;
        return a.key < b.key;
    });
    std::vector<ListingEntry> entries;
    entries.reserve(listed.size());
    for (Keyed& keyed : listed)
        entries.push_back(std::move(keyed.entry));
    return entries;
}

Expected<std::optional<std::string>, WorkspaceError> current_file_hash(const fs::path& root,
                                                                       std::string_view path) {
    auto resolved = resolve_workspace_path(root, path);
    if (!resolved) {
        if (resolved.error().kind() == WorkspaceErrorKind::DoesNotExist)
            return std::nullopt;
        return unexpected(std::move(resolved).error());
    }
    TRY(check_resolved_target(root, *resolved, path));
    const std::string bytes = TRY(read_existing_file(*resolved, path));
    return content_hash(bytes);
}

}  // namespace praxle::workspace
