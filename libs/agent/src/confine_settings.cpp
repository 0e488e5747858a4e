// Settings that make a program run code it was not given as a file: environment variables handed
// to the command, make's command-line variables, inline settings of version-control tools, and
// repository settings the model could have written (a bare Git repository, a .git file pointing
// elsewhere, Mercurial's .hg/hgrc). Confined walks only.

#include <algorithm>
#include <array>

#include "confine_internal.hpp"
#include "praxle/agent/confine.hpp"
#include "praxle/base/text.hpp"
#include "praxle/platform/regular_file.hpp"
#include "praxle/workspace/protection.hpp"

namespace praxle::agent::confine_detail {

namespace {

namespace fs = std::filesystem;
using Refusal = std::optional<std::string>;

// --- Environment variables ---

// Variables that load code, name a program the command runs, or point a program at settings or
// startup files elsewhere (a home folder the model could have filled).
constexpr auto kCodeVariables = std::to_array<std::string_view>({
    "ENV",
    "BASH_ENV",
    "HOME",
    "ZDOTDIR",
    "INPUTRC",
    "PERL5DB",
    "PROMPT_COMMAND",
    "GCONV_PATH",
    "PYTHONBREAKPOINT",
    "PYTHONINSPECT",
    "PYTHONUSERBASE",
    "LESSOPEN",
    "LESSCLOSE",
    "MANOPT",
    "RSYNC_CONNECT_PROG",
    "MAKEFLAGS",
    "MFLAGS",
    "GNUMAKEFLAGS",
    "MAKEFILES",
    "MAKE",
    ".SHELLFLAGS",
    "RUSTFLAGS",
    "RUSTDOCFLAGS",
    "RUSTC",
    "RUSTDOC",
    "GOFLAGS",
    "GOENV",
    "ERL_FLAGS",
    "ERL_AFLAGS",
    "ERL_ZFLAGS",
    "R_PROFILE",
    "R_PROFILE_USER",
    "R_ENVIRON",
    "R_ENVIRON_USER",
    "TEXMFCNF",
    "shell_escape",
    "shell_escape_commands",
    "openin_any",
    "openout_any",
    "VISUAL",
});

constexpr auto kCodePrefixes =
    std::to_array<std::string_view>({"LD_", "DYLD_", "CARGO_", "XDG_", "LUA_INIT", "GIT_CONFIG"});

// Suffixes of names that load code or name a program: NODE_OPTIONS, JAVA_TOOL_OPTIONS,
// MAVEN_OPTS, PERL5OPT, RUBYOPT, GIT_SSH_COMMAND, RSYNC_RSH, SVN_SSH, SHELL, GIT_PAGER, EDITOR,
// RUSTC_WRAPPER, CARGO_TARGET_…_RUNNER, SSH_ASKPASS, PYTHONSTARTUP, LD_PRELOAD.
constexpr auto kCodeSuffixes = std::to_array<std::string_view>(
    {"_OPTIONS", "_OPTS",     "OPT",      "_RSH",    "_SSH",   "SHELL",    "_COMMAND",
     "_CMD",     "_PROG",     "_PROGRAM", "PAGER",   "EDITOR", "_WRAPPER", "_RUNNER",
     "_LINKER",  "_LAUNCHER", "ASKPASS",  "STARTUP", "_HOOK",  "_HOOKS",   "_PRELOAD"});

// Git's variables that only name people, dates and output behaviour; every other GIT_* one can
// point Git at another repository, configuration, program or template.
constexpr auto kHarmlessGitVariables = std::to_array<std::string_view>(
    {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_AUTHOR_DATE", "GIT_COMMITTER_NAME",
     "GIT_COMMITTER_EMAIL", "GIT_COMMITTER_DATE", "GIT_TERMINAL_PROMPT", "GIT_OPTIONAL_LOCKS",
     "GIT_MERGE_VERBOSITY", "GIT_FLUSH", "GIT_LITERAL_PATHSPECS", "GIT_GLOB_PATHSPECS",
     "GIT_NOGLOB_PATHSPECS", "GIT_ICASE_PATHSPECS", "GIT_ADVICE", "GIT_PROGRESS_DELAY"});

bool sets_up_code(std::string_view name) {
    if (in_names(kCodeVariables, name))
        return true;
    if (name.starts_with("GIT_"))
        return !in_names(kHarmlessGitVariables, name);
    // npm, pnpm and yarn read every npm_config_* variable as a setting (script-shell,
    // node-options, userconfig, git, shell), in any letter case.
    if (ascii_istarts_with(name, "npm_config_"))
        return true;
    return std::any_of(kCodePrefixes.begin(), kCodePrefixes.end(),
                       [&](std::string_view p) { return name.starts_with(p); }) ||
           std::any_of(kCodeSuffixes.begin(), kCodeSuffixes.end(),
                       [&](std::string_view s) { return name.ends_with(s); });
}

// --- Repository settings ---

// A ".git" file holds one line naming the repository folder; a longer one is not read as one.
constexpr std::size_t kGitFileReadLimit = 4096;
constexpr std::string_view kGitdirPrefix = "gitdir: ";
// Mercurial settings files longer than this are not read, and so not taken as plain.
constexpr std::size_t kHgrcReadLimit = 65'536;

std::string shown_path(const fs::path& path, const fs::path& root) {
    if (!is_inside(path, root))
        return path.native();
    std::string rel = relative_to(path, root);
    return rel.empty() ? "." : rel;
}

// Whether files inside `folder` are protected, as a Git folder is: the model cannot have written
// them.
bool is_protected_folder(const fs::path& folder, const fs::path& root) {
    if (!is_inside(folder, root))
        return true;  // outside: the argument rules ask first
    return workspace::protection_reason(shown_path(folder, root) + "/config").has_value();
}

// Git's test for a repository folder: objects and refs folders and a HEAD.
bool looks_like_git_folder(const fs::path& folder) {
    return is_folder(folder / "objects") && is_folder(folder / "refs") &&
           entry_exists(folder / "HEAD");
}

// The repository folder a ".git" entry (or a --git-dir path) stands for: the folder itself with
// links followed, or the folder a "gitdir: …" file names.
std::optional<fs::path> repository_of(const fs::path& entry) {
    if (is_folder(entry))
        return resolve_candidate_path("", entry);
    const auto text = platform::read_regular_file(entry, kGitFileReadLimit);
    if (!text || !text->starts_with(kGitdirPrefix))
        return std::nullopt;
    std::string target = text->substr(kGitdirPrefix.size());
    while (!target.empty() && (target.back() == '\n' || target.back() == '\r'))
        target.pop_back();
    if (target.empty())
        return std::nullopt;
    const auto resolved = resolve_candidate_path(target, entry.parent_path());
    if (!resolved || resolved->native() == "~")
        return std::nullopt;
    return resolved;
}

std::string repository_refusal(const fs::path& repository, const fs::path& root) {
    return shown_path(repository, root) +
           ": git would use the repository there, whose settings can run any command and are "
           "not protected like .git, so git may not use it " +
           std::string(kConfinedRule);
}

Refusal check_repository(const fs::path& repository, const fs::path& root) {
    if (is_protected_folder(repository, root))
        return std::nullopt;
    return repository_refusal(repository, root);
}

// Mercurial reads the repository's .hg/hgrc before every command; hooks, aliases starting with
// '!', extensions and tools there run commands. A file holding only [paths] (what hg clone
// writes) and comments is plain.
bool is_plain_hgrc(std::string_view text) {
    bool in_paths = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        line = trim_white_space(line);
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '%')
            return false;  // %include reads another file, %unset changes settings
        if (line[0] == '[') {
            in_paths = line == "[paths]";
            if (!in_paths)
                return false;
            continue;
        }
        if (!in_paths)
            return false;  // a setting outside [paths], or before any section
    }
    return true;
}

}  // namespace

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view word : split_white_space(text))
        out.emplace_back(word);
    return out;
}

