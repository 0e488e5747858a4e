// Results of git runs that depend only on a repository's configuration, kept until one of the
// files git reads its configuration from changes.

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "internal.hpp"
#include "praxle/base/text.hpp"
#include "praxle/git/run.hpp"
#include "praxle/git/safety.hpp"
#include "praxle/platform/regular_file.hpp"

extern char** environ;

namespace praxle::git::detail {
namespace {

namespace fs = std::filesystem;

// A config file larger than this is never kept: looking for includes in it would cost more
// than the listing.
constexpr std::size_t kIncludeCheckLimitBytes = 1024 * 1024;

// What stat tells of one path. A file is rewritten by git through a new file renamed over it
// (a new inode) and by an append in place (a new size and change time); either shows here.
struct Stamp {
    int error = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t uid = 0;
    mode_t mode = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
};

std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

Stamp stamp_of(const struct stat& st) {
    return Stamp{0,
                 st.st_dev,
                 st.st_ino,
                 st.st_uid,
                 st.st_mode,
                 st.st_size,
                 nanoseconds(st.st_mtim),
                 nanoseconds(st.st_ctim)};
}

// A file's content: its identity, size and times.
Stamp file_stamp(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return Stamp{errno == 0 ? -1 : errno};
    return stamp_of(st);
}

// A folder's identity and owner, without its times (which change with every file made in it).
Stamp folder_stamp(const fs::path& path, bool follow) {
    struct stat st {};
    int result = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (result != 0)
        return Stamp{errno == 0 ? -1 : errno};
    Stamp stamp{0, st.st_dev, st.st_ino, st.st_uid, st.st_mode};
    if (!S_ISDIR(st.st_mode)) {
        stamp.size = st.st_size;
        stamp.mtime_ns = nanoseconds(st.st_mtim);
        stamp.ctime_ns = nanoseconds(st.st_ctim);
    }
    return stamp;
}

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

// The variables git reads to find and read its configuration (all of git's own, HOME and
// XDG_CONFIG_HOME) and PATH, which picks the git that runs.
std::string environment_key() {
    std::vector<std::string_view> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        if (text.starts_with("GIT_") || text.starts_with("HOME=") ||
            text.starts_with("XDG_CONFIG_HOME=") || text.starts_with("PATH="))
            entries.push_back(text);
    }
    std::sort(entries.begin(), entries.end());
    std::string key;
    for (std::string_view text : entries) {
        key += text;
        key += '\0';
    }
    return key;
}

struct Fingerprint {
    std::string environment;
    std::vector<Stamp> folders;
    std::vector<fs::path> files;
    std::vector<Stamp> file_stamps;
    bool operator==(const Fingerprint& other) const {
        return environment == other.environment && folders == other.folders &&
               files == other.files && file_stamps == other.file_stamps;
    }
};

// The files outside any repository: the user's and the system's.
void add_outer_files(std::vector<fs::path>& files) {
    if (auto global = env_text("GIT_CONFIG_GLOBAL")) {
        files.emplace_back(*global);
    } else {
        std::optional<std::string> home = env_text("HOME");
        std::optional<std::string> xdg = env_text("XDG_CONFIG_HOME");
        if (xdg && !xdg->empty())
            files.push_back(fs::path(*xdg) / "git" / "config");
        else if (home)
            files.push_back(fs::path(*home) / ".config" / "git" / "config");
        if (home)
            files.push_back(fs::path(*home) / ".gitconfig");
    }
    if (auto system = env_text("GIT_CONFIG_SYSTEM")) {
        files.emplace_back(*system);
    } else {
        // Git's system file sits in /etc for a git installed under /usr and in the etc folder
        // of its prefix otherwise; both are watched.
        files.emplace_back("/etc/gitconfig");
        if (std::optional<fs::path> git = find_git_program())
            files.push_back(git->parent_path().parent_path() / "etc" / "gitconfig");
    }
}

// What git's reading of the configuration for `folder` (none: outside any repository) depends
// on; none when that cannot be told from here, and then nothing is kept.
std::optional<Fingerprint> fingerprint(const std::optional<fs::path>& folder) {
    // A repository or configuration file named by the environment replaces the ones watched here.
    for (const char* name : {"GIT_DIR", "GIT_COMMON_DIR", "GIT_CONFIG"}) {
        if (std::getenv(name))
            return std::nullopt;
    }
    Fingerprint print;
    print.environment = environment_key();
    if (folder) {
        // Only a folder that git itself takes as the top of its repository: from any other
        // folder git looks elsewhere (a parent, a bare repository) by rules not followed here.
        std::error_code error;
        fs::path absolute = fs::absolute(*folder, error);
        if (error || find_git_dir(*folder) != absolute)
            return std::nullopt;
        fs::path dot_git = absolute / ".git";
        std::optional<fs::path> git_dir = resolve_submodule_git_dir(absolute);
        if (!git_dir)
            return std::nullopt;
        fs::path common = *git_dir;
        if (auto text = platform::read_regular_file(*git_dir / "commondir", 4096)) {
            fs::path named(std::string(trim_end_white_space(to_utf8_lossy(*text))));
            common = named.is_absolute() ? named : *git_dir / named;
        }
        // The owners count: git reads no configuration of a repository it does not trust.
        print.folders = {folder_stamp(absolute, true), folder_stamp(dot_git, false),
                         folder_stamp(dot_git, true), folder_stamp(*git_dir, true),
                         folder_stamp(common, true)};
        print.files = {*git_dir / "commondir", common / "config", *git_dir / "config",
                       *git_dir / "config.worktree", common / "config.worktree"};
    }
    add_outer_files(print.files);
    for (const fs::path& file : print.files)
        print.file_stamps.push_back(file_stamp(file));
    return print;
}

struct timespec coarse_clock() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

// Whether a result read under `print` may be kept: no file was changed in the clock tick the
// reading began in (a second change in that tick could leave every stamp as it was), and no
// file includes another, whose changes the stamps would not show.
bool keepable(const Fingerprint& print, std::int64_t started_ns) {
    for (std::size_t i = 0; i < print.files.size(); ++i) {
        const Stamp& stamp = print.file_stamps[i];
        if (stamp.error != 0)
            continue;
        if (stamp.ctime_ns >= started_ns || stamp.mtime_ns >= started_ns)
            return false;
        if (!S_ISREG(stamp.mode) || static_cast<std::size_t>(stamp.size) > kIncludeCheckLimitBytes)
            return false;
        if (print.files[i].filename() == "commondir")
            continue;
        auto text = platform::read_regular_file(print.files[i], kIncludeCheckLimitBytes);
        if (!text || ascii_lower(*text).find("include") != std::string::npos)
            return false;
    }
    return true;
}

struct Kept {
    Fingerprint print;
    std::string value;
};

struct ConfigResultCache {
    std::mutex mutex;
    std::map<std::pair<std::string, std::optional<std::string>>, Kept> entries;
};

ConfigResultCache& result_cache() {
    static ConfigResultCache* cache = new ConfigResultCache();
    return *cache;
}

}  // namespace

std::optional<std::string> kept_while_config_unchanged(
    std::string_view what, const std::optional<fs::path>& folder,
    const std::function<std::optional<std::string>()>& compute) {
    std::int64_t started_ns = nanoseconds(coarse_clock());
    std::optional<Fingerprint> before = fingerprint(folder);
    if (!before)
        return compute();
    std::pair<std::string, std::optional<std::string>> key{
        std::string(what), folder ? std::optional<std::string>(folder->string()) : std::nullopt};
    {
        std::lock_guard lock(result_cache().mutex);
        auto found = result_cache().entries.find(key);
        if (found != result_cache().entries.end() && found->second.print == *before)
            return found->second.value;
    }
    std::optional<std::string> value = compute();
    if (!value)
        return value;
    std::optional<Fingerprint> after = fingerprint(folder);
    if (!after || !(*after == *before) || !keepable(*before, started_ns))
        return value;
    std::lock_guard lock(result_cache().mutex);
    result_cache().entries[key] = Kept{std::move(*before), *value};
    return value;
}

}  // namespace praxle::git::detail
