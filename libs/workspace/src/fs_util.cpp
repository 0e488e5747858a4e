#include "fs_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace praxle::workspace {
namespace {

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

std::expected<FileContent, int> read_regular_file(const char* path, std::size_t limit,
                                                  FollowLinks follow) {
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (follow == FollowLinks::No)
        flags |= O_NOFOLLOW;
    const Fd fd(::open(path, flags));
    if (fd.get() < 0)
        return std::unexpected(errno == ELOOP ? EINVAL : errno);
    FileContent content;
    if (::fstat(fd.get(), &content.info) != 0)
        return std::unexpected(errno);
    if (!S_ISREG(content.info.st_mode))
        return std::unexpected(EINVAL);

    const std::size_t wanted = limit + 1;
    const auto reported = static_cast<std::size_t>(content.info.st_size);
    content.bytes.resize(std::min(wanted, reported > 0 ? reported + 1 : std::size_t{4096}));
    std::size_t filled = 0;
    for (;;) {
        if (filled == content.bytes.size()) {
            if (filled >= wanted)
                break;
            content.bytes.resize(std::min(wanted, filled * 2));
        }
        const ssize_t got =
            ::read(fd.get(), content.bytes.data() + filled, content.bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(errno);
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    content.bytes.resize(filled);
    return content;
}

std::expected<struct stat, int> lstat_path(const char* path) {
    struct stat info {};
    if (::lstat(path, &info) != 0)
        return std::unexpected(errno);
    return info;
}

std::expected<struct stat, int> stat_path(const char* path) {
    struct stat info {};
    if (::stat(path, &info) != 0)
        return std::unexpected(errno);
    return info;
}

}  // namespace praxle::workspace

#include <cstdlib>
#include <memory>

namespace praxle::workspace {

std::expected<std::filesystem::path, int> canonicalize(const std::filesystem::path& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved)
        return std::unexpected(errno);
    return std::filesystem::path(resolved.get());
}

}  // namespace praxle::workspace
