#include "praxle/workspace/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "display.hpp"
#include "fs_util.hpp"
#include "praxle/base/text.hpp"
#include "praxle/workspace/protection.hpp"

namespace praxle::workspace {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kShortNameStemChars = 8;
constexpr std::size_t kShortNameExtensionBytes = 3;

bool is_separator(char c) {
    return c == '/' || c == '\\';
}
bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_not_found(int error) {
    return error == ENOENT || error == ENOTDIR;
}

// The pieces between separators, empty ones left out.
std::vector<std::string_view> split_components(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = start;
        while (end < text.size() && !is_separator(text[end]))
            ++end;
        if (end > start)
            parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The names of a requested path as component-wise comparison sees them: "." left out.
std::vector<std::string_view> names_of(std::string_view text) {
    std::vector<std::string_view> names;
    for (std::string_view part : split_components(text)) {
        if (part != ".")
            names.push_back(part);
    }
    return names;
}

// The names of a platform path: only "/" separates there ("\\" may be part of a name).
std::vector<std::string_view> platform_names(const fs::path& path) {
    std::vector<std::string_view> names;
    const std::string_view text = path.native();
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        const std::string_view part = text.substr(start, end - start);
        if (!part.empty() && part != ".")
            names.push_back(part);
        start = end + 1;
    }
    return names;
}

// How a requested path starts: with a drive ("C:"), a UNC or device prefix ("\\server\share",
// "\\?\C:", "\\.\COM1"), a root separator, or none of these.
struct PathStart {
    bool absolute = false;         // a prefix or a root separator
    std::size_t prefix_names = 0;  // leading names that belong to a UNC or device prefix
    std::size_t rest = 0;          // where the remaining text starts
};

PathStart parse_start(std::string_view path) {
    PathStart start;
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        start.absolute = true;
        const std::vector<std::string_view> parts = split_components(path);
        if (!parts.empty() && (parts[0] == "?" || parts[0] == ".")) {
            start.prefix_names =
                parts.size() > 1 && ascii_iequals(parts[1], "UNC") ? 4 : 2;  // \\?\UNC\srv\share
        } else {
            start.prefix_names = 2;  // \\server\share
        }
        return start;
    }
    if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
        start.absolute = true;
        start.rest = 2;
        return start;
    }
    if (!path.empty() && is_separator(path[0]))
        start.absolute = true;
    return start;
}

bool is_short_name(std::string_view name) {
    const std::size_t dot = name.find('.');
    const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
    if (dot != std::string_view::npos) {
        const std::string_view extension = name.substr(dot + 1);
        if (extension.size() > kShortNameExtensionBytes)
            return false;
        if (extension.find('.') != std::string_view::npos)
            return false;
    }
    if (char_count(stem) > kShortNameStemChars)
        return false;
    const std::size_t tilde = stem.find('~');
    if (tilde == std::string_view::npos || tilde == 0 || tilde + 1 == stem.size())
        return false;
    for (char c : stem.substr(tilde + 1)) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

std::string join(const std::vector<std::string_view>& names) {
    std::string out;
    for (std::string_view name : names) {
        if (!out.empty())
            out.push_back('/');
        out.append(name);
    }
    return out;
}

// The relative form suggested for an absolute requested path, if there is one.
std::optional<std::string> suggest_relative(std::string_view requested, const PathStart& start,
                                            const fs::path& root) {
    const std::vector<std::string_view> root_names = platform_names(root);
    std::vector<std::string_view> names = names_of(requested.substr(start.rest));
    names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(
                                                   std::min(start.prefix_names, names.size())));

    std::vector<std::string_view> rest;
    const bool under_root = start.prefix_names == 0 && start.rest == 0 &&
                            names.size() >= root_names.size() &&
                            std::equal(root_names.begin(), root_names.end(), names.begin());
    if (under_root) {
        rest.assign(names.begin() + static_cast<std::ptrdiff_t>(root_names.size()), names.end());
    } else {
        rest = names;
        if (!rest.empty() && ascii_iequals(rest.front(), "workspace"))
            rest.erase(rest.begin());
        const std::string root_name = root.filename().native();
        if (!rest.empty() && !root_name.empty() && ascii_iequals(rest.front(), root_name)) {
            rest.erase(rest.begin());
        }
    }
    for (std::string_view name : rest) {
        if (name == "..")
            return std::nullopt;
    }
    if (rest.empty())
        return std::nullopt;
    return join(rest);
}

std::optional<std::string_view> name_fault(std::string_view name) {
    const char last = name.back();
    if (last == ' ' || last == '.')
        return "file names must not end with a dot or a space";
    if (name.find(':') != std::string_view::npos)
        return "file names must not contain a colon";
    if (name.find('\0') != std::string_view::npos)
        return "file names must not contain a NUL byte";
    if (is_short_name(name))
        return "8.3 short names are not allowed";
    if (is_reserved_name(name))
        return "this name is reserved by Windows";
    return std::nullopt;
}

