#include "sandbox_git.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "praxle/base/text.hpp"
#include "praxle/git/run.hpp"
#include "praxle/git/safety.hpp"
#include "praxle/git/secret_attributes.hpp"
#include "praxle/platform/regular_file.hpp"
#include "praxle/workspace/protection.hpp"

namespace praxle::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kGitTimeLimit{30};

// Where the run's own Git files are bound inside.
const fs::path& attributes_target() {
    static const fs::path path = fs::path(platform::kSandboxFilesFolder) / "git-attributes";
    return path;
}
const fs::path& excludes_target() {
    static const fs::path path = fs::path(platform::kSandboxFilesFolder) / "git-excludes";
    return path;
}
const fs::path& config_target() {
    static const fs::path path = fs::path(platform::kSandboxFilesFolder) / "gitconfig";
    return path;
}

// The user's settings that a sandboxed git is given: who commits, and the few that change what
// git prints or writes for everyone's repositories. Nothing that names a program, a helper, a
// file or a server.
constexpr std::string_view kIdentityKeys =
    "^(user\\.(name|email|useconfigonly)|(author|committer)\\.(name|email)|"
    "init\\.defaultbranch|core\\.(autocrlf|eol|safecrlf|quotepath|precomposeunicode)|"
    "diff\\.(renames|algorithm|noprefix|mnemonicprefix)|merge\\.conflictstyle)$";

