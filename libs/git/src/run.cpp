#include "praxle/git/run.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "internal.hpp"
#include "praxle/base/text.hpp"
#include "praxle/platform/os_error.hpp"
#include "praxle/platform/process.hpp"
#include "praxle/platform/regular_file.hpp"

namespace praxle::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kGitPollInterval = 10ms;
constexpr std::chrono::milliseconds kGitReaderGrace = 2000ms;
constexpr std::chrono::seconds kDirectGitTimeLimit = 30s;
constexpr std::chrono::seconds kLockCleanupTimeLimit{2};

constexpr std::string_view kRefusedRemoteText =
    "this repository's own Git config names the program git starts on the other end of the "
    "remote (remote.<name>.uploadpack or receivepack), which Praxle doesn't run; nothing was "
    "fetched or pushed. Remove that setting, or fetch and push in this repository from a terminal";

// The names copied from our environment into every run.
// clang-format off
constexpr std::array<std::string_view, 32> kPassedNames{
    "PATH",                "HOME",              "USER",              "LOGNAME",
    "TZ",                  "TMPDIR",            "TEMP",              "TMP",
    "XDG_CONFIG_HOME",     "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_NOSYSTEM",
    "GIT_EXEC_PATH",       "GIT_AUTHOR_NAME",   "GIT_AUTHOR_EMAIL",  "GIT_COMMITTER_NAME",
    "GIT_COMMITTER_EMAIL", "EMAIL",             "SSH_AUTH_SOCK",     "GNUPGHOME",
    "GPG_AGENT_INFO",      "GPG_TTY",           "SystemRoot",        "ComSpec",
    "PATHEXT",             "USERPROFILE",       "HOMEDRIVE",         "HOMEPATH",
    "APPDATA",             "LOCALAPPDATA",      "ProgramData",       "ProgramFiles",
};
// clang-format on

// And these, in network mode only.
// clang-format off
constexpr std::array<std::string_view, 25> kNetworkNames{
    "GIT_SSH",             "GIT_SSH_COMMAND", "GIT_ASKPASS",    "SSH_ASKPASS",
    "DISPLAY",             "WAYLAND_DISPLAY", "XAUTHORITY",     "DBUS_SESSION_BUS_ADDRESS",
    "XDG_RUNTIME_DIR",     "GIT_SSL_CAINFO",  "GIT_SSL_CAPATH", "SSL_CERT_FILE",
    "SSL_CERT_DIR",        "CURL_CA_BUNDLE",  "HTTP_PROXY",     "HTTPS_PROXY",
    "ALL_PROXY",           "NO_PROXY",        "http_proxy",     "https_proxy",
    "all_proxy",           "no_proxy",        "GH_TOKEN",       "GITHUB_TOKEN",
    "GH_ENTERPRISE_TOKEN",
};
// clang-format on

const char* env_value(std::string_view name) {
    return std::getenv(std::string(name).c_str());
}

std::string app_path_value() {
    const char* path = std::getenv("PATH");
    return platform::clean_path_value(path ? path : "");
}

