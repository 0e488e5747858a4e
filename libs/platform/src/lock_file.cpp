#include "praxle/platform/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace praxle::platform {

Expected<LockFile, LockError> LockFile::acquire(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return unexpected(LockError{.held_elsewhere = false, .error_number = errno});
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        int error = errno;
        ::close(fd);
        return unexpected(LockError{.held_elsewhere = error == EWOULDBLOCK, .error_number = error});
    }
    return LockFile(fd);
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

LockFile::~LockFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

}  // namespace praxle::platform