std::string quoted_value(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::string file_stamp(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return "-";
    return fmt::format("{}:{}:{}.{}", st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// What a sandboxed git is given of the user's global configuration: the settings above as a
// configuration text, and the text of the user's global excludes file (which the empty home
// folder hides), read again only when one of the user's global files changes.
struct GlobalGitFiles {
    std::string config;
    std::string excludes;
};

constexpr std::size_t kExcludesLimitBytes = 1024 * 1024;

GlobalGitFiles global_git_files() {
    static std::mutex mutex;
    static std::string cached_key;
    static GlobalGitFiles cached;
    const char* home = std::getenv("HOME");
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    fs::path xdg_git = xdg && *xdg ? fs::path(xdg) / "git"
                                   : fs::path(home ? home : "/nonexistent") / ".config" / "git";
    std::string key;
    if (const char* global = std::getenv("GIT_CONFIG_GLOBAL"))
        key += std::string(global) + "|" + file_stamp(global);
    if (home)
        key += "|" + file_stamp(fs::path(home) / ".gitconfig");
    key += "|" + file_stamp(xdg_git / "config") + "|" + file_stamp(xdg_git / "ignore");
    {
        std::lock_guard lock(mutex);
        if (!cached_key.empty() && cached_key == key)
            return cached;
    }
    GlobalGitFiles files;
    std::optional<fs::path> excludes_file;
    std::string pattern = "^core\\.excludesfile$|" + std::string(kIdentityKeys);
    for (const git::ConfigEntry& entry : git::read_config_regexp(std::nullopt, pattern)) {
        if (entry.scope != "global")
            continue;
        auto dot = entry.key.find('.');
        if (dot == std::string::npos || entry.value.find('\0') != std::string::npos)
            continue;
        if (entry.key == "core.excludesfile") {
            excludes_file = entry.value.starts_with("~/") && home
                                ? fs::path(home) / entry.value.substr(2)
                                : fs::path(entry.value);
            continue;
        }
        files.config += fmt::format("[{}]\n\t{} = {}\n", entry.key.substr(0, dot),
                                    entry.key.substr(dot + 1), quoted_value(entry.value));
    }
    files.excludes = platform::read_regular_file(excludes_file.value_or(xdg_git / "ignore"),
                                                 kExcludesLimitBytes, platform::OverLimit::cut)
                         .value_or(std::string());
    if (!files.excludes.empty() && files.excludes.back() != '\n')
        files.excludes += '\n';
    std::lock_guard lock(mutex);
    cached_key = key;
    cached = files;
    return files;
}

// An ignore pattern that names exactly the folder at `relative`, from the repository's top.
std::string folder_pattern(const std::string& relative) {
    std::string pattern = "/";
    for (char c : relative) {
        if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']' || c == '!' || c == '#' ||
            c == ' ')
            pattern += '\\';
        pattern += c;
    }
    return pattern + "/\n";
}

bool write_new_file(const fs::path& path, std::string_view text) {
    return platform::write_new_file(path, text, 0600);
}

std::string literal_pathspec(const fs::path& path) {
    return ":(literal)" + path.generic_string();
}

// `git ls-files -z -v` entries: the tag letter and the path.
std::vector<std::pair<char, std::string>> tagged_entries(std::string_view listing) {
    std::vector<std::pair<char, std::string>> entries;
    for (std::string_view entry : split_nul(listing)) {
        if (entry.size() > 2 && entry[1] == ' ')
            entries.emplace_back(entry[0], std::string(entry.substr(2)));
    }
    return entries;
}

std::string joined_nul(const std::vector<std::string>& paths) {
    std::string text;
    for (const std::string& path : paths) {
        text += path;
        text += '\0';
    }
    return text;
}

// The folder holding a repository's shared parts (objects, refs, config, info/): a linked work
// tree's git folder names it in `commondir`.
fs::path common_dir(const fs::path& git_dir) {
    auto text = platform::read_regular_file(git_dir / "commondir", 4096);
    if (!text)
        return git_dir;
    std::string value = *text;
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
        value.pop_back();
    if (value.empty())
        return git_dir;
    fs::path common(value);
    return (common.is_absolute() ? common : git_dir / common).lexically_normal();
}

// The stamps of everything the history facts depend on: a ref, a reflog, the index, a
// configuration file or a hook that changes gives another key.
std::string history_key(const fs::path& git_dir, const fs::path& common) {
    std::string key = git_dir.string() + "|" + common.string();
    auto add = [&](const fs::path& path) { key += "|" + path.string() + "=" + file_stamp(path); };
    for (const char* name : {"HEAD", "index", "packed-refs", "config", "config.worktree"})
        add(git_dir / name);
    for (const char* name : {"packed-refs", "config", "shallow", "info/grafts"})
        add(common / name);
    const char* home = std::getenv("HOME");
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (home)
        add(fs::path(home) / ".gitconfig");
    add(xdg && *xdg ? fs::path(xdg) / "git/config"
                    : fs::path(home ? home : "/nonexistent") / ".config/git/config");
    if (const char* global = std::getenv("GIT_CONFIG_GLOBAL"))
        add(global);
    add("/etc/gitconfig");
    for (const fs::path& folder :
         {common / "refs", common / "logs", common / "worktrees", common / "hooks"}) {
        std::error_code error;
        add(folder);
        for (auto it = fs::recursive_directory_iterator(folder, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error))
            add(it->path());
    }
    return key;
}

bool hook_folder_holds_hooks(const fs::path& folder) {
    std::error_code error;
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        if (!it->path().filename().string().ends_with(".sample"))
            return true;
    }
    return false;
}

bool is_protected(std::string_view path) {
    return workspace::protection_reason(path).has_value();
}

constexpr int kHistoryPageCommits = 1000;
constexpr int kMaxHistoryPages = 200;

constexpr std::string_view kEmptyBlob = "e69de29bb2d1";
constexpr std::string_view kNoBlob = "000000000000";

// Reads `git log --raw -z -M -m --root --abbrev=12 --format=` (and the index as `ls-files -s -z`)
// into the facts: which paths are protected, and the earlier names of their contents.
struct HistoryWalk {
    bool holds_protected = false;
    std::set<std::string> protected_blobs;
    std::map<std::string, std::set<std::string>> blobs_of_path;  // harmless paths only
    std::vector<std::pair<std::string, std::string>> moves;      // source, target

    void path_held(const std::string& path, std::string_view blob) {
        if (blob.empty() || blob == kNoBlob || blob == kEmptyBlob) {
            if (is_protected(path))
                holds_protected = true;
            return;
        }
        std::string id(blob.substr(0, 12));
        if (is_protected(path)) {
            holds_protected = true;
            protected_blobs.insert(std::move(id));
        } else {
            blobs_of_path[path].insert(std::move(id));
        }
    }

    void read_log(std::string_view listing) {
        std::vector<std::string_view> parts = split_nul(listing);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            std::string_view meta = parts[i];
            while (!meta.empty() && meta.front() == '\n')
                meta.remove_prefix(1);
            if (!meta.starts_with(':'))
                continue;
            // ":old-mode new-mode old-blob new-blob status"
            std::vector<std::string_view> fields;
            for (std::size_t at = 1; at <= meta.size();) {
                std::size_t end = std::min(meta.find(' ', at), meta.size());
                fields.push_back(meta.substr(at, end - at));
                at = end + 1;
            }
            if (fields.size() < 5 || fields[4].empty() || i + 1 >= parts.size())
                continue;
            const bool two = fields[4].front() == 'R' || fields[4].front() == 'C';
            std::string first(parts[++i]);
            path_held(first, fields[2]);
            if (!two) {
                path_held(first, fields[3]);
                continue;
            }
            if (i + 1 >= parts.size())
                break;
            std::string second(parts[++i]);
            path_held(second, fields[3]);
            moves.emplace_back(std::move(first), std::move(second));
        }
    }

    void read_index(std::string_view listing) {
        // "mode blob stage\tpath"
        for (std::string_view entry : split_nul(listing)) {
            std::size_t tab = entry.find('\t');
            std::size_t space = entry.find(' ');
            if (tab == std::string_view::npos || space == std::string_view::npos || space > tab)
                continue;
            path_held(std::string(entry.substr(tab + 1)), entry.substr(space + 1, 12));
        }
    }

    std::vector<std::string> earlier_names() const {
        std::set<std::string> earlier;
        for (const auto& [path, blobs] : blobs_of_path) {
            if (std::any_of(blobs.begin(), blobs.end(), [&](const std::string& blob) {
                    return protected_blobs.contains(blob);
                }))
                earlier.insert(path);
        }
        // A rename or copy into a protected path or an earlier name makes its source one.
        for (bool grew = true; grew;) {
            grew = false;
            for (const auto& [source, target] : moves) {
                if (!is_protected(source) && !earlier.contains(source) &&
                    (is_protected(target) || earlier.contains(target))) {
                    earlier.insert(source);
                    grew = true;
                }
            }
        }
        return {earlier.begin(), earlier.end()};
    }
};

