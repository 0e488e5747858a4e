#include "sandbox_git.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "praxle/base/text.hpp"
#include "praxle/git/run.hpp"
#include "praxle/git/safety.hpp"
#include "praxle/platform/regular_file.hpp"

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
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = true;
    while (ok && !text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            text.remove_prefix(static_cast<std::size_t>(n));
    }
    return ::close(fd) == 0 && ok;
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

}  // namespace

SandboxGit::Stamp SandboxGit::stamp_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    return {static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec,
            static_cast<long long>(st.st_size), static_cast<unsigned long long>(st.st_ino)};
}

std::unique_ptr<SandboxGit> prepare_sandbox_git(const fs::path& root,
                                                platform::SandboxSpec& sandbox,
                                                std::vector<std::string>& env) {
    auto git = std::make_unique<SandboxGit>();
    git->root_ = root;

    // The attributes file, at the fixed path git is now given.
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

    std::error_code error;
    fs::path temp = fs::temp_directory_path(error);
    if (error || !temp.is_absolute())
        temp = "/tmp";
    std::string pattern = (temp / "praxle-git-run-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return git;
    git->folder_ = pattern;

    // The protected places of the project, as git names them.
    std::vector<std::string> pathspecs;
    std::string excludes_of_folders;
    for (const fs::path& hidden : sandbox.hidden) {
        fs::path relative = hidden.lexically_relative(root);
        if (relative.empty() || *relative.begin() == "..")
            continue;
        pathspecs.push_back(literal_pathspec(relative));
        // A covered folder is empty inside: git is told to pass it by, so that looking for
        // untracked files does not open it (the cover would count as read).
        struct stat st {};
        if (::lstat(hidden.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            excludes_of_folders += folder_pattern(relative.generic_string());
    }
    std::optional<fs::path> git_dir = git::resolve_submodule_git_dir(root);

    GlobalGitFiles global = global_git_files();
    fs::path excludes = git->folder_ / "git-excludes";
    std::string config_text = global.config;
    if (write_new_file(excludes, global.excludes + excludes_of_folders)) {
        sandbox.files.push_back({excludes, excludes_target()});
        config_text +=
            "[core]\n\texcludesFile = " + quoted_value(excludes_target().string()) + "\n";
    }
    fs::path config = git->folder_ / "gitconfig";
    if (write_new_file(config, config_text)) {
        sandbox.files.push_back({config, config_target()});
        std::erase_if(env,
                      [](const std::string& e) { return e.starts_with("GIT_CONFIG_GLOBAL="); });
        env.push_back("GIT_CONFIG_GLOBAL=" + config_target().string());
    }

    // The private index, when the repository tracks what the sandbox covers.
    if (pathspecs.empty() || !git_dir)
        return git;
    fs::path index = *git_dir / "index";
    SandboxGit::Stamp before = SandboxGit::stamp_of(index);
    fs::path copy = git->folder_ / "index";
    if (before.size < 0 || !fs::copy_file(index, copy, error) || error)
        return git;
    git::GitRunOptions options;
    options.index_file = copy;
    std::vector<std::string> args = {"ls-files", "-z", "-v", "--"};
    args.insert(args.end(), pathspecs.begin(), pathspecs.end());
    auto listed =
        git::run_git(root, {.args = args, .time_limit = kGitTimeLimit, .options = options});
    if (!listed || listed->truncated)
        return git;
    std::vector<std::string> to_mark;
    for (auto& [tag, path] : tagged_entries(listed->stdout)) {
        // Upper case: an ordinary entry; lower case: already marked unchanged; "S": outside the
        // sparse checkout, never read from the work tree.
        if (tag >= 'A' && tag <= 'Z' && tag != 'S')
            to_mark.push_back(std::move(path));
    }
    if (to_mark.empty())
        return git;
    auto marked =
        git::run_git(root, {.args = {"update-index", "-z", "--assume-unchanged", "--stdin"},
                            .input = joined_nul(to_mark),
                            .time_limit = kGitTimeLimit,
                            .options = options});
    if (!marked)
        return git;
    git->repository_index_ = index;
    git->private_index_ = copy;
    git->marked_ = std::move(to_mark);
    git->repository_stamp_ = before;
    git->private_stamp_ = SandboxGit::stamp_of(copy);
    sandbox.writable.push_back(git->folder_);
    std::erase_if(env, [](const std::string& e) { return e.starts_with("GIT_INDEX_FILE="); });
    env.push_back("GIT_INDEX_FILE=" + copy.string());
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
