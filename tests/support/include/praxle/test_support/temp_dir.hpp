#pragma once
// A fresh folder per test or benchmark, and the small file helpers that go with it.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace praxle::test_support {

// A new folder under the system's temporary folder, named "<prefix>-XXXXXX" and given in its
// canonical form, as workspace roots are. It goes with everything in it on destruction, folders
// a test made read-only included. A run that cannot make it stops at once: nothing after would
// mean anything.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix = "praxle-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Replaces the file's content with `content`, making the folders above it first.
void write_file(const std::filesystem::path& path, std::string_view content);

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The permission bits (with set-id and sticky) of the entry itself, not of what a symbolic link
// points to; 0 when there is no entry.
mode_t mode_of(const std::filesystem::path& path);

}  // namespace praxle::test_support