// The repository's HTTP and proxy keys, which would otherwise send the repository's own
// headers, proxy, cookies or certificate settings to a server.
void add_network_overrides(const fs::path& repository, std::vector<ConfigPair>& pairs) {
    std::vector<ConfigEntry> entries =
        read_config_regexp(repository, "^(http\\.|remote\\..*\\.proxy(authmethod)?$)");
    struct Safe {
        std::string_view name;
        std::string_view value;
        bool list;  // a key git collects every value of
    };
    static constexpr std::array<Safe, 9> kSafe{{
        {"proxy", "", false},
        {"proxyauthmethod", "anyauth", false},
        {"sslverify", "true", false},
        {"sslcainfo", "", false},
        {"sslcapath", "", false},
        {"cookiefile", "", false},
        {"savecookies", "false", false},
        {"extraheader", "", true},
        {"curloptresolve", "", true},
    }};
    std::vector<std::string> overridden;
    for (const ConfigEntry& entry : entries) {
        if (!is_repository_scope(entry.scope))
            continue;
        const std::string& key = entry.key;
        std::size_t dot = key.rfind('.');
        std::string_view name = dot == std::string::npos ? std::string_view(key)
                                                         : std::string_view(key).substr(dot + 1);
        auto safe =
            std::find_if(kSafe.begin(), kSafe.end(), [&](const Safe& s) { return s.name == name; });
        if (safe == kSafe.end())
            continue;
        if (std::find(overridden.begin(), overridden.end(), key) != overridden.end())
            continue;
        overridden.push_back(key);
        if (safe->list) {
            // Git appends every value of a list key, so the repository's value can only be
            // dropped by resetting the list, then stating the user's values again.
            pairs.push_back({key, ""});
            for (const ConfigEntry& outer : entries) {
                if (outer.key == key && !is_repository_scope(outer.scope))
                    pairs.push_back({key, outer.value});
            }
            continue;
        }
        const ConfigEntry* last_outer = nullptr;
        for (const ConfigEntry& outer : entries) {
            if (outer.key == key && !is_repository_scope(outer.scope))
                last_outer = &outer;
        }
        if (!last_outer && key.starts_with("remote.")) {
            std::string general = "http." + std::string(name);
            for (const ConfigEntry& outer : entries) {
                if (outer.key == general && !is_repository_scope(outer.scope))
                    last_outer = &outer;
            }
        }
        pairs.push_back({key, last_outer ? last_outer->value : std::string(safe->value)});
    }
}

}  // namespace

std::vector<ConfigPair> run_git_pairs(const fs::path& folder, const GitRunOptions& options) {
    std::vector<ConfigPair> pairs =
        repo_safety_config(folder, {}, !options.runs_filters, options.hooks);
    if (!options.hooks) {
        // A device, not a folder, so it holds no hooks; by absolute path, since a relative hooks
        // path would name a folder inside the work tree, which the repository itself can fill.
        pairs.push_back({"core.hooksPath", "/dev/null"});
    }
    for (std::string_view key : {"color.diff", "color.status", "color.branch", "color.grep",
                                 "color.decorate", "color.showBranch"})
        pairs.push_back({std::string(key), "false"});
    if (!options.network) {
        pairs.push_back({"credential.helper", ""});
        pairs.push_back({"core.askPass", ""});
        pairs.push_back({"core.sshCommand", "false"});
    } else {
        std::optional<fs::path> repository = find_git_dir(folder);
        std::shared_ptr<const PinnedConfig> pinned = pin_protected_config(repository);
        pairs.insert(pairs.end(), pinned->network_pairs.begin(), pinned->network_pairs.end());
        if (repository)
            add_network_overrides(*repository, pairs);
    }
    return pairs;
}

namespace {

std::vector<std::string> run_environment(const std::vector<ConfigPair>& pairs,
                                         const GitRunOptions& options) {
    std::vector<std::string> env{"GIT_TERMINAL_PROMPT=0", "GIT_OPTIONAL_LOCKS=0",
                                 "GIT_NO_LAZY_FETCH=1", "LC_ALL=C",
                                 fmt::format("GIT_CONFIG_COUNT={}", pairs.size())};
    auto pass = [&env](std::string_view name) {
        if (name == "PATH") {
            // Relative entries would be searched from the repository by the shell git starts.
            if (std::getenv("PATH"))
                env.push_back("PATH=" + app_path_value());
            return;
        }
        if (const char* value = env_value(name))
            env.push_back(fmt::format("{}={}", name, value));
    };
    for (std::string_view name : kPassedNames)
        pass(name);
    if (options.network) {
        for (std::string_view name : kNetworkNames)
            pass(name);
        env.push_back("GIT_ALLOW_PROTOCOL=https:http:ssh:file");
    }
    if (options.lfs_skip_smudge)
        env.push_back("GIT_LFS_SKIP_SMUDGE=1");
    if (options.work_tree)
        env.push_back("GIT_WORK_TREE=" + options.work_tree->string());
    if (options.index_file)
        env.push_back("GIT_INDEX_FILE=" + options.index_file->string());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        env.push_back(fmt::format("GIT_CONFIG_KEY_{}={}", i, pairs[i].key));
        env.push_back(fmt::format("GIT_CONFIG_VALUE_{}={}", i, pairs[i].value));
    }
    return env;
}

