#pragma once
// The protected entries of a workspace as they stand now, found by one walk: what a sandboxed
// run must not read (hidden) and the Git folders whose settings it must not change. Ignore rules do
// not apply: a secret is usually ignored.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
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

// The protected places of one workspace, kept between questions: found by one walk that watches
// every folder it reads (inotify), then brought up to date from the folders the kernel says
// changed. The notices of a change are queued before the call that made it returns, so each
// answer takes in every change made before it was asked. When watching cannot be exact (the
// kernel's queue overflowed, no more watches, a network or FUSE file system, the root replaced)
// the answer comes from a full walk instead, never from what was kept.
class ProtectedPlacesWatch {
  public:
    struct Limits {
        // Folders watched at most; a larger workspace is walked on every question.
        std::size_t max_watches = 65536;
    };

    explicit ProtectedPlacesWatch(std::filesystem::path root, Limits limits);
    explicit ProtectedPlacesWatch(std::filesystem::path root)
        : ProtectedPlacesWatch(std::move(root), Limits{}) {}
    ~ProtectedPlacesWatch();
    ProtectedPlacesWatch(const ProtectedPlacesWatch&) = delete;
    ProtectedPlacesWatch& operator=(const ProtectedPlacesWatch&) = delete;

    // What find_protected_places(root) finds now (`hidden` in another order). Safe from any
    // thread.
    ProtectedPlaces current();
    // Whether the last answer came from the kept folders rather than a full walk.
    bool watching() const;

  private:
    struct State;
    mutable std::mutex mutex_;
    std::unique_ptr<State> state_;
};

// current() of the ProtectedPlacesWatch of `root` (absolute), kept for the process for the few
// workspaces asked about last.
ProtectedPlaces kept_protected_places(const std::filesystem::path& root);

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
