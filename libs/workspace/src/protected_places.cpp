#include "praxle/workspace/protected_places.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "praxle/workspace/protection.hpp"

namespace praxle::workspace {
namespace {

bool is_folder(int dir_fd, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN)
        return entry.d_type == DT_DIR;
    struct stat st {};
    return ::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

ProtectedPlaces find_protected_places(const std::filesystem::path& root) {
    ProtectedPlaces places;
    std::string prefix = root.string();
    while (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    prefix += '/';
    // Folders still to read, by their path below the root; one descriptor open at a time, so
    // depth costs no descriptors.
    std::vector<std::string> pending = {""};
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
        while (const dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            std::string path =
                relative.empty() ? std::string(name) : relative + "/" + std::string(name);
            std::optional<std::string_view> reason = protection_reason(path);
            if (reason == kReasonGit) {
                places.git_folders.push_back(prefix + path);
            } else if (reason) {
                if (places.hidden.size() == kMaxSandboxHiddenEntries) {
                    places.over_cap = true;
                    break;
                }
                places.hidden.push_back(prefix + path);
            } else if (is_folder(::dirfd(dir), *entry)) {
                pending.push_back(std::move(path));
            }
        }
        ::closedir(dir);
        if (places.over_cap)
            break;
    }
    return places;
}

}  // namespace praxle::workspace