std::optional<std::string> check_assignment(std::string_view key, std::string_view assignment,
                                            WalkState& state) {
    if (!state.confinement)
        return std::nullopt;
    const auto eq = assignment.find('=');
    if (eq == std::string_view::npos)
        return std::nullopt;
    const std::string_view name = assignment.substr(0, eq);
    if (sets_up_code(name))
        return inline_code_text(key, assignment);
    // The value may be what the command runs (CC, BROWSER, a tool's own variable): walked as a
    // command. Compiler flags are read as the compiler reads them.
    std::vector<std::string> words = words_of(assignment.substr(eq + 1));
    if (words.empty())
        return std::nullopt;
    if (name.ends_with("FLAGS"))
        words.insert(words.begin(), "cc");
    return walk_detached(words, state);
}

std::optional<std::string> check_make_assignments(std::string_view key, ArgList args,
                                                  WalkState& state) {
    if (!state.confinement)
        return std::nullopt;
    for (const std::string& arg : args) {
        const std::string_view a = arg;
        if (a.empty() || a[0] == '-')
            continue;
        const auto eq = a.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::size_t name_end = eq;
        while (name_end > 0 &&
               std::string_view(":+?!").find(a[name_end - 1]) != std::string_view::npos)
            --name_end;
        const std::string_view name = a.substr(0, name_end);
        if (name.empty() || split_white_space(name).size() != 1 || name != trim_white_space(name))
            continue;  // a target or file name holding '=', not an assignment
        const std::string_view value = a.substr(eq + 1);
        // Recipes paste the value into shell command lines.
        if (value.find_first_of("|&;<>$`(){}\n\r") != std::string_view::npos)
            return inline_code_text(key, a);
        if (auto refusal =
                check_assignment(key, std::string(name) + "=" + std::string(value), state))
            return refusal;
    }
    return std::nullopt;
}

