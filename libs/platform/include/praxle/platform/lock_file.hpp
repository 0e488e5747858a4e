#pragma once
// The single-instance lock: an exclusive, non-blocking flock on a file of the data folder, held
// through an open descriptor for as long as the LockFile lives (normally the life of the process).
// The descriptor is close-on-exec, so a child process never keeps the lock after we exit.

#include <filesystem>

#include "praxle/base/expected.hpp"

namespace praxle::platform {

struct LockError {
    bool held_elsewhere = false;  // another process holds the lock
    int error_number = 0;         // the system error otherwise
};

class LockFile {
  public:
    // Opens the file for writing (created empty with mode 0600 when missing, never truncated or
    // written) and takes the lock without waiting.
    static Expected<LockFile, LockError> acquire(const std::filesystem::path& path);

    LockFile(LockFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile();

    int fd() const { return fd_; }

  private:
    explicit LockFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace praxle::platform
