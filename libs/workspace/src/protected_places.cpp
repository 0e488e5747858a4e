#include "praxle/workspace/protected_places.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "praxle/workspace/protection.hpp"

namespace praxle::workspace {
namespace {

// The entries of a protected folder read for their links; past this many the rest are not.
constexpr std::size_t kMaxProtectedFolderEntries = 100000;

using Inode = std::pair<dev_t, ino_t>;

enum class Step { Next, Descend, Stop };

bool is_folder(int dir_fd, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN)
        return entry.d_type == DT_DIR;
    struct stat st {};
    return ::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The inode of a regular file with more than one link; none for anything else.
std::optional<Inode> linked_file(int dir_fd, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN && entry.d_type != DT_REG)
        return std::nullopt;
    struct stat st {};
    if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_nlink < 2)
        return std::nullopt;
    return Inode{st.st_dev, st.st_ino};
}

// Walks the folders below `prefix` (ending in '/') named by `pending`, without following links:
// `visit(dir_fd, entry, path below the prefix)` says whether to go into an entry, go on, or stop.
// One descriptor is open at a time, so depth costs no descriptors; folders that cannot be read
// are passed over.
template <class Visit>
void walk(const std::string& prefix, std::vector<std::string> pending, Visit visit) {
    while (!pending.empty()) {
        std::string relative = std::move(pending.back());
        pending.pop_back();
        std::string folder = relative.empty() ? prefix : prefix + relative;
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            continue;
        }
        bool stop = false;
        while (const dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            std::string path =
                relative.empty() ? std::string(name) : relative + "/" + std::string(name);
            const Step step = visit(::dirfd(dir), *entry, path);
            if (step == Step::Stop) {
                stop = true;
                break;
            }
            if (step == Step::Descend)
                pending.push_back(std::move(path));
        }
        ::closedir(dir);
        if (stop)
            return;
    }
}

}  // namespace

namespace {

std::string folder_prefix(const std::filesystem::path& root) {
    std::string prefix = root.string();
    while (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    return prefix + '/';
}

// The inodes of the protected files below `prefix` that have more than one link, those below
// the protected folders included; `protected_entry(path)` is called for each protected entry
// (not for .git) and returns false to stop the walk.
template <class OnProtected>
std::set<Inode> linked_protected_files(const std::string& prefix, std::vector<std::string>* git,
                                       OnProtected protected_entry) {
    std::set<Inode> linked;
    std::vector<std::string> protected_folders;
    bool stopped = false;
    walk(prefix, {""}, [&](int dir_fd, const dirent& entry, std::string& path) {
        const std::optional<std::string_view> reason = protection_reason(path);
        if (reason == kReasonGit) {
            if (git)
                git->push_back(prefix + path);
            return Step::Next;
        }
        if (!reason)
            return is_folder(dir_fd, entry) ? Step::Descend : Step::Next;
        if (const auto inode = linked_file(dir_fd, entry))
            linked.insert(*inode);
        else if (is_folder(dir_fd, entry))
            protected_folders.push_back(path);
        if (protected_entry(std::move(path)))
            return Step::Next;
        stopped = true;
        return Step::Stop;
    });
    if (stopped)
        return linked;
    std::size_t read = 0;
    walk(prefix, protected_folders, [&](int dir_fd, const dirent& entry, const std::string&) {
        if (++read > kMaxProtectedFolderEntries)
            return Step::Stop;
        if (const auto inode = linked_file(dir_fd, entry)) {
            linked.insert(*inode);
            return Step::Next;
        }
        return is_folder(dir_fd, entry) ? Step::Descend : Step::Next;
    });
    return linked;
}

}  // namespace

ProtectedPlaces find_protected_places(const std::filesystem::path& root) {
    ProtectedPlaces places;
    const std::string prefix = folder_prefix(root);
    auto hide = [&](std::string path) {
        if (places.hidden.size() == kMaxSandboxHiddenEntries) {
            places.over_cap = true;
            return false;
        }
        places.hidden.push_back(prefix + path);
        return true;
    };

    // The protected entries, and the inodes of the protected files that have other names.
    std::vector<std::string> git;
    const std::set<Inode> linked = linked_protected_files(prefix, &git, hide);
    for (std::string& folder : git)
        places.git_folders.emplace_back(std::move(folder));
    if (places.over_cap || linked.empty())
        return places;

    // A hard link is the file it names: every other name of a protected file is hidden too.
    walk(prefix, {""}, [&](int dir_fd, const dirent& entry, std::string& path) {
        if (protection_reason(path))
            return Step::Next;
        if (const auto inode = linked_file(dir_fd, entry)) {
            if (linked.contains(*inode) && !hide(std::move(path)))
                return Step::Stop;
            return Step::Next;
        }
        return is_folder(dir_fd, entry) ? Step::Descend : Step::Next;
    });
    return places;
}

bool ProtectedLinks::names_protected_file(dev_t device, ino_t inode) const {
    std::call_once(found_, [this] {
        inodes_ = linked_protected_files(folder_prefix(root_), nullptr,
                                         [](std::string&&) { return true; });
    });
    return inodes_.contains(Inode{device, inode});
}

}  // namespace praxle::workspace