GitHistoryFacts read_history_facts(const fs::path& work_tree, const fs::path& common) {
    GitHistoryFacts facts;
    facts.runs_hooks = hook_folder_holds_hooks(common / "hooks");
    // (The pairs every run is given switch hooks off on the command line: those do not count.)
    auto hooks = git::run_git(work_tree, {.args = {"config", "--show-scope", "-z", "--get-regexp",
                                                   "^(core\\.hookspath|hook\\..*\\.command)$"},
                                          .time_limit = kGitTimeLimit,
                                          .ok_codes = {1}});
    if (!hooks)
        facts.runs_hooks = true;
    else
        for (const git::ConfigEntry& entry : git::parse_config_listing(hooks->stdout))
            facts.runs_hooks = facts.runs_hooks || entry.scope != "command";
    auto index =
        git::run_git(work_tree, {.args = {"ls-files", "-s", "-z"}, .time_limit = kGitTimeLimit});
    // A repository without a commit yet answers the log with an error.
    auto commits = git::run_git(work_tree, {.args = {"rev-parse", "--verify", "-q", "HEAD"},
                                            .time_limit = kGitTimeLimit,
                                            .ok_codes = {1}});
    const bool no_commit = commits && commits->exit_code == 1;
    if (!index || index->truncated) {
        facts.holds_protected = true;
        return facts;
    }
    HistoryWalk walk;
    walk.read_index(index->stdout);
    // The commits in pages, so that a long history fits the output git may give a run; a page
    // that does not fit, or a history longer than the pages allowed, counts as secret.
    for (int page = 0;; ++page) {
        auto log = git::run_git(
            work_tree, {.args = {"--no-replace-objects", "log", "--all", "--reflog",
                                 "--format=", "--raw", "-z", "-M", "-m", "--root", "--abbrev=12",
                                 "--no-color", fmt::format("--max-count={}", kHistoryPageCommits),
                                 fmt::format("--skip={}", page * kHistoryPageCommits)},
                        .time_limit = kGitTimeLimit});
        if (!log && no_commit && page == 0)
            break;
        if (!log || log->truncated || page >= kMaxHistoryPages) {
            facts.holds_protected = true;
            return facts;
        }
        if (log->stdout.empty())
            break;
        walk.read_log(log->stdout);
    }
    facts.holds_protected = walk.holds_protected;
    facts.earlier_names = walk.earlier_names();
    return facts;
}

