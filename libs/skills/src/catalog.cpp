#include "praxle/skills/catalog.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <utility>

#include "praxle/base/text.hpp"
#include "praxle/platform/regular_file.hpp"
#include "praxle/skills/skill_file.hpp"

namespace praxle::skills {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSkillFileName = "SKILL.md";

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Component-wise byte order: a path that is a prefix of another sorts first.
bool path_less(const fs::path& a, const fs::path& b) {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

struct Entry {
    std::string name;
    struct stat own {};  // lstat
};

// The entries of a folder other than "." and "..", each with its own lstat; none when the folder
// cannot be opened (with errno set). Entries that cannot be read are left out.
std::optional<std::vector<Entry>> list_folder(const fs::path& folder) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir)
        return std::nullopt;
    std::vector<Entry> entries;
    for (;;) {
        errno = 0;
        dirent* item = ::readdir(dir.get());
        if (item == nullptr)
            break;
        std::string_view name = item->d_name;
        if (name == "." || name == "..")
            continue;
        Entry entry{std::string(name), {}};
        if (::fstatat(::dirfd(dir.get()), item->d_name, &entry.own, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace

Expected<void, SkillError> check_pack_name(std::string_view name) {
    const bool ok =
        !name.empty() && name.front() != '.' && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '.' || c == '_';
        });
    if (!ok)
        return unexpected(invalid_name(name));
    return {};
}

bool is_link(const fs::path& path) {
    struct stat own {};
    return ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
}

std::vector<fs::path> find_skill_files(const fs::path& pack_dir) {
    std::vector<fs::path> found;
    std::vector<std::pair<fs::path, int>> stack{{pack_dir, 0}};
    while (!stack.empty()) {
        auto [folder, depth] = std::move(stack.back());
        stack.pop_back();
        auto entries = list_folder(folder);
        if (!entries)
            continue;
        for (const Entry& entry : *entries) {
            if (S_ISLNK(entry.own.st_mode) || entry.name.starts_with('.') ||
                entry.name == "node_modules") {
                continue;
            }
            if (S_ISDIR(entry.own.st_mode)) {
                if (depth < kSkillSearchDepth)
                    stack.emplace_back(folder / entry.name, depth + 1);
            } else if (S_ISREG(entry.own.st_mode) && entry.name == kSkillFileName) {
                found.push_back(folder / entry.name);
            }
        }
    }
    std::sort(found.begin(), found.end(), path_less);
    return found;
}

std::optional<std::string> read_origin_url(const fs::path& pack_dir) {
    auto bytes = platform::read_regular_file(pack_dir / ".git" / "config");
    if (!bytes || !is_valid_utf8(*bytes))
        return std::nullopt;
    std::string_view text = *bytes;
    bool in_origin = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        line = trim_white_space(line);
        if (!line.empty()) {
            if (line.starts_with('[')) {
                in_origin = line == "[remote \"origin\"]";
            } else if (in_origin && line.starts_with("url")) {
                std::string_view rest = trim_start_white_space(line.substr(3));
                if (rest.starts_with('='))
                    return std::string(trim_white_space(rest.substr(1)));
            }
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return std::nullopt;
}

Expected<SkillCatalog, SkillError> scan_skill_catalog(const fs::path& skills_dir) {
    std::error_code error;
    fs::create_directories(skills_dir, error);
    if (error)
        return unexpected(SkillError::io(skills_dir, error));
    auto entries = list_folder(skills_dir);
    if (!entries)
        return unexpected(SkillError::io(skills_dir, errno));

    std::vector<std::string> names;
    for (const Entry& entry : *entries) {
        if (S_ISDIR(entry.own.st_mode) && !entry.name.starts_with('.'))
            names.push_back(entry.name);
    }
    std::sort(names.begin(), names.end());

    SkillCatalog catalog;
    catalog.root = path_text(skills_dir);
    for (const std::string& folder_name : names) {
        const fs::path pack_dir = skills_dir / folder_name;
        SkillPack pack;
        pack.name = to_utf8_lossy(folder_name);
        pack.path = path_text(pack_dir);
        std::set<std::string> seen;
        for (const fs::path& file : find_skill_files(pack_dir)) {
            if (pack.skills.size() == kPackSkillLimit) {
                catalog.problems.push_back(pack.name + ": more than " +
                                           std::to_string(kPackSkillLimit) +
                                           " skills; the rest were skipped");
                break;
            }
            auto skill = read_skill_file(pack.name, file);
            if (!skill) {
                catalog.problems.push_back(skill.error().display());
                continue;
            }
            if (!seen.insert(skill->id).second) {
                catalog.problems.push_back(path_text(file) + ": duplicate skill id " + skill->id);
                continue;
            }
            pack.skills.push_back(
                {std::move(skill->id), std::move(skill->name), std::move(skill->description)});
        }
        std::stable_sort(pack.skills.begin(), pack.skills.end(),
                         [](const SkillInfo& a, const SkillInfo& b) { return a.name < b.name; });
        pack.source_url = read_origin_url(pack_dir);
        catalog.packs.push_back(std::move(pack));
    }
    return catalog;
}

}  // namespace praxle::skills
