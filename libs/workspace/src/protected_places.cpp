#include "praxle/workspace/protected_places.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "praxle/workspace/protection.hpp"

namespace praxle::workspace {
namespace {

// The entries of a protected folder read for their links; past this many the rest are not.
constexpr std::size_t kMaxProtectedFolderEntries = 100000;

using Inode = std::pair<dev_t, ino_t>;

enum class Step { Next, Descend, Stop };

bool is_folder(int dir_fd, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN)
        return entry.d_type == DT_DIR;
    struct stat st {};
    return ::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The inode of a regular file with more than one link; none for anything else.
std::optional<Inode> linked_file(int dir_fd, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN && entry.d_type != DT_REG)
        return std::nullopt;
    struct stat st {};
    if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_nlink < 2)
        return std::nullopt;
    return Inode{st.st_dev, st.st_ino};
}

// Walks the folders below `prefix` (ending in '/') named by `pending`, without following links:
// `visit(dir_fd, entry, path below the prefix)` says whether to go into an entry, go on, or stop.
// One descriptor is open at a time, so depth costs no descriptors; folders that cannot be read
// are passed over.
template <class Visit>
void walk(const std::string& prefix, std::vector<std::string> pending, Visit visit) {
    while (!pending.empty()) {
        std::string relative = std::move(pending.back());
        pending.pop_back();
        std::string folder = relative.empty() ? prefix : prefix + relative;
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            continue;
        }
        bool stop = false;
        while (const dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            std::string path =
                relative.empty() ? std::string(name) : relative + "/" + std::string(name);
            const Step step = visit(::dirfd(dir), *entry, path);
            if (step == Step::Stop) {
                stop = true;
                break;
            }
            if (step == Step::Descend)
                pending.push_back(std::move(path));
        }
        ::closedir(dir);
        if (stop)
            return;
    }
}

}  // namespace

namespace {

std::string folder_prefix(const std::filesystem::path& root) {
    std::string prefix = root.string();
    while (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    return prefix + '/';
}

// The inodes of the protected files below `prefix` that have more than one link, those below
// the protected folders included; `protected_entry(path)` is called for each protected entry
// (not for .git) and returns false to stop the walk.
template <class OnProtected>
std::set<Inode> linked_protected_files(const std::string& prefix, std::vector<std::string>* git,
                                       OnProtected protected_entry) {
    std::set<Inode> linked;
    std::vector<std::string> protected_folders;
    bool stopped = false;
    walk(prefix, {""}, [&](int dir_fd, const dirent& entry, std::string& path) {
        const std::optional<std::string_view> reason = protection_reason(path);
        if (reason == kReasonGit) {
            if (git)
                git->push_back(prefix + path);
            return Step::Next;
        }
        if (!reason)
            return is_folder(dir_fd, entry) ? Step::Descend : Step::Next;
        if (const auto inode = linked_file(dir_fd, entry))
            linked.insert(*inode);
        else if (is_folder(dir_fd, entry))
            protected_folders.push_back(path);
        if (protected_entry(std::move(path)))
            return Step::Next;
        stopped = true;
        return Step::Stop;
    });
    if (stopped)
        return linked;
    std::size_t read = 0;
    walk(prefix, protected_folders, [&](int dir_fd, const dirent& entry, const std::string&) {
        if (++read > kMaxProtectedFolderEntries)
            return Step::Stop;
        if (const auto inode = linked_file(dir_fd, entry)) {
            linked.insert(*inode);
            return Step::Next;
        }
        return is_folder(dir_fd, entry) ? Step::Descend : Step::Next;
    });
    return linked;
}

}  // namespace

ProtectedPlaces find_protected_places(const std::filesystem::path& root) {
    ProtectedPlaces places;
    const std::string prefix = folder_prefix(root);
    auto hide = [&](std::string path) {
        if (places.hidden.size() == kMaxSandboxHiddenEntries) {
            places.over_cap = true;
            return false;
        }
        places.hidden.push_back(prefix + path);
        return true;
    };

    // The protected entries, and the inodes of the protected files that have other names.
    std::vector<std::string> git;
    const std::set<Inode> linked = linked_protected_files(prefix, &git, hide);
    for (std::string& folder : git)
        places.git_folders.emplace_back(std::move(folder));
    if (places.over_cap || linked.empty())
        return places;

    // A hard link is the file it names: every other name of a protected file is hidden too.
    walk(prefix, {""}, [&](int dir_fd, const dirent& entry, std::string& path) {
        if (protection_reason(path))
            return Step::Next;
        if (const auto inode = linked_file(dir_fd, entry)) {
            if (linked.contains(*inode) && !hide(std::move(path)))
                return Step::Stop;
            return Step::Next;
        }
        return is_folder(dir_fd, entry) ? Step::Descend : Step::Next;
    });
    return places;
}

bool ProtectedLinks::names_protected_file(dev_t device, ino_t inode) const {
    std::call_once(found_, [this] {
        inodes_ = linked_protected_files(folder_prefix(root_), nullptr,
                                         [](std::string&&) { return true; });
    });
    return inodes_.contains(Inode{device, inode});
}

}  // namespace praxle::workspace