// An attributes pattern that names exactly `relative`, from the repository's top; none for a
// name no pattern can spell.
std::optional<std::string> exact_pattern(std::string_view relative) {
    std::string pattern = "/";
    bool quote = false;
    for (char c : relative) {
        if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == 0x7f)
            return std::nullopt;
        if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']')
            pattern += quote ? "\\\\" : "\\";
        if (c == ' ' || c == '\t')
            quote = true;
        pattern += c;
    }
    if (!quote)
        return pattern;
    // Git reads a pattern that begins with a double quote as a C string.
    std::string quoted = "\"";
    for (char c : pattern) {
        if (c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// The repository's configuration text with the credentials an address or a header can carry
// taken out: the user part of every URL (a token is often written there), every URL's query,
// and HTTP extra headers. Written as plain scans, one pass a line, since the repository writes
// the text and a line may be as long as it likes.
bool ends_address(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v' || c == '"';
}

bool is_extra_header(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size() && ends_address(line[at]) && line[at] != '"')
        ++at;
    constexpr std::string_view kName = "extraheader";
    if (!ascii_istarts_with(line.substr(at), kName))
        return false;
    at += kName.size();
    while (at < line.size() && ends_address(line[at]) && line[at] != '"')
        ++at;
    return at < line.size() && line[at] == '=';
}

bool is_scheme_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '.' || c == '-';
}

// Whether `://` at `at` follows a scheme: a letter, then letters, digits, "+", "." or "-".
bool after_scheme(std::string_view line, std::size_t at) {
    std::size_t start = at;
    while (start > 0 && is_scheme_char(line[start - 1]))
        --start;
    while (start < at && !((line[start] >= 'A' && line[start] <= 'Z') ||
                           (line[start] >= 'a' && line[start] <= 'z')))
        ++start;
    return start < at;
}

std::string address_without_credentials(std::string_view line) {
    std::string out;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t mark = line.find("://", at);
        if (mark == std::string_view::npos) {
            out += line.substr(at);
            break;
        }
        std::size_t next = mark + 3;
        out += line.substr(at, next - at);
        // The user part, up to an "@" before the path or the address's end.
        if (after_scheme(line, mark)) {
            std::size_t end = next;
            while (end < line.size() && !ends_address(line[end]) && line[end] != '/' &&
                   line[end] != '@')
                ++end;
            if (end < line.size() && line[end] == '@')
                next = end + 1;
        }
        // The rest of the address, less its query.
        std::size_t end = next;
        while (end < line.size() && !ends_address(line[end]) && line[end] != '?' &&
               line[end] != '#')
            ++end;
        out += line.substr(next, end - next);
        if (end < line.size() && line[end] == '?') {
            while (end < line.size() && !ends_address(line[end]) && line[end] != '#')
                ++end;
        }
        at = end;
    }
    return out;
}

