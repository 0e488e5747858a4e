#pragma once
// The one walk of a workspace's files, shared by listing and searching. It honours Git's ignore
// rules (.gitignore and .ignore in every folder, the repository's info/exclude and the user's
// global excludes file) and never yields ".git" or ".DS_Store" entries.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace praxle::workspace {

// Where the global excludes file is found; normally read from the process environment.
struct IgnoreEnvironment {
    std::optional<std::string> home;               // HOME
    std::optional<std::string> xdg_config_home;    // XDG_CONFIG_HOME
    std::optional<std::string> git_config_global;  // GIT_CONFIG_GLOBAL
    std::optional<std::string> git_config_system;  // GIT_CONFIG_SYSTEM
    bool git_config_nosystem = false;              // GIT_CONFIG_NOSYSTEM

    static IgnoreEnvironment from_process();
};

enum class EntryKind : std::uint8_t { Dir, File, Symlink, Other };

// One item of a walk. The views and the descriptor stay valid until the next call of next(). A
// walk keeps the folders on its way open (the 64 nearest the start at most), so that their
// entries can be opened by name.
struct WalkItem {
    std::string_view path{};            // absolute; a NUL byte follows it
    std::string_view name{};            // the last component of path (so a NUL follows it too)
    std::size_t depth = 0;              // 0 for the start folder itself
    EntryKind kind = EntryKind::Other;  // the entry's own type; links are not followed
    int error = 0;       // non-zero: the folder at `path` could not be read (an errno value)
    int folder_fd = -1;  // the folder holding the entry, open, for openat with `name`; or -1
};

class WorkspaceWalker {
  public:
    WorkspaceWalker(WorkspaceWalker&&) noexcept;
    WorkspaceWalker& operator=(WorkspaceWalker&&) noexcept;
    ~WorkspaceWalker();

    // Items deeper than `depth` are not yielded and their folders not read (1: the start folder
    // and its direct entries).
    void set_max_depth(std::size_t depth);

    // The next item, depth first, each folder's entries in the order the file system returns
    // them; nullptr once the walk is over.
    const WalkItem* next();

    struct State;

  private:
    friend WorkspaceWalker build_workspace_walker(const std::filesystem::path&,
                                                  const std::filesystem::path&,
                                                  const IgnoreEnvironment&);
    explicit WorkspaceWalker(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// A walker of `start` (the workspace root or a folder below it; both absolute and canonical).
// Inside a Git repository the ignore files from the repository's top folder down apply; outside
// one they apply from the workspace root down, and nothing above the root is read.
WorkspaceWalker build_workspace_walker(const std::filesystem::path& root,
                                       const std::filesystem::path& start,
                                       const IgnoreEnvironment& environment);
WorkspaceWalker build_workspace_walker(const std::filesystem::path& root,
                                       const std::filesystem::path& start);

}  // namespace praxle::workspace
