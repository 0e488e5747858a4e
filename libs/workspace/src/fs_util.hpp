#pragma once
// Small POSIX helpers shared by the workspace sources. Errors are errno values.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace praxle::workspace {

// An owned file descriptor, closed with the object.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();

  private:
    int fd_ = -1;
};

// Reads from `fd` until `capacity` bytes are in `buffer` or the file ends; returns the count.
std::expected<std::size_t, int> read_into(int fd, char* buffer, std::size_t capacity);

// Reads from `fd` until the end, but at most `limit` + 1 bytes, so that callers can tell a file
// over the limit. `size_hint` (the size fstat reported) sizes the first read.
std::expected<std::string, int> read_up_to(int fd, std::size_t limit, std::uint64_t size_hint);

struct FileContent {
    std::string bytes;
    struct stat info {};
};

enum class FollowLinks { No, Yes };

// Reads a regular file, at most `limit` + 1 bytes. Opened non-blocking and checked to be a
// regular file before anything is read, so a FIFO or device never blocks the caller. EINVAL:
// not a regular file (or, without following links, a link).
std::expected<FileContent, int> read_regular_file(const char* path, std::size_t limit,
                                                  FollowLinks follow);

std::expected<struct stat, int> lstat_path(const char* path);
std::expected<struct stat, int> stat_path(const char* path);

// The canonical form of a path (every link followed).
std::expected<std::filesystem::path, int> canonicalize(const std::filesystem::path& path);

}  // namespace praxle::workspace