std::string subcommand_of(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg.empty() || arg.front() != '-')
            return arg;
    }
    return {};
}

// The start of a run on the clock file times are stamped with, so a lock file the run made is
// never seen as older than the run.
struct timespec coarse_now() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

bool not_earlier(const struct timespec& stamp, const struct timespec& start) {
    return stamp.tv_sec > start.tv_sec ||
           (stamp.tv_sec == start.tv_sec && stamp.tv_nsec >= start.tv_nsec);
}

// After a run with hooks was ended, the index lock it left (and only one it made) goes.
void remove_index_lock(const fs::path& folder, const struct timespec& run_start) {
    auto output = run_git(folder, {.args = {"rev-parse", "--git-path", "index.lock"},
                                   .time_limit = kLockCleanupTimeLimit});
    if (!output)
        return;
    std::string text(trim_white_space(to_utf8_lossy(output->stdout)));
    if (text.empty())
        return;
    fs::path lock(text);
    if (lock.is_relative())
        lock = folder / lock;
    struct stat st {};
    if (::lstat(lock.c_str(), &st) != 0)
        return;
    if (not_earlier(st.st_mtim, run_start))
        ::unlink(lock.c_str());
}

std::string failure_text(const std::string& stderr_bytes, const std::string& stdout_bytes,
                         int code) {
    std::string text = error_output_text(stderr_bytes);
    if (text.empty())
        text = std::string(trim_white_space(to_utf8_lossy(stdout_bytes)));
    if (text.empty())
        text = fmt::format("git exited with code {}", code);
    return text;
}

}  // namespace

std::string error_output_text(std::string_view stderr_bytes) {
    std::string text;
    std::string decoded = to_utf8_lossy(stderr_bytes);
    std::string_view rest = decoded;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        line = trim_white_space(line);
        if (line.empty() || line.starts_with("hint:"))
            continue;
        if (!text.empty())
            text += ' ';
        text += line;
    }
    return text;
}

std::optional<fs::path> find_git_program() {
    const char* path = std::getenv("PATH");
    return platform::find_program("git", path ? path : "");
}