std::string without_credentials(std::string_view config) {
    std::string out;
    for (std::size_t at = 0; at < config.size();) {
        std::size_t end = config.find('\n', at);
        end = end == std::string_view::npos ? config.size() : end + 1;
        const std::string_view line = config.substr(at, end - at);
        at = end;
        if (!is_extra_header(line))
            out += address_without_credentials(line);
    }
    return out;
}

constexpr std::size_t kInfoFileLimitBytes = 1024 * 1024;

// The repository's `info/` folder as the run sees it: a copy of its files (but `grafts`, which
// rewrites history as a replacement does), whose attributes end with the secret attributes and
// lines for the earlier names of protected files, since the attributes of `info/` outrank every
// `.gitattributes` of the repository; and its configuration without credentials.
void bind_repository_files(const fs::path& folder, const fs::path& root, const fs::path& common,
                           platform::SandboxSpec& sandbox) {
    std::error_code error;
    fs::path inside = common.lexically_relative(root);
    if (folder.empty() || inside.empty() || *inside.begin() == "..")
        return;
    fs::path info = folder / "info";
    if (!fs::create_directory(info, error) || error)
        return;
    std::string attributes;
    for (auto it = fs::directory_iterator(common / "info", error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name == "grafts" || !it->is_regular_file(error))
            continue;
        auto text =
            platform::read_regular_file(it->path(), kInfoFileLimitBytes, platform::OverLimit::cut);
        if (!text)
            continue;
        if (name == "attributes") {
            attributes = *text;
            continue;
        }
        (void)write_new_file(info / name, *text);
    }
    if (!attributes.empty() && attributes.back() != '\n')
        attributes += '\n';
    attributes += git::secret_attributes_text(std::nullopt);
    for (const std::string& name : git_history_facts(root).earlier_names) {
        if (auto pattern = exact_pattern(name))
            attributes += *pattern + " -diff\n";
    }
    if (!write_new_file(info / "attributes", attributes))
        return;
    sandbox.files.push_back({info, common / "info"});
    auto config = platform::read_regular_file(common / "config", kInfoFileLimitBytes);
    if (config && write_new_file(folder / "config", without_credentials(*config)))
        sandbox.files.push_back({folder / "config", common / "config"});
}

// Some of `pathspecs` names an entry of the index of `git_dir` that git would read from the work
// tree: one neither marked unchanged nor outside the sparse checkout. Asked of git once for each
// index and list of paths, then kept while the index and the repository's configuration stay as
// they were. True when git could not answer.
bool index_tracks_unmarked(const fs::path& root, const fs::path& git_dir,
                           const std::vector<std::string>& pathspecs) {
    static std::mutex mutex;
    static std::map<fs::path, std::pair<std::string, bool>> cache;
    const fs::path index = git_dir / "index";
    const std::string stamps =
        file_stamp(index) + "|" + file_stamp(common_dir(git_dir) / "config") + "|";
    std::string key = stamps + joined_nul(pathspecs);
    {
        std::lock_guard lock(mutex);
        auto found = cache.find(root);
        if (found != cache.end() && found->second.first == key)
            return found->second.second;
    }
    std::vector<std::string> args = {"ls-files", "-z", "-v", "--"};
    args.insert(args.end(), pathspecs.begin(), pathspecs.end());
    auto listed = git::run_git(root, {.args = args, .time_limit = kGitTimeLimit});
    if (!listed || listed->truncated || listed->exit_code != 0)
        return true;
    bool tracked = false;
    for (const auto& [tag, path] : tagged_entries(listed->stdout))
        tracked = tracked || (tag >= 'A' && tag <= 'Z' && tag != 'S');
    // An index written while git read it may not be the one it answered for.
    if (!key.starts_with(file_stamp(index) + "|"))
        return true;
    std::lock_guard lock(mutex);
    cache[root] = {std::move(key), tracked};
    return tracked;
}

