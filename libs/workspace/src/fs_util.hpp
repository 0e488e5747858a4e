#pragma once
// Small POSIX helpers shared by the workspace sources.

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <string>

namespace praxle::workspace {

struct FileContent {
    std::string bytes;
    struct stat info {};
};

enum class FollowLinks { No, Yes };

// Reads a regular file, at most `limit` + 1 bytes, so that callers can tell a file over the
// limit. Opened non-blocking and checked to be a regular file before anything is read, so a
// FIFO or device never blocks the caller. Errors are errno values (EINVAL: not a regular file).
std::expected<FileContent, int> read_regular_file(const char* path, std::size_t limit,
                                                  FollowLinks follow);

// lstat/stat as an errno-or-stat value.
std::expected<struct stat, int> lstat_path(const char* path);
std::expected<struct stat, int> stat_path(const char* path);

}  // namespace praxle::workspace

#include <filesystem>

namespace praxle::workspace {

// The canonical form of a path (every link followed), or the errno of the failure.
std::expected<std::filesystem::path, int> canonicalize(const std::filesystem::path& path);

}  // namespace praxle::workspace
