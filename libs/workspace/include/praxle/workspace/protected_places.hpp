#pragma once
// The protected entries of a workspace as they stand now, found by one walk: what a sandboxed
// run must not read (hidden) and the Git folders whose settings it must not change. Ignore rules do
// not apply: a secret is usually ignored.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace praxle::workspace {

// More entries to hide than this and the run is not sandboxed: the caller asks the user instead.
inline constexpr std::size_t kMaxSandboxHiddenEntries = 1000;

struct ProtectedPlaces {
    // Absolute paths of the entries protection_reason names for a secret (a folder stands for
    // everything in it), and of every other name (hard link) in the workspace of a protected
    // file, one below a protected folder included.
    std::vector<std::filesystem::path> hidden;
    // Absolute paths of ".git" entries (folders, or the files of linked work trees and
    // submodules); not walked.
    std::vector<std::filesystem::path> git_folders;
    // More than kMaxSandboxHiddenEntries to hide: the walk stopped and `hidden` is incomplete.
    bool over_cap = false;
};

// Walks `root` (absolute) without following links. Folders that cannot be read are passed over.
// Only when some protected file has more than one link is the workspace walked a second time,
// reading the links of its files.
ProtectedPlaces find_protected_places(const std::filesystem::path& root);

// The protected files of a workspace that have other names (hard links), found once, on the
// first question, by a walk as find_protected_places does; then asked from any thread.
class ProtectedLinks {
  public:
    explicit ProtectedLinks(std::filesystem::path root) : root_(std::move(root)) {}

    // Whether the file of `device` and `inode` (one with more than one link) is a protected
    // file of the workspace under another name, one below a protected folder included.
    bool names_protected_file(dev_t device, ino_t inode) const;

  private:
    std::filesystem::path root_;
    mutable std::once_flag found_;
    mutable std::set<std::pair<dev_t, ino_t>> inodes_;
};

}  // namespace praxle::workspace
