#include "praxle/platform/regular_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace praxle::platform {

std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             std::size_t max_bytes, OverLimit over_limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        std::size_t size = static_cast<std::size_t>(n);
        if (size > max_bytes - bytes.size()) {
            if (over_limit == OverLimit::cut) {
                bytes.append(buffer, max_bytes - bytes.size());
                break;
            }
            ::close(fd);
            return std::nullopt;
        }
        bytes.append(buffer, size);
    }
    ::close(fd);
    return bytes;
}

bool write_new_file(const std::filesystem::path& path, std::string_view text, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = true;
    while (ok && !text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            text.remove_prefix(static_cast<std::size_t>(n));
    }
    return ::close(fd) == 0 && ok;
}

}  // namespace praxle::platform