namespace praxle::workspace {
namespace {

// What a watched folder's change notices are: names made, removed or moved in or out, an
// entry's attributes (a folder that could not be read may become readable), and the folder
// itself going.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Rounds of reading notices and folders again before an answer, while changes keep coming;
// past them the answer is a full walk.
constexpr int kMaxRounds = 64;

// The workspaces whose watches kept_protected_places keeps.
constexpr std::size_t kKeptWorkspaces = 8;

// File systems whose changes may be made where this kernel does not see them (another
// computer, a FUSE server): inotify does not report those.
constexpr std::array<long, 12> kUnwatchableFileSystems = {
    NFS_SUPER_MAGIC,       SMB_SUPER_MAGIC,        static_cast<long>(0xFF534D42) /* cifs */,
    0xFE534D42 /* smb2 */, 0x65735546 /* fuse */,  V9FS_MAGIC,
    CEPH_SUPER_MAGIC,      AFS_SUPER_MAGIC,        CODA_SUPER_MAGIC,
    NCP_SUPER_MAGIC,       0x7461636f /* ocfs2 */, 0x01161970 /* gfs2 */};

enum class Kind : unsigned char { Folder, File, Other };
// What protection_reason says of an entry of a folder that is not itself protected.
enum class Class : unsigned char { Plain, Protected, Git };

struct Entry {
    std::string name;
    Kind kind = Kind::Other;
    Class cls = Class::Plain;
};

struct Folder {
    int watch = -1;
    dev_t device = 0;
    ino_t inode = 0;
    // Inside a protected folder: read only for the links of its files.
    bool inside_protected = false;
    std::vector<Entry> entries;
};

std::string child_of(const std::string& folder, std::string_view name) {
    return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Folders to read again, the shallowest first: a parent read again settles its children.
struct Pending {
    std::set<std::pair<std::size_t, std::string>> folders;
    void add(const std::string& path) {
        folders.emplace(static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) +
                            (path.empty() ? 0 : 1),
                        path);
    }
};

}  // namespace

struct ProtectedPlacesWatch::State {
    std::filesystem::path root;
    std::string prefix;
    Limits limits;
    int notices = -1;
    bool built = false;
    // Watching cannot be exact here: every answer is a full walk.
    bool given_up = false;
    // The kept folders cannot be trusted (queue overflow, root gone): build them again.
    bool stale = false;
    bool changed = true;
    bool watching = false;
    std::map<std::string, Folder> folders;
    std::unordered_map<int, std::vector<std::string>> paths_of_watch;
    std::map<dev_t, bool> watchable_devices;
    Pending pending;
    ProtectedPlaces places;

    ~State() { reset(); }

    void reset() {
        if (notices >= 0)
            ::close(notices);
        notices = -1;
        built = false;
        stale = false;
        changed = true;
        folders.clear();
        paths_of_watch.clear();
        pending = {};
    }

    // Ends watching for good (the caller lets go of the watches).
    void give_up() { given_up = true; }

    bool watchable(int fd, dev_t device) {
        auto known = watchable_devices.find(device);
        if (known != watchable_devices.end())
            return known->second;
        struct statfs fs {};
        const bool ok = ::fstatfs(fd, &fs) == 0 &&
                        std::find(kUnwatchableFileSystems.begin(), kUnwatchableFileSystems.end(),
                                  static_cast<long>(fs.f_type)) == kUnwatchableFileSystems.end();
        watchable_devices.emplace(device, ok);
        return ok;
    }

