#include "fs_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace praxle::workspace {

void UniqueFd::reset() {
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
}

std::expected<std::size_t, int> read_into(int fd, char* buffer, std::size_t capacity) {
    std::size_t filled = 0;
    while (filled < capacity) {
        const ssize_t got = ::read(fd, buffer + filled, capacity - filled);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(errno);
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

std::expected<std::string, int> read_up_to(int fd, std::size_t limit, std::uint64_t size_hint) {
    const std::size_t wanted = limit + 1;
    std::string bytes;
    std::size_t filled = 0;
    // The reported size plus one byte, to see the end (or growth) without a second pass.
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, size_hint + 1));
    for (;;) {
        bytes.resize(filled + chunk);
        auto got = read_into(fd, bytes.data() + filled, chunk);
        if (!got)
            return std::unexpected(got.error());
        filled += *got;
        if (*got < chunk || filled >= wanted)
            break;
        chunk = std::min(wanted - filled, std::max<std::size_t>(filled, 4096));
    }
    bytes.resize(filled);
    return bytes;
}

std::expected<FileContent, int> read_regular_file(const char* path, std::size_t limit,
                                                  FollowLinks follow) {
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (follow == FollowLinks::No)
        flags |= O_NOFOLLOW;
    const UniqueFd fd(::open(path, flags));
    if (!fd)
        return std::unexpected(errno == ELOOP ? EINVAL : errno);
    FileContent content;
    if (::fstat(fd.get(), &content.info) != 0)
        return std::unexpected(errno);
    if (!S_ISREG(content.info.st_mode))
        return std::unexpected(EINVAL);
    auto bytes = read_up_to(fd.get(), limit, static_cast<std::uint64_t>(content.info.st_size));
    if (!bytes)
        return std::unexpected(bytes.error());
    content.bytes = std::move(*bytes);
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

std::expected<std::filesystem::path, int> canonicalize(const std::filesystem::path& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved)
        return std::unexpected(errno);
    return std::filesystem::path(resolved.get());
}

}  // namespace praxle::workspace