std::optional<std::string> check_git_repository(ArgList args, const WalkState& state) {
    if (!state.confinement)
        return std::nullopt;
    const fs::path& root = state.confinement->project_root;
    fs::path here = state.confinement->working_folder;
    std::optional<fs::path> chosen;  // --git-dir or --bare
    const std::size_t end = git_subcommand_index(args).value_or(args.size());
    for (std::size_t i = 0; i < end; ++i) {
        const std::string_view a = args[i];
        std::optional<std::string_view> value;
        const bool folder = a == "-C";
        const bool git_dir = a == "--git-dir" || a.starts_with("--git-dir=");
        if ((folder || a == "--git-dir") && i + 1 < args.size())
            value = args[++i];
        else if (git_dir && a.size() > 10)
            value = a.substr(10);
        else if (in_names({"--work-tree", "--namespace", "--attr-source"}, a))
            ++i;
        if (a == "--bare") {
            chosen = here;
            continue;
        }
        if (!value || (folder && value->empty()))
            continue;
        const auto resolved = resolve_candidate_path(*value, here);
        if (!resolved || resolved->native() == "~")
            return std::nullopt;  // the home folder or a network address: the arguments decide
        if (folder)
            here = *resolved;
        else
            chosen = *resolved;
    }
    if (chosen) {
        const auto repository = repository_of(*chosen);
        if (!repository)
            return std::nullopt;
        return check_repository(*repository, root);
    }
    // Git's own search: at each folder upward a ".git" entry, else the folder itself as a
    // repository.
    for (fs::path folder = here; is_inside(folder, root); folder = folder.parent_path()) {
        const fs::path entry = folder / ".git";
        if (entry_exists(entry)) {
            const auto repository = repository_of(entry);
            return repository ? check_repository(*repository, root) : std::nullopt;
        }
        if (looks_like_git_folder(folder))
            return check_repository(folder, root);
        if (folder == root || folder == folder.parent_path())
            break;
    }
    return std::nullopt;
}

bool in_git_repository(const std::filesystem::path& folder) {
    for (fs::path at = folder;; at = at.parent_path()) {
        if (entry_exists(at / ".git") || looks_like_git_folder(at))
            return true;
        if (at == at.parent_path() || at.empty())
            return false;
    }
}

std::optional<std::string> check_hg(std::string_view key, ArgList args, const WalkState& state) {
    if (!state.confinement)
        return std::nullopt;
    const fs::path& root = state.confinement->project_root;
    fs::path here = state.confinement->working_folder;
    std::optional<fs::path> repository;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--")
            break;
        std::optional<std::string_view> value;
        bool repo = false;
        if (a.starts_with("--")) {
            const std::string_view name = a.substr(2, a.find('=') - 2);
            // hg takes any unambiguous prefix of a long option.
            if (name.size() >= 3 && std::string_view("config").starts_with(name))
                return inline_code_text(key, a);
            const bool cwd = name.size() >= 2 && std::string_view("cwd").starts_with(name);
            repo = name.size() >= 5 && (std::string_view("repository").starts_with(name));
            if (!cwd && !repo)
                continue;
            if (a.find('=') != std::string_view::npos)
                value = a.substr(a.find('=') + 1);
            else if (i + 1 < args.size())
                value = args[++i];
        } else if (a.starts_with("-R")) {
            repo = true;
            if (a.size() > 2)
                value = a.substr(2);
            else if (i + 1 < args.size())
                value = args[++i];
        }
        if (!value)
            continue;
        const auto resolved = resolve_candidate_path(*value, here);
        if (!resolved || resolved->native() == "~")
            return std::nullopt;
        if (repo)
            repository = *resolved;
        else
            here = *resolved;
    }
    if (!repository) {
        for (fs::path folder = here; is_inside(folder, root); folder = folder.parent_path()) {
            if (is_folder(folder / ".hg")) {
                repository = folder;
                break;
            }
            if (folder == root || folder == folder.parent_path())
                break;
        }
    }
    if (!repository || !is_inside(*repository, root))
        return std::nullopt;
    for (std::string_view name : {"hgrc", "hgrc-not-shared", "sharedpath"}) {
        const fs::path file = *repository / ".hg" / std::string(name);
        if (!entry_exists(file))
            continue;
        const auto text = platform::read_regular_file(file, kHgrcReadLimit);
        if (name == "sharedpath" || !text || !is_plain_hgrc(*text)) {
            return shown_path(file, root) + ": " + std::string(key) +
                   " reads settings from this file, which can run commands (hooks, aliases, "
                   "extensions) and is not protected like .git, so " +
                   std::string(key) + " may not run " + std::string(kConfinedRule);
        }
    }
    return std::nullopt;
}

std::optional<std::string> check_svn(std::string_view key, ArgList args) {
    constexpr auto kSettings = std::to_array<std::string_view>({"config-option", "config-dir"});
    constexpr auto kPrograms =
        std::to_array<std::string_view>({"diff-cmd", "diff3-cmd", "editor-cmd"});
    if (const auto option = named_long_option(args, kSettings))
        return inline_code_text(key, *option);
    if (const auto option = named_long_option(args, kPrograms))
        return program_text(key, *option);
    return std::nullopt;
}

}  // namespace praxle::agent::confine_detail