Expected<GitOutput, GitError> run_git(const fs::path& folder, const GitRequest& request) {
    const std::vector<std::string>& args = request.args;
    const GitRunOptions& options = request.options;
    std::optional<fs::path> git = find_git_program();
    if (!git)
        return unexpected(GitError::not_installed());

    std::vector<ConfigPair> pairs = run_git_pairs(folder, options);
    platform::ProcessSpec spec;
    spec.program = *git;
    spec.args = {"-c", "core.quotepath=false", "-c", "color.ui=false", "-c", "core.pager=cat"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.env = run_environment(pairs, options);
    spec.cwd = folder;
    spec.stdin_bytes = request.input;
    spec.out = platform::OutputCapture::head(kGitOutputCapBytes);
    spec.err = platform::OutputCapture::head(kGitOutputCapBytes);
    spec.time_limit = request.time_limit;
    spec.stop = options.cancel.get();
    spec.poll_interval = kGitPollInterval;
    spec.grace_after_exit = kGitReaderGrace;
    // An ended run's output is never looked at.
    spec.grace_after_end = std::chrono::milliseconds(0);

    struct timespec run_start = coarse_now();
    auto result = platform::run_process(spec);
    if (!result) {
        // git was found, so a missing file here is the working folder.
        return unexpected(GitError::failed(result.error().text()));
    }
    if (result->ending != platform::ProcessResult::Ending::exited) {
        if (options.hooks)
            remove_index_lock(folder, run_start);
        bool stopped = result->ending == platform::ProcessResult::Ending::stopped;
        return unexpected(GitError::failed(
            fmt::format("git {} {}", subcommand_of(args), stopped ? "was stopped" : "timed out")));
    }
    int code = result->exit_code.value_or(-1);
    bool ok = code == 0;
    for (std::size_t i = 0; i < request.ok_codes.size() && i < 2; ++i)
        ok = ok || code == request.ok_codes[i];
    if (!ok) {
        std::string text = failure_text(result->err.bytes, result->out.bytes, code);
        if (text.find(fmt::format("transport '{}' not allowed", kRefusedTransport)) !=
            std::string::npos)
            text = kRefusedRemoteText;
        return unexpected(GitError::failed(std::move(text)));
    }
    return GitOutput{std::move(result->out.bytes), result->out.truncated, code,
                     std::move(result->err.bytes)};
}

Expected<GitOutput, GitError> run_git_plain(const fs::path& folder,
                                            const std::vector<std::string>& args) {
    return run_git(folder, {.args = args});
}

Expected<void, GitError> check_git_path(std::string_view path) {
    auto refuse = [&] {
        return unexpected(GitError::invalid("invalid path " + std::string(path)));
    };
    if (path.empty() || path.front() == '/' || path.front() == '\\')
        return refuse();
    // A drive letter with a colon: "C:" and "C:\x" (absolute on Windows, refused everywhere).
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')))
        return refuse();
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = path.size();
        if (path.substr(start, end - start) == "..")
            return refuse();
        start = end + 1;
    }
    return {};
}

