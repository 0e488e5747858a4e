#include "praxle/skills/essentials.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "praxle/base/debug_quote.hpp"
#include "praxle/base/text.hpp"
#include "praxle/platform/regular_file.hpp"
#include "praxle/skills/catalog.hpp"
#include "praxle/skills/install.hpp"
#include "praxle/skills/lookup.hpp"

namespace praxle::skills {
namespace {

namespace fs = std::filesystem;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Relative, made of plain names only: no root, no leading "." part, no ".." part.
bool plain_relative(std::string_view path) {
    if (path.empty() || path.front() == '/')
        return false;
    std::size_t start = 0;
    bool first = true;
    for (;;) {
        std::size_t slash = path.find('/', start);
        std::string_view part = path.substr(start, slash == path.npos ? path.npos : slash - start);
        if (part.empty() || part == ".." || (first && part == "."))
            return false;
        first = false;
        if (slash == path.npos)
            return true;
        start = slash + 1;
    }
}

Expected<void, SkillError> write_file(const fs::path& file, std::string_view content) {
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return unexpected(SkillError::io(file, errno));
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            ::close(fd);
            return unexpected(SkillError::io(file, error));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        return unexpected(SkillError::io(file, errno));
    return {};
}

}  // namespace

Expected<void, SkillError> collect_files(const fs::path& base, const fs::path& folder,
                                         std::vector<fs::path>& list) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir)
        return unexpected(SkillError::io(folder, errno));
    for (;;) {
        errno = 0;
        dirent* item = ::readdir(dir.get());
        if (item == nullptr) {
            if (errno != 0)
                return unexpected(SkillError::io(folder, errno));
            break;
        }
        std::string_view name = item->d_name;
        if (name == "." || name == "..")
            continue;
        const fs::path entry = folder / name;
        struct stat own {};
        if (::lstat(entry.c_str(), &own) != 0)
            return unexpected(SkillError::io(folder, errno));
        if (S_ISDIR(own.st_mode)) {
            TRY(collect_files(base, entry, list));
            continue;
        }
        fs::path relative = entry.lexically_relative(base);
        if (!relative.empty() && *relative.begin() != "..")
            list.push_back(std::move(relative));
    }
    return {};
}

Expected<void, SkillError> write_essentials_pack(const fs::path& skills_dir) {
    TRY(check_pack_name(kEssentialsPackName));
    const fs::path staging = staging_folder(skills_dir, kEssentialsPackName);
    (void)remove_tree(staging);
    for (const EssentialsFile& file : ESSENTIALS_FILES) {
        if (!plain_relative(file.path)) {
            return unexpected(SkillError::invalid("invalid path " + debug_quote(file.path) +
                                                  " in pack " + debug_quote(kEssentialsPackName)));
        }
        const fs::path target = staging / file.path;
        std::error_code error;
        fs::create_directories(target.parent_path(), error);
        if (error)
            return unexpected(SkillError::io(target.parent_path(), error));
        TRY(write_file(target, file.content));
    }
    const fs::path pack = skills_dir / kEssentialsPackName;
    struct stat own {};
    if (::lstat(pack.c_str(), &own) == 0) {
        std::error_code error;
        if (S_ISLNK(own.st_mode)) {
            // A link at the pack path goes as a link; what it points to stays.
            if (::unlink(pack.c_str()) != 0)
                return unexpected(SkillError::io(pack, errno));
        } else if (!S_ISDIR(own.st_mode)) {
            return unexpected(SkillError::io(pack, ENOTDIR));
        } else if (error = remove_tree(pack); error) {
            return unexpected(SkillError::io(pack, error));
        }
    }
    std::error_code error;
    fs::rename(staging, pack, error);
    if (error)
        return unexpected(SkillError::io(pack, error));
    return {};
}

Expected<bool, SkillError> essentials_are_current(const fs::path& skills_dir) {
    TRY(check_pack_name(kEssentialsPackName));
    const fs::path pack = skills_dir / kEssentialsPackName;
    struct stat info {};
    if (::stat(pack.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    std::vector<fs::path> files;
    TRY(collect_files(pack, pack, files));
    if (files.size() != ESSENTIALS_FILES.size())
        return false;
    for (const EssentialsFile& file : ESSENTIALS_FILES) {
        auto bytes = platform::read_regular_file(pack / file.path, file.content.size() + 1,
                                                 platform::OverLimit::fail);
        if (!bytes || *bytes != file.content)
            return false;
    }
    return true;
}

}  // namespace praxle::skills