// The attributes file, bound at the fixed path git is now given.
void bind_attributes_file(platform::SandboxSpec& sandbox, std::vector<std::string>& env) {
    for (std::string& entry : env) {
        if (!entry.starts_with("GIT_CONFIG_KEY_") || !entry.ends_with("=core.attributesFile"))
            continue;
        std::string number = entry.substr(15, entry.find('=') - 15);
        std::string prefix = "GIT_CONFIG_VALUE_" + number + "=";
        for (std::string& value : env) {
            if (!value.starts_with(prefix))
                continue;
            sandbox.files.push_back({value.substr(prefix.size()), attributes_target()});
            value = prefix + attributes_target().string();
        }
    }
}

// Replacement refs and notes tell whatever a blob holds under any commit's name: neither is
// applied, and no notes ref is read for display.
void leave_out_replacements_and_notes(std::vector<std::string>& env) {
    std::erase_if(env, [](const std::string& e) {
        return e.starts_with("GIT_NO_REPLACE_OBJECTS=") || e.starts_with("GIT_NOTES_REF=") ||
               e.starts_with("GIT_NOTES_DISPLAY_REF=") || e.starts_with("GIT_REPLACE_REF_BASE=");
    });
    env.insert(env.end(), {"GIT_NO_REPLACE_OBJECTS=1", "GIT_NOTES_REF=refs/notes/praxle-no-notes",
                           "GIT_NOTES_DISPLAY_REF="});
}