std::string cleaned_text(const CleanedPath& cleaned) {
    std::string out;
    for (const std::string& name : cleaned) {
        if (!out.empty())
            out.push_back('/');
        out.append(name);
    }
    return out;
}

Expected<void, WorkspaceError> check_protection(std::string_view requested,
                                                const CleanedPath& cleaned) {
    if (auto reason = protection_reason(cleaned_text(cleaned))) {
        return unexpected(WorkspaceError::protected_path(with_path(requested, *reason)));
    }
    return {};
}

bool is_link(const fs::path& path) {
    const auto info = lstat_path(path.c_str());
    return info && S_ISLNK(info->st_mode);
}

}  // namespace

bool is_reserved_name(std::string_view name) {
    const std::string upper = upper_simple(to_utf8_lossy(name));
    static constexpr std::array<std::string_view, 6> kDevices = {"CON", "PRN",    "AUX",
                                                                 "NUL", "CONIN$", "CONOUT$"};
    for (std::string_view device : kDevices) {
        if (upper == device)
            return true;
    }
    const std::string_view text(upper);
    if (!text.starts_with("COM") && !text.starts_with("LPT"))
        return false;
    const std::string_view digit = text.substr(3);
    if (digit.size() == 1)
        return digit[0] >= '0' && digit[0] <= '9';
    return digit == "\u00B9" || digit == "\u00B2" || digit == "\u00B3";
}

Expected<CleanedPath, WorkspaceError> check_path_rules(std::string_view requested,
                                                       const fs::path& root) {
    const PathStart start = parse_start(requested);
    CleanedPath cleaned;
    // Components in order: the prefix and root separator come first, so an absolute path is
    // refused as such before its names are looked at.
    if (start.absolute) {
        if (auto suggestion = suggest_relative(requested, start, root)) {
            return unexpected(WorkspaceError::invalid_path(
                with_path(requested, "use a path relative to the workspace root: " + *suggestion)));
        }
        return unexpected(WorkspaceError::invalid_path(
            std::string(requested) +
            ": use a path relative to the workspace root, like src/main.rs, or \"\" for the root"));
    }
    for (std::string_view part : split_components(requested)) {
        if (part == ".")
            continue;
        if (part == "..")
            return unexpected(WorkspaceError::outside(std::string(requested)));
        const std::string name = to_utf8_lossy(part);
        if (auto fault = name_fault(name)) {
            return unexpected(WorkspaceError::invalid_path(with_path(requested, *fault)));
        }
        cleaned.emplace_back(part);
    }
    return cleaned;
}

Expected<void, WorkspaceError> check_reserved_stems(std::string_view requested,
                                                    const CleanedPath& cleaned) {
    for (const std::string& name : cleaned) {
        const std::string_view stem = std::string_view(name).substr(0, name.find('.'));
        if (is_reserved_name(stem)) {
            return unexpected(WorkspaceError::invalid_path(
                with_path(requested, "this name is reserved by Windows")));
        }
    }
    return {};
}

fs::path join_cleaned(const fs::path& root, const CleanedPath& cleaned) {
    fs::path out = root;
    for (const std::string& name : cleaned)
        out /= name;
    return out;
}

Expected<void, WorkspaceError> normalize_relative_path(const fs::path& root,
                                                       std::string_view requested) {
    const CleanedPath cleaned = TRY(check_path_rules(requested, root));
    fs::path partial = root;
    for (const std::string& name : cleaned) {
        partial /= name;
        const auto info = lstat_path(partial.c_str());
        if (!info) {
            if (is_not_found(info.error()))
                return {};
            return unexpected(
                WorkspaceError::cannot_resolve(partial, OsError::from_errno(info.error())));
        }
        if (S_ISLNK(info->st_mode)) {
            return unexpected(WorkspaceError::protected_path(
                with_path(requested, to_utf8_lossy(name) + " is a symbolic link")));
        }
    }
    return {};
}

Expected<fs::path, WorkspaceError> resolve_workspace_path(const fs::path& root,
                                                          std::string_view requested) {
    const CleanedPath cleaned = TRY(check_path_rules(requested, root));
    const fs::path joined = join_cleaned(root, cleaned);
    auto canonical = canonicalize(joined);
    if (!canonical) {
        if (is_not_found(canonical.error())) {
            return unexpected(WorkspaceError::does_not_exist(fs::path(requested)));
        }
        return unexpected(
            WorkspaceError::cannot_resolve(joined, OsError::from_errno(canonical.error())));
    }
    if (!relative_to_root(*canonical, root)) {
        return unexpected(WorkspaceError::outside(std::string(requested)));
    }
    return std::move(*canonical);
}

