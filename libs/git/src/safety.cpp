#include "praxle/git/safety.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "internal.hpp"
#include "praxle/base/text.hpp"
#include "praxle/git/run.hpp"
#include "praxle/git/secret_attributes.hpp"
#include "praxle/platform/regular_file.hpp"

namespace praxle::git {
namespace {

namespace fs = std::filesystem;

// A config file larger than this is not read here; git lists it instead.
constexpr std::size_t kConfigReadLimitBytes = 16 * 1024 * 1024;
constexpr std::size_t kGitFileReadLimitBytes = 64 * 1024;

const std::vector<ConfigPair>& fixed_pairs() {
    // clang-format off
    static const std::vector<ConfigPair> pairs{
        {"core.fsmonitor", "false"},
        {"log.showSignature", "false"},
        {"safe.bareRepository", "explicit"},
        {"protocol.ext.allow", "never"},
        {"core.alternateRefsCommand", "true"},
        {"alias.lfs", ""},
        {"diff.submodule", "short"},
        {"status.submoduleSummary", "false"},
        {"submodule.recurse", "false"},
    };
    // clang-format on
    return pairs;
}

const ConfigEntry* last_outer(const std::vector<ConfigEntry>& entries, std::string_view key) {
    const ConfigEntry* found = nullptr;
    for (const ConfigEntry& entry : entries) {
        if (entry.key == key && !is_repository_scope(entry.scope))
            found = &entry;
    }
    return found;
}

std::string last_outer_or(const std::vector<ConfigEntry>& entries, std::string_view key,
                          std::string_view fallback) {
    const ConfigEntry* entry = last_outer(entries, key);
    return entry ? entry->value : std::string(fallback);
}

bool holds_key(const std::vector<ConfigPair>& pairs, std::string_view key) {
    return std::any_of(pairs.begin(), pairs.end(),
                       [&](const ConfigPair& pair) { return pair.key == key; });
}

bool is_dir(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_present_non_folder(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool has_entry(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> canonical_text(const fs::path& path) {
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    if (error)
        return std::nullopt;
    return canonical.string();
}

// The program git starts on the other end of a remote for `variable` (uploadpack or
// receivepack) when nothing names one.
std::string_view default_pack_program(std::string_view variable) {
    return variable == "uploadpack" ? "git-upload-pack" : "git-receive-pack";
}

// The variable of a key: the text after its last dot.
std::string_view last_component(std::string_view key) {
    std::size_t dot = key.rfind('.');
    return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

// ---- The gitlink listing, per index file ----

struct GitlinkEntry {
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;
    std::vector<std::string> paths;
};

struct GitlinkCache {
    std::mutex mutex;
    std::map<std::string, GitlinkEntry> entries;
};

GitlinkCache& gitlink_cache() {
    static GitlinkCache* cache = new GitlinkCache();
    return *cache;
}

std::optional<std::vector<std::string>> submodule_paths(const fs::path& folder,
                                                        const fs::path& git_dir) {
    fs::path index = git_dir / "index";
    struct stat st {};
    if (::stat(index.c_str(), &st) != 0)
        return std::nullopt;
    std::int64_t mtime_ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    std::uintmax_t size = static_cast<std::uintmax_t>(st.st_size);
    std::string key = index.string();
    {
        std::lock_guard lock(gitlink_cache().mutex);
        auto it = gitlink_cache().entries.find(key);
        if (it != gitlink_cache().entries.end() && it->second.size == size &&
            it->second.mtime_ns == mtime_ns)
            return it->second.paths;
    }
    // Bounded like every other run: a hostile index must not hold a pool thread.
    auto listing = detail::run_direct_git(
        {"-C", folder.string(), "-c", "core.fsmonitor=false", "ls-files", "--stage", "-z"});
    std::vector<std::string> paths =
        listing ? gitlink_paths(to_utf8_lossy(*listing)) : std::vector<std::string>{};
    std::lock_guard lock(gitlink_cache().mutex);
    gitlink_cache().entries[key] = GitlinkEntry{size, mtime_ns, paths};
    return paths;
}

// The repositories whose configuration is listed: the starting folders, then each submodule
// found below them whose configuration may matter.
std::vector<fs::path> repositories_to_inspect(const fs::path& folder,
                                              const std::vector<fs::path>& extra_folders) {
    std::vector<fs::path> starting;
    if (auto repository = find_git_dir(folder))
        starting.push_back(*repository);
    for (const fs::path& extra : extra_folders) {
        if (extra.filename() != ".git" && is_present_non_folder(extra / "HEAD") &&
            is_present_non_folder(extra / "config")) {
            starting.push_back(extra);
        } else if (auto repository = find_git_dir(extra)) {
            starting.push_back(*repository);
        }
    }

    std::set<std::string> visited;
    for (const fs::path& start : starting) {
        if (auto canonical = canonical_text(start))
            visited.insert(*canonical);
    }
    std::vector<fs::path> discovered;
    std::vector<fs::path> stack = starting;
    while (!stack.empty()) {
        fs::path current = std::move(stack.back());
        stack.pop_back();
        std::optional<fs::path> git_dir = resolve_submodule_git_dir(current);
        if (!git_dir)
            continue;
        auto paths = submodule_paths(current, *git_dir);
        if (!paths)
            continue;
        for (const std::string& path : *paths) {
            fs::path child = current / path;
            if (!has_entry(child / ".git"))
                continue;
            auto canonical = canonical_text(child);
            if (!canonical || !visited.insert(*canonical).second)
                continue;
            discovered.push_back(child);
            stack.push_back(child);
        }
    }

    // Starting folders are always listed; only discovered submodules may be passed over.
    std::vector<fs::path> inspect = starting;
    for (const fs::path& child : discovered) {
        if (needs_config_scan(child))
            inspect.push_back(child);
    }
    return inspect;
}

// Filter commands the repository defines run only as the user defines them.
void pin_filters(const std::vector<ConfigEntry>& entries, std::vector<ConfigPair>& pairs) {
    for (const ConfigEntry& entry : entries) {
        if (!is_repository_scope(entry.scope) || !entry.key.starts_with("filter."))
            continue;
        std::string_view variable = last_component(entry.key);
        std::string_view fallback;
        if (variable == "clean" || variable == "smudge" || variable == "process")
            fallback = "";
        else if (variable == "required")
            fallback = "false";
        else
            continue;
        if (holds_key(pairs, entry.key))
            continue;
        pairs.push_back({entry.key, last_outer_or(entries, entry.key, fallback)});
    }
}

// Diff and merge drivers: the user's, or none.
void pin_drivers(const std::vector<ConfigEntry>& entries, std::vector<ConfigPair>& pairs) {
    std::vector<std::string> produced;
    for (const ConfigEntry& entry : entries) {
        if (!is_repository_scope(entry.scope))
            continue;
        const std::string& key = entry.key;
        bool driver = key == "diff.external";
        std::size_t first = key.find('.');
        std::size_t last = key.rfind('.');
        if (!driver && first != last) {
            std::string_view section = std::string_view(key).substr(0, first);
            std::string_view variable = std::string_view(key).substr(last + 1);
            driver = (section == "diff" && (variable == "textconv" || variable == "command")) ||
                     (section == "merge" && variable == "driver");
        }
        if (!driver || std::find(produced.begin(), produced.end(), key) != produced.end())
            continue;
        produced.push_back(key);
        pairs.push_back({key, last_outer_or(entries, key, "")});
    }
}

// A filter whose command was taken away must fail the command rather than let content pass
// unfiltered.
void require_unrun_filters(const std::vector<ConfigEntry>& entries,
                           std::vector<ConfigPair>& pairs) {
    for (const std::string& name : unrun_filter_names(entries)) {
        std::string key = "filter." + name + ".required";
        std::erase_if(pairs, [&](const ConfigPair& pair) { return pair.key == key; });
        pairs.push_back({key, "true"});
    }
}

// Every hook the configuration names, turned off.
void disable_hooks(const std::vector<ConfigEntry>& entries, std::vector<ConfigPair>& pairs) {
    std::vector<std::string> produced;
    for (const ConfigEntry& entry : entries) {
        if (!entry.key.starts_with("hook."))
            continue;
        std::size_t last = entry.key.rfind('.');
        if (last <= 4)
            continue;
        std::string key = "hook." + entry.key.substr(5, last - 5) + ".enabled";
        if (std::find(produced.begin(), produced.end(), key) != produced.end())
            continue;
        produced.push_back(key);
        pairs.push_back({key, "false"});
    }
}

// A remote whose program for the other end (started through the shell for a path or file://
// remote) the repository names. Git keeps the first value it reads and reads the repository's
// files before the command line, so the value cannot be stated again; the remote is given a
// transport that is never allowed instead, which fails every fetch, push and listing of it
// before anything starts. A value the user's own files set first is the one git uses, and git's
// own program is harmless.
void refuse_remote_programs(const std::vector<ConfigEntry>& entries,
                            std::vector<ConfigPair>& pairs) {
    constexpr std::string_view kRemote = "remote.";
    bool refused_any = false;
    for (const ConfigEntry& entry : entries) {
        std::string_view key = entry.key;
        std::string_view variable = last_component(key);
        // "remote.<name>.<variable>"; "remote.uploadpack" names no remote.
        if (!key.starts_with(kRemote) || (variable != "uploadpack" && variable != "receivepack") ||
            key.size() <= kRemote.size() + variable.size())
            continue;
        std::string_view name =
            key.substr(kRemote.size(), key.size() - kRemote.size() - variable.size() - 1);
        if (!is_repository_scope(entry.scope) || entry.value == default_pack_program(variable))
            continue;
        auto first = std::find_if(entries.begin(), entries.end(),
                                  [&](const ConfigEntry& e) { return e.key == key; });
        if (&*first != &entry)
            continue;
        std::string vcs = std::string(kRemote) + std::string(name) + ".vcs";
        if (!holds_key(pairs, vcs))
            pairs.push_back({vcs, std::string(kRefusedTransport)});
        refused_any = true;
    }
    if (refused_any)
        pairs.push_back({"protocol." + std::string(kRefusedTransport) + ".allow", "never"});
}

std::vector<ConfigPair> pairs_of_repository(const fs::path& repository, bool read_only,
                                            bool hooks) {
    std::vector<ConfigEntry> entries = read_config_regexp(
        repository, "^(filter|hook|diff|merge)\\.|^remote\\..*\\.(uploadpack|receivepack)$");
    std::vector<ConfigPair> pairs;
    pin_filters(entries, pairs);
    if (read_only)
        pin_drivers(entries, pairs);
    else
        require_unrun_filters(entries, pairs);
    if (!hooks)
        disable_hooks(entries, pairs);
    refuse_remote_programs(entries, pairs);
    return pairs;
}

// ---- The pins, per repository ----

std::string shell_single_quote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

std::optional<fs::path> home_folder() {
    for (const char* name : {"HOME", "USERPROFILE"}) {
        if (const char* value = std::getenv(name))
            return fs::path(value);
    }
    return std::nullopt;
}

PinnedConfig build_pins(const std::optional<fs::path>& repository) {
    std::vector<ConfigEntry> entries = read_config_regexp(
        repository,
        "^(gpg\\.([a-z0-9]+\\.)?program|gpg\\.ssh\\.defaultkeycommand|core\\.attributesfile|"
        "core\\.sshcommand|core\\.askpass|credential\\.(.*\\.)?helper)$");
    PinnedConfig pins;

    std::string gpg = "gpg";
    for (const ConfigEntry& entry : entries) {
        if (!is_repository_scope(entry.scope) &&
            (entry.key == "gpg.program" || entry.key == "gpg.openpgp.program"))
            gpg = entry.value;
    }
    pins.signing_pairs = {
        {"gpg.program", gpg},
        {"gpg.openpgp.program", gpg},
        {"gpg.ssh.program", last_outer_or(entries, "gpg.ssh.program", "ssh-keygen")},
        {"gpg.x509.program", last_outer_or(entries, "gpg.x509.program", "gpgsm")},
        {"gpg.ssh.defaultKeyCommand", last_outer_or(entries, "gpg.ssh.defaultkeycommand", "false")},
    };

    std::string ssh;
    if (const ConfigEntry* entry = last_outer(entries, "core.sshcommand"))
        ssh = entry->value;
    else if (const char* git_ssh = std::getenv("GIT_SSH"))
        ssh = shell_single_quote(to_utf8_lossy(git_ssh));
    else
        ssh = "ssh";
    pins.network_pairs = {
        {"core.sshCommand", ssh},
        {"core.askPass", last_outer_or(entries, "core.askpass", "")},
        {"credential.helper", ""},
    };
    for (const ConfigEntry& entry : entries) {
        if (!is_repository_scope(entry.scope) && entry.key.size() > 10 &&
            entry.key.starts_with("credential.") && entry.key.ends_with(".helper"))
            pins.network_pairs.push_back({entry.key, entry.value});
    }

    if (const ConfigEntry* entry = last_outer(entries, "core.attributesfile")) {
        std::optional<fs::path> home = home_folder();
        if (entry->value.starts_with("~/") && home)
            pins.attributes_file = *home / entry->value.substr(2);
        else
            pins.attributes_file = fs::path(entry->value);
    } else {
        const char* xdg = std::getenv("XDG_CONFIG_HOME");
        if (xdg && *xdg)
            pins.attributes_file = fs::path(xdg) / "git" / "attributes";
        else if (std::optional<fs::path> home = home_folder())
            pins.attributes_file = *home / ".config" / "git" / "attributes";
    }
    return pins;
}

struct PinCache {
    std::mutex mutex;
    std::map<std::optional<std::string>, std::shared_ptr<const PinnedConfig>> entries;
};

PinCache& pin_cache() {
    static PinCache* cache = new PinCache();
    return *cache;
}

}  // namespace

bool is_repository_scope(std::string_view scope) {
    return scope == "local" || scope == "worktree";
}

std::shared_ptr<const PinnedConfig> pin_protected_config(
    const std::optional<fs::path>& repository) {
    std::optional<std::string> key;
    if (repository)
        key = repository->string();
    {
        std::lock_guard lock(pin_cache().mutex);
        auto it = pin_cache().entries.find(key);
        if (it != pin_cache().entries.end())
            return it->second;
    }
    auto pins = std::make_shared<const PinnedConfig>(build_pins(repository));
    std::lock_guard lock(pin_cache().mutex);
    pin_cache().entries[key] = pins;
    return pins;
}

std::vector<ConfigPair> repo_safety_config(const fs::path& folder,
                                           const std::vector<fs::path>& extra_folders,
                                           bool read_only, bool hooks) {
    std::vector<ConfigPair> pairs = fixed_pairs();
    std::vector<ConfigPair> repository_pairs;
    for (const fs::path& repository : repositories_to_inspect(folder, extra_folders)) {
        // The first repository that produces a key wins.
        for (ConfigPair& pair : pairs_of_repository(repository, read_only, hooks)) {
            if (!holds_key(repository_pairs, pair.key))
                repository_pairs.push_back(std::move(pair));
        }
    }
    pairs.insert(pairs.end(), repository_pairs.begin(), repository_pairs.end());

    std::shared_ptr<const PinnedConfig> pins = pin_protected_config(find_git_dir(folder));
    pairs.insert(pairs.end(), pins->signing_pairs.begin(), pins->signing_pairs.end());
    if (auto attributes = write_secret_attributes(pins->attributes_file))
        pairs.push_back({"core.attributesFile", to_utf8_lossy(attributes->string())});
    return pairs;
}

std::vector<ConfigEntry> parse_config_listing(std::string_view text) {
    std::vector<ConfigEntry> entries;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t scope_end = text.find('\0', pos);
        if (scope_end == std::string_view::npos)
            break;
        std::size_t part_end = text.find('\0', scope_end + 1);
        bool last = part_end == std::string_view::npos;
        if (last)
            part_end = text.size();
        std::string_view part = text.substr(scope_end + 1, part_end - scope_end - 1);
        ConfigEntry entry;
        entry.scope = std::string(text.substr(pos, scope_end - pos));
        std::size_t line_feed = part.find('\n');
        if (line_feed == std::string_view::npos) {
            entry.key = std::string(part);
        } else {
            entry.key = std::string(part.substr(0, line_feed));
            entry.value = std::string(part.substr(line_feed + 1));
        }
        entries.push_back(std::move(entry));
        if (last)
            break;
        pos = part_end + 1;
    }
    return entries;
}

std::vector<std::string> unrun_filter_names(const std::vector<ConfigEntry>& entries) {
    std::vector<std::string> names;
    for (const ConfigEntry& entry : entries) {
        if (!is_repository_scope(entry.scope) || !entry.key.starts_with("filter."))
            continue;
        std::size_t last = entry.key.rfind('.');
        if (last <= 6)
            continue;
        std::string_view variable = std::string_view(entry.key).substr(last + 1);
        if (variable != "clean" && variable != "smudge" && variable != "process")
            continue;
        if (last_outer(entries, entry.key))
            continue;
        std::string name = entry.key.substr(7, last - 7);
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    }
    return names;
}

bool needs_config_scan(const fs::path& folder) {
    std::optional<fs::path> git_dir = resolve_submodule_git_dir(folder);
    if (!git_dir)
        return true;
    if (has_entry(*git_dir / "commondir") || has_entry(*git_dir / "config.worktree"))
        return true;
    auto text = platform::read_regular_file(*git_dir / "config", kConfigReadLimitBytes);
    if (!text)
        return true;
    std::string lower = ascii_lower(*text);
    for (std::string_view word :
         {"[filter", "[hook", "[diff", "[merge", "include", "uploadpack", "receivepack"}) {
        if (lower.find(word) != std::string::npos)
            return true;
    }
    return false;
}

std::optional<fs::path> resolve_submodule_git_dir(const fs::path& folder) {
    fs::path dot_git = folder / ".git";
    if (is_dir(dot_git))
        return dot_git;
    auto text = platform::read_regular_file(dot_git, kGitFileReadLimitBytes);
    if (!text || !text->starts_with("gitdir:"))
        return std::nullopt;
    std::string decoded = to_utf8_lossy(std::string_view(*text).substr(7));
    fs::path target(std::string(trim_white_space(decoded)));
    return target.is_absolute() ? target : folder / target;
}

std::vector<std::string> gitlink_paths(std::string_view listing) {
    std::vector<std::string> paths;
    std::size_t pos = 0;
    while (pos <= listing.size()) {
        std::size_t end = listing.find('\0', pos);
        if (end == std::string_view::npos)
            end = listing.size();
        std::string_view record = listing.substr(pos, end - pos);
        if (record.starts_with("160000 ")) {
            std::size_t tab = record.find('\t');
            if (tab != std::string_view::npos)
                paths.emplace_back(record.substr(tab + 1));
        }
        pos = end + 1;
    }
    return paths;
}

}  // namespace praxle::git