// A new folder of the run's own for the files git is given; none when it cannot be made.
std::optional<fs::path> make_run_folder() {
    std::error_code error;
    fs::path temp = fs::temp_directory_path(error);
    if (error || !temp.is_absolute())
        temp = "/tmp";
    std::string pattern = (temp / "praxle-git-run-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::nullopt;
    return fs::path(pattern);
}

// The protected places of the project, as git names them, and the exclude patterns of those
// that are folders.
struct CoveredPlaces {
    std::vector<std::string> pathspecs;
    std::string excludes_of_folders;
};

CoveredPlaces covered_places(const fs::path& root, const platform::SandboxSpec& sandbox) {
    CoveredPlaces places;
    for (const fs::path& hidden : sandbox.hidden) {
        fs::path relative = hidden.lexically_relative(root);
        if (relative.empty() || *relative.begin() == "..")
            continue;
        places.pathspecs.push_back(literal_pathspec(relative));
        // A covered folder is empty inside: git is told to pass it by, so that looking for
        // untracked files does not open it (the cover would count as read).
        struct stat st {};
        if (::lstat(hidden.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            places.excludes_of_folders += folder_pattern(relative.generic_string());
    }
    return places;
}

// The user's settings and excludes, with the covered folders', as git's global configuration.
void give_global_settings(const fs::path& folder, const std::string& excludes_of_folders,
                          platform::SandboxSpec& sandbox, std::vector<std::string>& env) {
    GlobalGitFiles global = global_git_files();
    fs::path excludes = folder / "git-excludes";
    std::string config_text = global.config;
    if (write_new_file(excludes, global.excludes + excludes_of_folders)) {
        sandbox.files.push_back({excludes, excludes_target()});
        config_text +=
            "[core]\n\texcludesFile = " + quoted_value(excludes_target().string()) + "\n";
    }
    fs::path config = folder / "gitconfig";
    if (write_new_file(config, config_text)) {
        sandbox.files.push_back({config, config_target()});
        std::erase_if(env,
                      [](const std::string& e) { return e.starts_with("GIT_CONFIG_GLOBAL="); });
        env.push_back("GIT_CONFIG_GLOBAL=" + config_target().string());
    }
}

// The run's files bound at the fixed folder, as one bind of `folder` there: bwrap looks at every
// mount it has made for each bind, so one bind costs less than three. `folder` already holds
// those written there; the others are linked (or copied) in. Left as they were when one cannot.
void bind_fixed_files_together(const fs::path& folder, platform::SandboxSpec& sandbox) {
    const fs::path fixed(platform::kSandboxFilesFolder);
    std::vector<platform::SandboxSpec::File> others;
    for (const platform::SandboxSpec::File& file : sandbox.files) {
        if (file.target.parent_path() != fixed) {
            others.push_back(file);
            continue;
        }
        const fs::path into = folder / file.target.filename();
        if (file.source == into)
            continue;
        std::error_code error;
        if (::link(file.source.c_str(), into.c_str()) != 0 &&
            (!fs::copy_file(file.source, into, error) || error))
            return;
    }
    others.push_back({folder, fixed});
    sandbox.files = std::move(others);
}

// The entries of an index under the pathspecs that are not marked unchanged yet; none when git
// could not list them.
std::optional<std::vector<std::string>> unmarked_entries(const fs::path& root,
                                                         const std::vector<std::string>& pathspecs,
                                                         const git::GitRunOptions& options) {
    std::vector<std::string> args = {"ls-files", "-z", "-v", "--"};
    args.insert(args.end(), pathspecs.begin(), pathspecs.end());
    auto listed =
        git::run_git(root, {.args = args, .time_limit = kGitTimeLimit, .options = options});
    if (!listed || listed->truncated)
        return std::nullopt;
    std::vector<std::string> unmarked;
    for (auto& [tag, path] : tagged_entries(listed->stdout)) {
        // Upper case: an ordinary entry; lower case: already marked unchanged; "S": outside the
        // sparse checkout, never read from the work tree.
        if (tag >= 'A' && tag <= 'Z' && tag != 'S')
            unmarked.push_back(std::move(path));
    }
    return unmarked;
}

}  // namespace

GitHistoryFacts git_history_facts(const fs::path& work_tree) {
    std::optional<fs::path> git_dir = git::resolve_submodule_git_dir(work_tree);
    if (!git_dir)
        return {};
    const fs::path common = common_dir(*git_dir);
    static std::mutex mutex;
    static std::map<fs::path, std::pair<std::string, GitHistoryFacts>> cache;
    std::string key = history_key(*git_dir, common);
    {
        std::lock_guard lock(mutex);
        auto found = cache.find(work_tree);
        if (found != cache.end() && found->second.first == key)
            return found->second.second;
    }
    GitHistoryFacts facts = read_history_facts(work_tree, common);
    std::lock_guard lock(mutex);
    cache[work_tree] = {std::move(key), facts};
    return facts;
}

SandboxGit::Stamp SandboxGit::stamp_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    return {static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec,
            static_cast<long long>(st.st_size), static_cast<unsigned long long>(st.st_ino)};
}

void SandboxGit::use_private_index(const fs::path& git_dir,
                                   const std::vector<std::string>& pathspecs,
                                   platform::SandboxSpec& sandbox, std::vector<std::string>& env) {
    fs::path index = git_dir / "index";
    Stamp before = stamp_of(index);
    fs::path copy = folder_ / "index";
    std::error_code error;
    if (before.size < 0 || !fs::copy_file(index, copy, error) || error)
        return;
    git::GitRunOptions options;
    options.index_file = copy;
    auto to_mark = unmarked_entries(root_, pathspecs, options);
    if (!to_mark || to_mark->empty())
        return;
    auto marked =
        git::run_git(root_, {.args = {"update-index", "-z", "--assume-unchanged", "--stdin"},
                             .input = joined_nul(*to_mark),
                             .time_limit = kGitTimeLimit,
                             .options = options});
    if (!marked)
        return;
    repository_index_ = index;
    private_index_ = copy;
    marked_ = std::move(*to_mark);
    repository_stamp_ = before;
    private_stamp_ = stamp_of(copy);
    sandbox.writable.push_back(folder_);
    std::erase_if(env, [](const std::string& e) { return e.starts_with("GIT_INDEX_FILE="); });
    env.push_back("GIT_INDEX_FILE=" + copy.string());
}

std::unique_ptr<SandboxGit> prepare_sandbox_git(const fs::path& root,
                                                platform::SandboxSpec& sandbox,
                                                std::vector<std::string>& env) {
    auto git = std::make_unique<SandboxGit>();
    git->root_ = root;
    bind_attributes_file(sandbox, env);
    leave_out_replacements_and_notes(env);
    auto folder = make_run_folder();
    if (!folder)
        return git;
    git->folder_ = std::move(*folder);
    const CoveredPlaces covered = covered_places(root, sandbox);
    std::optional<fs::path> git_dir = git::resolve_submodule_git_dir(root);
    const bool git_shown =
        git_dir && std::find(sandbox.git_folders.begin(), sandbox.git_folders.end(),
                             root / ".git") != sandbox.git_folders.end();
    if (git_shown)
        bind_repository_files(git->folder_, root, common_dir(*git_dir), sandbox);
    std::error_code error;
    const fs::path fixed = git->folder_ / "files";
    const bool gathered = fs::create_directory(fixed, error) && !error;
    give_global_settings(gathered ? fixed : git->folder_, covered.excludes_of_folders, sandbox,
                         env);
    if (gathered)
        bind_fixed_files_together(fixed, sandbox);
    // The private index, when the repository tracks what the sandbox covers.
    if (!covered.pathspecs.empty() && git_shown &&
        index_tracks_unmarked(root, *git_dir, covered.pathspecs)) {
        git->use_private_index(*git_dir, covered.pathspecs, sandbox, env);
    }
    // Without a private index to bring back, nothing is read here after the run: the folder goes
    // with the run's own.
    if (git->private_index_.empty())
        sandbox.remove_after.push_back(std::exchange(git->folder_, fs::path()));
    return git;
}

void SandboxGit::finish() {
    if (private_index_.empty())
        return;
    Stamp now = stamp_of(private_index_);
    if (now == private_stamp_ || now.size < 0)
        return;
    // The run changed the index (a commit, a checkout, an add): take our marks off what is still
    // there, then put it in place of the repository's, under the lock git itself takes.
    git::GitRunOptions options;
    options.index_file = private_index_;
    std::vector<std::string> args = {"ls-files", "-z", "-v", "--"};
    for (const std::string& path : marked_)
        args.push_back(literal_pathspec(path));
    auto listed =
        git::run_git(root_, {.args = args, .time_limit = kGitTimeLimit, .options = options});
    if (!listed || listed->truncated)
        return;
    std::vector<std::string> unmark;
    for (auto& [tag, path] : tagged_entries(listed->stdout)) {
        if (tag >= 'a' && tag <= 'z' &&
            std::find(marked_.begin(), marked_.end(), path) != marked_.end())
            unmark.push_back(std::move(path));
    }
    if (!unmark.empty() &&
        !git::run_git(root_, {.args = {"update-index", "-z", "--no-assume-unchanged", "--stdin"},
                              .input = joined_nul(unmark),
                              .time_limit = kGitTimeLimit,
                              .options = options}))
        return;
    fs::path lock = repository_index_;
    lock += ".lock";
    int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    ::close(fd);
    std::error_code error;
    // Someone else changed the repository's index while the command ran: theirs stays.
    bool ok = stamp_of(repository_index_) == repository_stamp_ &&
              fs::copy_file(private_index_, lock, fs::copy_options::overwrite_existing, error) &&
              !error && ::rename(lock.c_str(), repository_index_.c_str()) == 0;
    if (!ok)
        ::unlink(lock.c_str());
}

SandboxGit::~SandboxGit() {
    if (folder_.empty())
        return;
    std::error_code error;
    fs::remove_all(folder_, error);
}

}  // namespace praxle::agent