namespace {

bool is_hex40(std::string_view text) {
    if (text.size() < 40)
        return false;
    return std::all_of(text.begin(), text.begin() + 40, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

bool is_plain_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool entry_exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Git's own test of a ".git" folder: a HEAD that looks like one, and objects and refs in its
// common directory.
bool is_git_directory(const fs::path& git_dir) {
    fs::path common = git_dir;
    if (auto text = platform::read_regular_file(git_dir / "commondir", 4096)) {
        std::string decoded = to_utf8_lossy(*text);
        fs::path named(std::string(trim_end_white_space(decoded)));
        common = named.is_absolute() ? named : git_dir / named;
    }
    fs::path head = git_dir / "HEAD";
    struct stat st {};
    if (::lstat(head.c_str(), &st) != 0)
        return false;
    if (S_ISLNK(st.st_mode)) {
        std::error_code error;
        fs::path target = fs::read_symlink(head, error);
        if (error || target.empty() || *target.begin() != "refs")
            return false;
    } else if (S_ISREG(st.st_mode)) {
        auto bytes = platform::read_regular_file(head, 255, platform::OverLimit::cut);
        if (!bytes)
            return false;
        std::string text = to_utf8_lossy(std::string_view(*bytes).substr(0, 255));
        std::string_view view = text;
        bool ref = false;
        if (view.starts_with("ref:")) {
            view.remove_prefix(4);
            view = trim_start_white_space(view);
            ref = view.starts_with("refs/");
        }
        if (!ref && !is_hex40(text))
            return false;
    } else {
        return false;
    }
    return entry_exists(common / "objects") && entry_exists(common / "refs");
}

}  // namespace

std::optional<fs::path> find_git_dir(const fs::path& folder) {
    std::error_code error;
    fs::path current = folder.empty() ? fs::current_path(error) : fs::absolute(folder, error);
    if (error)
        return std::nullopt;
    for (;;) {
        fs::path dot_git = current / ".git";
        if (is_plain_file(dot_git) || is_git_directory(dot_git))
            return current;
        fs::path parent = current.parent_path();
        if (parent == current || parent.empty())
            return std::nullopt;
        current = parent;
    }
}

std::optional<fs::path> find_pinned_work_tree(const fs::path& folder) {
    std::optional<fs::path> repository = find_git_dir(folder);
    if (!repository)
        return std::nullopt;
    // What git answers depends only on the repository's configuration (core.worktree) and the
    // environment, so it is asked again only when those change.
    auto output = detail::kept_while_config_unchanged("rev-parse --show-toplevel", repository, [&] {
        return detail::run_direct_git({"-C", repository->string(), "rev-parse", "--show-toplevel"},
                                      {}, true);
    });
    if (!output)
        return std::nullopt;
    std::string text = to_utf8_lossy(*output);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    std::error_code error;
    fs::path top = fs::canonical(text, error);
    if (error)
        return std::nullopt;
    fs::path found = fs::canonical(*repository, error);
    if (error)
        return std::nullopt;
    if (top == found)
        return std::nullopt;
    return repository;
}

namespace {

std::optional<detail::DirectGitOutput> list_config(const std::optional<fs::path>& folder,
                                                   const std::vector<std::string>& args) {
    std::vector<std::string> extra_env;
    fs::path empty_folder;
    if (!folder) {
        // A git dir that does not exist, so git reads only the user's and the system's files.
        std::error_code error;
        fs::path temp = fs::temp_directory_path(error);
        if (!error) {
            std::string templ = (temp / "praxle-config-XXXXXX").string();
            if (::mkdtemp(templ.data())) {
                empty_folder = templ;
                extra_env.push_back("GIT_DIR=" + (empty_folder / "none").string());
            }
        }
    }
    auto output = detail::run_direct_git_output(args, extra_env);
    if (!empty_folder.empty()) {
        std::error_code ignored;
        fs::remove_all(empty_folder, ignored);
    }
    return output;
}

}  // namespace

std::vector<ConfigEntry> read_config_regexp(const std::optional<fs::path>& folder,
                                            std::string_view pattern) {
    std::vector<std::string> args;
    if (folder) {
        args.push_back("-C");
        args.push_back(folder->string());
    }
    for (const char* arg : {"config", "--show-scope", "-z", "--get-regexp"})
        args.emplace_back(arg);
    args.emplace_back(pattern);

    // Listed again only when a configuration file changed; a listing git could not finish (a
    // code other than 0 or 1, "nothing matched") is not kept.
    auto listing = detail::kept_while_config_unchanged(
        "config " + std::string(pattern), folder, [&]() -> std::optional<std::string> {
            auto output = list_config(folder, args);
            if (!output || (output->exit_code != 0 && output->exit_code != 1))
                return std::nullopt;
            return std::move(output->stdout);
        });
    if (!listing)
        return {};
    return parse_config_listing(to_utf8_lossy(*listing));
}

namespace detail {

std::optional<std::string> run_direct_git(const std::vector<std::string>& args,
                                          const std::vector<std::string>& extra_env,
                                          bool needs_success) {
    auto output = run_direct_git_output(args, extra_env);
    if (!output || (needs_success && output->exit_code != 0))
        return std::nullopt;
    return std::move(output->stdout);
}

std::optional<DirectGitOutput> run_direct_git_output(const std::vector<std::string>& args,
                                                     const std::vector<std::string>& extra_env) {
    std::optional<fs::path> git = find_git_program();
    if (!git)
        return std::nullopt;
    platform::ProcessSpec spec;
    spec.program = *git;
    spec.args = args;
    std::vector<std::string> env = platform::current_environment();
    for (const std::string& entry : extra_env) {
        std::string name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
        env.push_back(entry);
    }
    spec.env = std::move(env);
    spec.out = platform::OutputCapture::head(std::numeric_limits<std::size_t>::max());
    spec.err = platform::OutputCapture::discard();
    spec.time_limit = kDirectGitTimeLimit;
    spec.poll_interval = kGitPollInterval;
    spec.grace_after_exit = kGitReaderGrace;
    spec.grace_after_end = std::chrono::milliseconds(0);
    auto result = platform::run_process(spec);
    if (!result || result->ending != platform::ProcessResult::Ending::exited)
        return std::nullopt;
    return DirectGitOutput{result->exit_code.value_or(-1), std::move(result->out.bytes)};
}

}  // namespace detail
}  // namespace praxle::git