    void forget_watch(int watch, const std::string& path) {
        auto found = paths_of_watch.find(watch);
        if (found == paths_of_watch.end())
            return;
        std::erase(found->second, path);
        if (found->second.empty()) {
            ::inotify_rm_watch(notices, watch);
            paths_of_watch.erase(found);
        }
    }

    void remember_watch(int watch, const std::string& path) {
        std::vector<std::string>& paths = paths_of_watch[watch];
        if (std::find(paths.begin(), paths.end(), path) == paths.end())
            paths.push_back(path);
    }

    // Reads one folder, watched before its entries are read so that no change between goes
    // unseen. None when it cannot be read (as the walk, it is passed over) or when watching
    // failed (then given_up is set).
    std::optional<Folder> read(const std::string& path, bool inside_protected) {
        const std::string full = path.empty() ? prefix : prefix + path;
        const int fd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors or memory, the walk would still read it.
            if (errno != EACCES && errno != ENOENT && errno != ENOTDIR && errno != ELOOP)
                give_up();
            return std::nullopt;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (!watchable(fd, st.st_dev)) {
            ::close(fd);
            give_up();
            return std::nullopt;
        }
        // The folder opened, not whatever its path names by now.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const int watch = ::inotify_add_watch(notices, self.c_str(), kWatchMask);
        const bool known = watch >= 0 && paths_of_watch.contains(watch);
        if (watch < 0 || (!known && paths_of_watch.size() >= limits.max_watches)) {
            if (watch >= 0)
                ::inotify_rm_watch(notices, watch);
            ::close(fd);
            give_up();
            return std::nullopt;
        }
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            if (!known)
                ::inotify_rm_watch(notices, watch);
            return std::nullopt;
        }
        Folder folder;
        folder.watch = watch;
        folder.device = st.st_dev;
        folder.inode = st.st_ino;
        folder.inside_protected = inside_protected;
        while (const dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            Entry kept{std::string(name)};
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat entry_st {};
                if (::fstatat(::dirfd(dir), entry->d_name, &entry_st, AT_SYMLINK_NOFOLLOW) == 0)
                    type = S_ISDIR(entry_st.st_mode)   ? DT_DIR
                           : S_ISREG(entry_st.st_mode) ? DT_REG
                                                       : DT_LNK;
            }
            kept.kind = type == DT_DIR ? Kind::Folder : type == DT_REG ? Kind::File : Kind::Other;
            if (!inside_protected) {
                const std::optional<std::string_view> reason =
                    protection_reason(child_of(path, name));
                kept.cls = !reason                ? Class::Plain
                           : reason == kReasonGit ? Class::Git
                                                  : Class::Protected;
            }
            folder.entries.push_back(std::move(kept));
        }
        ::closedir(dir);
        return folder;
    }

    // The folders below `folder` that are read and watched, each with whether it lies inside
    // a protected folder.
    static std::vector<std::pair<std::string, bool>> subfolders(const std::string& path,
                                                                const Folder& folder) {
        std::vector<std::pair<std::string, bool>> found;
        for (const Entry& entry : folder.entries) {
            if (entry.kind != Kind::Folder || entry.cls == Class::Git)
                continue;
            found.emplace_back(child_of(path, entry.name),
                               folder.inside_protected || entry.cls == Class::Protected);
        }
        return found;
    }

    // Reads and watches `path` and everything below it that the walk reads.
    void add_tree(const std::string& path, bool inside_protected) {
        std::vector<std::pair<std::string, bool>> stack{{path, inside_protected}};
        while (!stack.empty() && !given_up) {
            auto [next, inside] = std::move(stack.back());
            stack.pop_back();
            std::optional<Folder> folder = read(next, inside);
            if (!folder)
                continue;
            for (auto& sub : subfolders(next, *folder))
                stack.push_back(std::move(sub));
            remember_watch(folder->watch, next);
            folders[next] = std::move(*folder);
        }
    }

    // Forgets `path` and everything kept below it.
    void drop_tree(const std::string& path) {
        auto drop = [&](std::map<std::string, Folder>::iterator from,
                        std::map<std::string, Folder>::iterator to) {
            for (auto at = from; at != to; ++at)
                forget_watch(at->second.watch, at->first);
            folders.erase(from, to);
        };
        if (path.empty()) {
            drop(folders.begin(), folders.end());
            return;
        }
        // "a/" up to "a0": the paths below "a" ('0' follows '/').
        drop(folders.lower_bound(path + "/"), folders.lower_bound(path + "0"));
        if (auto self = folders.find(path); self != folders.end())
            drop(self, std::next(self));
    }

    bool same_folder(const std::string& path, const Folder& kept) const {
        struct stat st {};
        const std::string full = prefix + path;
        return ::fstatat(AT_FDCWD, full.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode) && st.st_dev == kept.device && st.st_ino == kept.inode;
    }

    // Reads a changed folder again: its entries, and its folders gone, replaced or new.
    void reread(const std::string& path) {
        auto kept = folders.find(path);
        if (kept == folders.end())
            return;  // gone with a parent read before
        const bool inside = kept->second.inside_protected;
        std::optional<Folder> fresh = read(path, inside);
        if (given_up)
            return;
        if (!fresh || fresh->device != kept->second.device || fresh->inode != kept->second.inode) {
            if (path.empty()) {
                stale = true;
                return;
            }
            drop_tree(path);
            if (fresh)
                add_tree(path, inside);
            else
                pending.add(parent_of(path));
            return;
        }
        const std::vector<std::pair<std::string, bool>> before = subfolders(path, kept->second);
        const std::vector<std::pair<std::string, bool>> after = subfolders(path, *fresh);
        for (const auto& old : before) {
            if (std::find(after.begin(), after.end(), old) == after.end())
                drop_tree(old.first);
        }
        if (kept->second.watch != fresh->watch)
            forget_watch(kept->second.watch, path);
        remember_watch(fresh->watch, path);
        kept->second = std::move(*fresh);
        for (const auto& [sub, sub_inside] : after) {
            auto known = folders.find(sub);
            if (known != folders.end() && same_folder(sub, known->second))
                continue;
            if (known != folders.end())
                drop_tree(sub);
            add_tree(sub, sub_inside);
            if (given_up)
                return;
        }
    }

    // Takes the queued notices: the folders they name are pending. False when none were
    // queued.
    bool take_notices() {
        alignas(inotify_event) char buffer[16384];
        bool any = false;
        for (;;) {
            const ssize_t got = ::read(notices, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && errno == EAGAIN)
                return any;
            if (got <= 0) {
                stale = true;
                return true;
            }
            any = true;
            for (ssize_t at = 0; at < got;) {
                inotify_event event{};
                std::memcpy(&event, buffer + at, sizeof event);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
                if (event.mask & IN_Q_OVERFLOW) {
                    stale = true;
                    continue;
                }
                auto found = paths_of_watch.find(event.wd);
                if (found == paths_of_watch.end())
                    continue;  // a watch given up, whose folder was read again since
                const std::vector<std::string> paths = found->second;
                if (event.mask & IN_IGNORED)
                    paths_of_watch.erase(found);
                for (const std::string& path : paths) {
                    if (path.empty() &&
                        (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT))) {
                        stale = true;
                        continue;
                    }
                    if (event.mask & IN_IGNORED) {
                        if (auto folder = folders.find(path); folder != folders.end())
                            folder->second.watch = -1;
                    }
                    pending.add(path);
                    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT))
                        pending.add(parent_of(path));
                }
            }
        }
    }

    void build() {
        reset();
        notices = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (notices < 0) {
            give_up();
            return;
        }
        built = true;
        add_tree("", false);
        if (!given_up && !folders.contains(""))
            stale = true;  // the root could not be read: ask again next time
    }

    bool root_unchanged() const {
        auto kept = folders.find("");
        return kept != folders.end() && same_folder("", kept->second);
    }

    // Brings the kept folders up to date; false when they cannot give the answer.
    bool refresh() {
        for (int round = 0; round < kMaxRounds; ++round) {
            if (given_up)
                return false;
            if (!built || stale || !root_unchanged()) {
                build();
                if (given_up || stale)
                    return false;
                continue;  // what changed while it was read
            }
            const bool any = take_notices();
            if (stale)
                continue;
            if (!any)
                return true;
            changed = true;
            while (!pending.folders.empty() && !given_up && !stale) {
                auto first = pending.folders.begin();
                const std::string path = first->second;
                pending.folders.erase(first);
                reread(path);
            }
        }
        stale = true;
        return false;
    }

    // The protected places from the kept folders; false when they cannot be told exactly.
    bool gather() {
        places = {};
        std::vector<std::string> protected_files;
        std::size_t inside_entries = 0;
        auto hide = [&](const std::string& path) {
            if (places.hidden.size() == kMaxSandboxHiddenEntries) {
                places.over_cap = true;
                return false;
            }
            places.hidden.emplace_back(prefix + path);
            return true;
        };
        for (const auto& [path, folder] : folders) {
            if (folder.inside_protected) {
                inside_entries += folder.entries.size();
                continue;
            }
            for (const Entry& entry : folder.entries) {
                if (entry.cls == Class::Git) {
                    places.git_folders.emplace_back(prefix + child_of(path, entry.name));
                } else if (entry.cls == Class::Protected) {
                    if (!hide(child_of(path, entry.name)))
                        return true;
                    if (entry.kind == Kind::File)
                        protected_files.push_back(child_of(path, entry.name));
                }
            }
        }
        // The walk reads this many entries of protected folders at most: past it, its answer
        // depends on the order it reads them in.
        if (inside_entries > kMaxProtectedFolderEntries)
            return false;
        std::set<Inode> linked;
        auto linked_at = [&](const std::string& path) -> std::optional<Inode> {
            struct stat st {};
            const std::string full = prefix + path;
            if (::fstatat(AT_FDCWD, full.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode) || st.st_nlink < 2)
                return std::nullopt;
            return Inode{st.st_dev, st.st_ino};
        };
        for (const std::string& path : protected_files) {
            if (auto inode = linked_at(path))
                linked.insert(*inode);
        }
        for (const auto& [path, folder] : folders) {
            if (!folder.inside_protected)
                continue;
            for (const Entry& entry : folder.entries) {
                if (entry.kind != Kind::File)
                    continue;
                if (auto inode = linked_at(child_of(path, entry.name)))
                    linked.insert(*inode);
            }
        }
        if (linked.empty())
            return true;
        for (const auto& [path, folder] : folders) {
            if (folder.inside_protected)
                continue;
            for (const Entry& entry : folder.entries) {
                if (entry.cls != Class::Plain || entry.kind != Kind::File)
                    continue;
                const std::string name = child_of(path, entry.name);
                if (auto inode = linked_at(name); inode && linked.contains(*inode) && !hide(name))
                    return true;
            }
        }
        return true;
    }
};

