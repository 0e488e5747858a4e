#include "praxle/workspace/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "fs_util.hpp"
#include "git_excludes.hpp"
#include "praxle/workspace/ignore.hpp"
#include "walk_folder.hpp"

namespace praxle::workspace {
namespace fs = std::filesystem;
namespace {

// Ignore files larger than this are not pattern lists anyone wrote; they are left unread.
constexpr std::size_t kMaxIgnoreFileBytes = 16 * 1024 * 1024;

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

bool env_true(const char* name) {
    const auto value = env(name);
    if (!value)
        return false;
    const std::string_view v(*value);
    return !(v.empty() || v == "0" || v == "false" || v == "no" || v == "off");
}

std::optional<IgnoreRules> load_rules(const std::string& path, FollowLinks follow) {
    auto content = read_regular_file(path.c_str(), kMaxIgnoreFileBytes, follow);
    if (!content || content->bytes.size() > kMaxIgnoreFileBytes)
        return std::nullopt;
    IgnoreRules rules = IgnoreRules::parse(content->bytes);
    if (rules.empty())
        return std::nullopt;
    return rules;
}

EntryKind kind_of_mode(mode_t mode) {
    if (S_ISDIR(mode))
        return EntryKind::Dir;
    if (S_ISREG(mode))
        return EntryKind::File;
    if (S_ISLNK(mode))
        return EntryKind::Symlink;
    return EntryKind::Other;
}

// Where the relative path of an entry below `dir` starts.
std::size_t relative_offset(std::string_view dir) {
    return dir.ends_with('/') ? dir.size() : dir.size() + 1;
}

}  // namespace

IgnoreEnvironment IgnoreEnvironment::from_process() {
    IgnoreEnvironment environment;
    environment.home = env("HOME");
    environment.xdg_config_home = env("XDG_CONFIG_HOME");
    environment.git_config_global = env("GIT_CONFIG_GLOBAL");
    environment.git_config_system = env("GIT_CONFIG_SYSTEM");
    environment.git_config_nosystem = env_true("GIT_CONFIG_NOSYSTEM");
    return environment;
}

std::shared_ptr<const FolderRules> link_rules(FolderRules rules,
                                              std::shared_ptr<const FolderRules> parent) {
    rules.parent = std::move(parent);
    auto linked = std::make_shared<FolderRules>(std::move(rules));
    const bool own = linked->ignore_file || linked->gitignore;
    if (linked->repository_top || !linked->parent) {
        linked->top = linked.get();
        linked->has_folder_rules = own;
    } else {
        linked->top = linked->parent->top;
        linked->has_folder_rules = own || linked->parent->has_folder_rules;
    }
    return linked;
}

namespace {

void mark_repository_top(FolderRules& rules, const std::string& dot_git) {
    rules.repository_top = true;
    if (auto common = repository_common_dir(dot_git)) {
        rules.exclude = load_rules((*common / "info/exclude").string(), FollowLinks::Yes);
    }
}

}  // namespace

FolderListing read_folder(const std::string& path, int parent_fd,
                          std::shared_ptr<const FolderRules> above, bool keep_open) {
    FolderListing listing;
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const auto slash = path.find_last_of('/');
    const int fd = parent_fd >= 0 && slash != std::string::npos
                       ? ::openat(parent_fd, path.c_str() + slash + 1, kFlags)
                       : ::open(path.c_str(), kFlags);
    if (fd < 0) {
        listing.error = errno;
        return listing;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        listing.error = errno;
        ::close(fd);
        return listing;
    }
    if (keep_open)
        listing.fd = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    FolderRules rules;
    rules.offset = relative_offset(path);
    bool has_gitignore = false;
    bool has_ignore = false;
    bool has_git = false;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        EntryKind kind;
        switch (entry->d_type) {
            case DT_DIR:
                kind = EntryKind::Dir;
                break;
            case DT_REG:
                kind = EntryKind::File;
                break;
            case DT_LNK:
                kind = EntryKind::Symlink;
                break;
            case DT_UNKNOWN: {
                struct stat info {};
                kind = ::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0
                           ? kind_of_mode(info.st_mode)
                           : EntryKind::Other;
                break;
            }
            default:
                kind = EntryKind::Other;
                break;
        }
        if (name == ".git") {
            has_git = true;
        } else if (name == ".gitignore" && kind == EntryKind::File) {
            has_gitignore = true;
        } else if (name == ".ignore" && kind == EntryKind::File) {
            has_ignore = true;
        }
        listing.entries.push_back({static_cast<std::uint32_t>(listing.names.size()),
                                   static_cast<std::uint32_t>(name.size()), kind});
        listing.names.append(name);
    }
    ::closedir(dir);