std::optional<std::string> relative_to_root(const fs::path& path, const fs::path& root) {
    const std::vector<std::string_view> root_names = platform_names(root);
    const std::vector<std::string_view> names = platform_names(path);
    if (names.size() < root_names.size() ||
        !std::equal(root_names.begin(), root_names.end(), names.begin())) {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = root_names.size(); i < names.size(); ++i) {
        if (!out.empty())
            out.push_back('/');
        out.append(names[i]);
    }
    return to_utf8_lossy(out);
}

Expected<void, WorkspaceError> check_resolved_target(const fs::path& root, const fs::path& absolute,
                                                     std::string_view requested) {
    const auto relative = relative_to_root(absolute, root);
    if (!relative)
        return unexpected(WorkspaceError::outside(std::string(requested)));
    if (auto reason = protection_reason(*relative)) {
        return unexpected(WorkspaceError::protected_path(with_path(requested, *reason)));
    }
    return {};
}

Expected<fs::path, WorkspaceError> resolve_write_target(const fs::path& root,
                                                        std::string_view requested) {
    const CleanedPath cleaned = TRY(check_path_rules(requested, root));
    if (cleaned.empty())
        return unexpected(WorkspaceError::invalid_path("a file name is required"));
    TRY(check_protection(requested, cleaned));
    TRY(check_reserved_stems(requested, cleaned));

    const fs::path joined = join_cleaned(root, cleaned);
    const fs::path parent = joined.parent_path();
    auto canonical_parent = canonicalize(parent);
    if (!canonical_parent) {
        if (is_not_found(canonical_parent.error())) {
            return unexpected(
                WorkspaceError::invalid_path(with_path(requested, "its folder does not exist")));
        }
        return unexpected(
            WorkspaceError::cannot_resolve(parent, OsError::from_errno(canonical_parent.error())));
    }
    if (!relative_to_root(*canonical_parent, root)) {
        return unexpected(WorkspaceError::outside(std::string(requested)));
    }
    fs::path target = *canonical_parent / cleaned.back();
    TRY(check_resolved_target(root, target, requested));
    if (is_link(target)) {
        return unexpected(
            WorkspaceError::protected_path(with_path(requested, "is a symbolic link")));
    }
    if (auto canonical = canonicalize(target)) {
        if (!relative_to_root(*canonical, root)) {
            return unexpected(WorkspaceError::outside(std::string(requested)));
        }
        TRY(check_resolved_target(root, *canonical, requested));
    }
    return target;
}

Expected<std::vector<fs::path>, WorkspaceError> ensure_parent_folders(const fs::path& root,
                                                                      std::string_view requested,
                                                                      bool create) {
    const CleanedPath cleaned = TRY(check_path_rules(requested, root));
    TRY(check_protection(requested, cleaned));
    TRY(check_reserved_stems(requested, cleaned));
    if (cleaned.empty())
        return std::vector<fs::path>{};

    const fs::path full = join_cleaned(root, cleaned);
    const fs::path wanted = full.parent_path();
    fs::path ancestor = wanted;
    while (!lstat_path(ancestor.c_str())) {
        fs::path parent = ancestor.parent_path();
        if (parent == ancestor)
            break;  // not even the top can be examined; canonicalising fails
        ancestor = std::move(parent);
    }
    auto canonical = canonicalize(ancestor);
    if (!canonical) {
        return unexpected(
            WorkspaceError::cannot_resolve(ancestor, OsError::from_errno(canonical.error())));
    }
    if (!relative_to_root(*canonical, root)) {
        return unexpected(WorkspaceError::outside(std::string(requested)));
    }
    // The names below the existing ancestor, as far as the file itself.
    const std::vector<std::string_view> ancestor_names = platform_names(ancestor);
    const std::vector<std::string_view> full_names = platform_names(full);
    fs::path final_path = *canonical;
    for (std::size_t i = ancestor_names.size(); i < full_names.size(); ++i) {
        final_path /= full_names[i];
    }
    TRY(check_resolved_target(root, final_path, requested));

    const auto info = stat_path(canonical->c_str());
    if (!info || !S_ISDIR(info->st_mode)) {
        return unexpected(WorkspaceError::invalid_path(
            with_path(requested, "part of the path is a file, not a folder")));
    }
    std::vector<fs::path> created;
    if (!create)
        return created;

    const std::vector<std::string_view> wanted_names = platform_names(wanted);
    fs::path folder = ancestor;
    for (std::size_t i = ancestor_names.size(); i < wanted_names.size(); ++i) {
        folder /= wanted_names[i];
        if (::mkdir(folder.c_str(), 0777) == 0) {
            created.push_back(folder);
            continue;
        }
        const int error = errno;
        if (error == EEXIST) {
            const auto existing = lstat_path(folder.c_str());
            if (existing && S_ISDIR(existing->st_mode))
                continue;
        }
        for (auto it = created.rbegin(); it != created.rend(); ++it)
            ::rmdir(it->c_str());
        return unexpected(WorkspaceError::cannot_resolve(folder, OsError::from_errno(error)));
    }
    return created;
}

}  // namespace praxle::workspace