ProtectedPlacesWatch::ProtectedPlacesWatch(std::filesystem::path root, Limits limits)
    : state_(std::make_unique<State>()) {
    state_->prefix = folder_prefix(root);
    state_->root = std::move(root);
    state_->limits = limits;
}

ProtectedPlacesWatch::~ProtectedPlacesWatch() = default;

ProtectedPlaces ProtectedPlacesWatch::current() {
    std::lock_guard lock(mutex_);
    State& state = *state_;
    state.watching = false;
    if (state.refresh() && state.changed && !state.gather())
        state.give_up();
    if (state.given_up)
        state.reset();
    if (state.given_up || state.stale || !state.built)
        return find_protected_places(state.root);
    state.changed = false;
    state.watching = true;
    return state.places;
}

bool ProtectedPlacesWatch::watching() const {
    std::lock_guard lock(mutex_);
    return state_->watching;
}

ProtectedPlaces kept_protected_places(const std::filesystem::path& root) {
    static std::mutex mutex;
    static std::list<std::pair<std::filesystem::path, std::shared_ptr<ProtectedPlacesWatch>>> kept;
    std::shared_ptr<ProtectedPlacesWatch> watch;
    {
        std::lock_guard lock(mutex);
        auto found = std::find_if(kept.begin(), kept.end(),
                                  [&](const auto& item) { return item.first == root; });
        if (found != kept.end()) {
            kept.splice(kept.begin(), kept, found);
        } else {
            kept.emplace_front(root, std::make_shared<ProtectedPlacesWatch>(root));
            if (kept.size() > kKeptWorkspaces)
                kept.pop_back();
        }
        watch = kept.front().second;
    }
    return watch->current();
}

}  // namespace praxle::workspace