    const std::string prefix = path.ends_with('/') ? path : path + "/";
    if (has_gitignore)
        rules.gitignore = load_rules(prefix + ".gitignore", FollowLinks::No);
    if (has_ignore)
        rules.ignore_file = load_rules(prefix + ".ignore", FollowLinks::No);
    if (has_git)
        mark_repository_top(rules, prefix + ".git");
    listing.rules = link_rules(std::move(rules), std::move(above));
    return listing;
}

bool ignored_by(const FolderRules& rules, const IgnoreRules* global, std::string_view path,
                bool is_dir) {
    const FolderRules& top = *rules.top;
    if (!rules.has_folder_rules && !top.exclude && !global)
        return false;
    if (rules.has_folder_rules) {
        // The nearest folder whose file of the given kind has a matching pattern decides.
        auto nearest = [&](std::optional<IgnoreRules> FolderRules::*file) {
            for (const FolderRules* level = &rules;; level = level->parent.get()) {
                if (level->*file) {
                    const IgnoreMatch m = (level->*file)->match(path.substr(level->offset), is_dir);
                    if (m != IgnoreMatch::None)
                        return m;
                }
                if (level == &top)
                    return IgnoreMatch::None;
            }
        };
        for (auto file : {&FolderRules::ignore_file, &FolderRules::gitignore}) {
            if (const IgnoreMatch m = nearest(file); m != IgnoreMatch::None)
                return m == IgnoreMatch::Ignore;
        }
    }
    const std::string_view relative = path.substr(top.offset);
    if (top.exclude) {
        const IgnoreMatch m = top.exclude->match(relative, is_dir);
        if (m != IgnoreMatch::None)
            return m == IgnoreMatch::Ignore;
    }
    if (global)
        return global->match(relative, is_dir) == IgnoreMatch::Ignore;
    return false;
}

// Folders deeper than this are read but not kept open for their entries, which bounds the
// descriptors a walk holds.
constexpr std::size_t kMaxOpenFolders = 64;

struct Frame {
    std::string path;
    std::size_t depth = 0;
    FolderListing listing;  // its fd is kept open while the entries are yielded (may be closed)
    std::size_t next = 0;
};

struct WorkspaceWalker::State {
    std::size_t max_depth = static_cast<std::size_t>(-1);
    std::shared_ptr<const FolderRules> above;  // the rules of the folders above the start
    std::shared_ptr<const IgnoreRules> global;
    std::vector<Frame> frames;  // open folders

    std::string start;
    bool started = false;
    struct PendingFolder {
        std::string path;
        std::size_t depth = 0;
        int parent_fd = -1;  // the open folder that holds it, or -1
    };
    std::optional<PendingFolder> pending_dir;  // folder to open next
    std::string current_path;
    WalkItem item;

    // Reads one folder and pushes its frame. Returns 0 or the errno of the failure.
    int open_folder(const std::string& path, std::size_t depth, int parent_fd) {
        FolderListing listing =
            read_folder(path, parent_fd, frames.empty() ? above : frames.back().listing.rules,
                        frames.size() < kMaxOpenFolders);
        if (listing.error != 0)
            return listing.error;
        frames.push_back(Frame{.path = path, .depth = depth, .listing = std::move(listing)});
        return 0;
    }

    const WalkItem* next() {
        if (!started) {
            started = true;
            current_path = start;
            const auto slash = current_path.find_last_of('/');
            const std::size_t name_start =
                slash == std::string::npos || current_path.size() == 1 ? 0 : slash + 1;
            item = WalkItem{.path = current_path,
                            .name = std::string_view(current_path).substr(name_start),
                            .kind = EntryKind::Dir};
            if (max_depth > 0)
                pending_dir = PendingFolder{start, 0, -1};
            return &item;
        }
        if (pending_dir) {
            auto [path, depth, parent_fd] = std::move(*pending_dir);
            pending_dir.reset();
            if (const int error = open_folder(path, depth, parent_fd); error != 0) {
                current_path = std::move(path);
                item = WalkItem{
                    .path = current_path, .depth = depth, .kind = EntryKind::Dir, .error = error};
                return &item;
            }
        }
        while (!frames.empty()) {
            Frame& frame = frames.back();
            if (frame.next == frame.listing.entries.size()) {
                frames.pop_back();
                continue;
            }
            const FolderEntry& entry = frame.listing.entries[frame.next++];
            const std::string_view name = frame.listing.name(entry);
            if (never_walked(name))
                continue;
            current_path.assign(frame.path);
            if (!current_path.ends_with('/'))
                current_path.push_back('/');
            current_path.append(name);
            const bool is_dir = entry.kind == EntryKind::Dir;
            if (ignored_by(*frame.listing.rules, global.get(), current_path, is_dir))
                continue;
            const std::size_t depth = frame.depth + 1;
            const int folder_fd = frame.listing.fd.get();
            item = WalkItem{
                .path = current_path,
                .name = std::string_view(current_path).substr(current_path.size() - name.size()),
                .depth = depth,
                .kind = entry.kind,
                .folder_fd = folder_fd};
            if (is_dir && depth < max_depth)
                pending_dir = PendingFolder{current_path, depth, folder_fd};
            return &item;
        }
        return nullptr;
    }
};

WorkspaceWalker::WorkspaceWalker(std::unique_ptr<State> state) : state_(std::move(state)) {}
WorkspaceWalker::WorkspaceWalker(WorkspaceWalker&&) noexcept = default;
WorkspaceWalker& WorkspaceWalker::operator=(WorkspaceWalker&&) noexcept = default;
WorkspaceWalker::~WorkspaceWalker() = default;

void WorkspaceWalker::set_max_depth(std::size_t depth) {
    state_->max_depth = depth;
    if (depth == 0)
        state_->pending_dir.reset();
}

const WalkItem* WorkspaceWalker::next() {
    return state_->next();
}

WalkStart walk_start(const fs::path& root, const fs::path& start,
                     const IgnoreEnvironment& environment) {
    WalkStart walk;
    // The top of the rules: the nearest folder holding ".git" at or above the root, else the
    // root itself.
    fs::path top = root;
    std::optional<fs::path> common_dir;
    for (fs::path folder = root;; folder = folder.parent_path()) {
        if (stat_path((folder / ".git").c_str())) {
            top = folder;
            common_dir = repository_common_dir(folder / ".git");
            break;
        }
        if (folder == folder.parent_path() || folder.empty())
            break;
    }

    // The folders from the top down to the start folder's parent carry rules the walk itself
    // does not read; the start folder's own rules are read when it is opened.
    std::vector<fs::path> chain;
    for (fs::path folder = start; folder != top;) {
        fs::path parent = folder.parent_path();
        if (parent == folder)
            break;
        chain.push_back(parent);
        folder = std::move(parent);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        FolderRules rules;
        rules.offset = relative_offset(it->native());
        rules.gitignore = load_rules((*it / ".gitignore").native(), FollowLinks::No);
        rules.ignore_file = load_rules((*it / ".ignore").native(), FollowLinks::No);
        if (lstat_path((*it / ".git").c_str()))
            mark_repository_top(rules, (*it / ".git").native());
        walk.above = link_rules(std::move(rules), std::move(walk.above));
    }

    if (auto file = global_excludes_file(environment, common_dir)) {
        if (auto rules = load_rules(file->native(), FollowLinks::Yes))
            walk.global = std::make_shared<const IgnoreRules>(std::move(*rules));
    }
    return walk;
}

WorkspaceWalker build_workspace_walker(const fs::path& root, const fs::path& start,
                                       const IgnoreEnvironment& environment) {
    auto state = std::make_unique<WorkspaceWalker::State>();
    state->start = start.native();
    WalkStart walk = walk_start(root, start, environment);
    state->above = std::move(walk.above);
    state->global = std::move(walk.global);
    return WorkspaceWalker(std::move(state));
}

WorkspaceWalker build_workspace_walker(const fs::path& root, const fs::path& start) {
    return build_workspace_walker(root, start, IgnoreEnvironment::from_process());
}

}  // namespace praxle::workspace
