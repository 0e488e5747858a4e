// Git reads that print the repository's settings. A remote's address may carry a password or a
// token ("https://user:token@host/repo"), and the settings may hold more (an HTTP header with a
// token, a mail password), so what prints them asks while commands are confined: every config
// read and git var -l, and the forms of git remote and ls-remote that print addresses when Git
// says some address holds a user part that may be a secret. Also here: the aliases of Git's
// settings, which the guard reads to see what an alias runs.

#include <algorithm>
#include <array>

#include "confine_internal.hpp"
#include "praxle/agent/confine.hpp"
#include "praxle/agent/git_args.hpp"
#include "praxle/base/text.hpp"

namespace praxle::agent::confine_detail {

namespace {

constexpr std::string_view kAsk =
    "; commands are kept inside the project folder (Settings → Agent)";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_scheme_char(char c) {
    return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.';
}

// The git remote forms that print no address; any other form, and the listing with -v, does.
constexpr auto kQuietRemoteActions = std::to_array<std::string_view>(
    {"add", "rename", "remove", "rm", "set-head", "set-branches", "set-url"});

bool remote_prints_addresses(ArgList rest) {
    bool verbose = false;
    for (const std::string& arg : rest) {
        const std::string_view a = arg;
        if (a == "--")
            break;
        if (is_long_option_abbrev(a, "verbose") ||
            (is_short_cluster(a) && a.find('v') != std::string_view::npos)) {
            verbose = true;
            continue;
        }
        if (a.starts_with('-'))
            continue;
        return !in_names(kQuietRemoteActions, a);
    }
    return verbose;
}

// An address whose user part holds a password ("https://user:pw@host") or may be a token
// ("https://ghp_x@host"); the user name of an ssh address ("ssh://git@host") is no secret.
bool holds_credentials(std::string_view text) {
    for (auto sep = text.find("://"); sep != std::string_view::npos;
         sep = text.find("://", sep + 3)) {
        std::size_t begin = sep;
        while (begin > 0 && is_scheme_char(text[begin - 1]))
            --begin;
        const std::string scheme = ascii_lower(text.substr(begin, sep - begin));
        std::size_t end = sep + 3;
        while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
               !is_space(text[end]))
            ++end;
        const std::string_view authority = text.substr(sep + 3, end - sep - 3);
        const auto at = authority.rfind('@');
        if (at == std::string_view::npos)
            continue;
        if (authority.substr(0, at).find(':') != std::string_view::npos)
            return true;
        if (scheme != "ssh" && scheme != "git+ssh" && scheme != "ssh+git")
            return true;
    }
    return false;
}

std::string settings_text(std::string_view what) {
    return "git " + std::string(what) +
           " prints Git's settings, which may hold a password or token (in a remote's address "
           "or an HTTP header)" +
           std::string(kAsk);
}

// Whether some remote address the command may print holds a password or token, as Git's
// settings tell (remote.*.url and pushurl, and the url.*.insteadOf rewrites of every address);
// none: Git could not tell, with why.
std::optional<bool> remotes_hold_credentials(ArgList args, std::size_t subcommand, WalkState& state,
                                             std::string& why) {
    const GuardGit* given = state.git;
    const GuardGit git = given && *given ? *given : GuardGit(run_guard_git);
    std::vector<std::string> command = repository_options(args, subcommand);
    command.insert(command.end(), {"config", "--list", "-z"});
    const GuardGitAnswer answer = git(state.confinement->working_folder, command, {});
    if (answer.kind == GuardGitAnswer::Kind::NotRepository)
        return false;  // no repository: no remotes either
    if (answer.kind == GuardGitAnswer::Kind::Failed) {
        why = answer.text;
        return std::nullopt;
    }
    for (std::string_view entry : split_nul(answer.text)) {
        const std::string key = ascii_lower(entry.substr(0, entry.find('\n')));
        if ((key.starts_with("remote.") || key.starts_with("url.")) && holds_credentials(entry))
            return true;
    }
    return false;
}

void note(WalkState& state, std::string text) {
    if (!state.outside_note)
        state.outside_note = std::move(text);
}

// Git's own subcommands, which no alias can stand for (Git ignores aliases that hide them).
// clang-format off
constexpr auto kGitCommands = std::to_array<std::string_view>({
    "add", "am", "annotate", "apply", "archive", "backfill", "bisect", "blame", "branch",
    "bugreport", "bundle", "cat-file", "check-attr", "check-ignore", "check-mailmap",
    "check-ref-format", "checkout", "checkout-index", "cherry", "cherry-pick", "clean", "clone",
    "column", "commit", "commit-graph", "commit-tree", "config", "count-objects", "credential",
    "credential-cache", "credential-store", "daemon", "describe", "diagnose", "diff",
    "diff-files", "diff-index", "diff-pairs", "diff-tree", "difftool", "fast-export",
    "fast-import", "fetch", "fetch-pack", "filter-branch", "fmt-merge-msg", "for-each-ref",
    "for-each-repo", "format-patch", "fsck", "fsck-objects", "gc", "get-tar-commit-id", "grep",
    "hash-object", "help", "hook", "http-backend", "http-fetch", "http-push", "imap-send",
    "index-pack", "init", "init-db", "instaweb", "interpret-trailers", "last-modified", "log",
    "ls-files", "ls-remote", "ls-tree", "mailinfo", "mailsplit", "maintenance", "merge",
    "merge-base", "merge-file", "merge-index", "merge-octopus", "merge-one-file", "merge-ours",
    "merge-recursive", "merge-recursive-ours", "merge-recursive-theirs", "merge-resolve",
    "merge-subtree", "merge-tree", "mergetool", "mktag", "mktree", "multi-pack-index", "mv",
    "name-rev", "notes", "pack-objects", "pack-redundant", "pack-refs", "patch-id", "prune",
    "prune-packed", "pull", "push", "quiltimport", "range-diff", "read-tree", "rebase",
    "receive-pack", "reflog", "refs", "remote", "remote-ext", "remote-fd", "remote-ftp",
    "remote-ftps", "remote-http", "remote-https", "repack", "replace", "replay", "repo",
    "request-pull", "rerere", "reset", "restore", "rev-list", "rev-parse", "revert", "rm",
    "send-email", "send-pack", "shell", "shortlog", "show", "show-branch", "show-index",
    "show-ref", "sparse-checkout", "stage", "stash", "status", "stripspace", "submodule",
    "subtree", "switch", "symbolic-ref", "tag", "unpack-file", "unpack-objects", "update-index",
    "update-ref", "update-server-info", "upload-archive", "upload-pack", "var", "verify-commit",
    "verify-pack", "verify-tag", "version", "whatchanged", "worktree", "write-tree"});
// clang-format on

// An alias's words as Git splits them: blanks apart, quotes and backslashes as a shell's (no
// expansions); none for an unclosed quote, on which Git fails.
std::optional<std::vector<std::string>> split_alias(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                word += c;
        } else if (c == '\\' && i + 1 < text.size()) {
            word += text[++i];
            in_word = true;
        } else if (quote == '"') {
            if (c == '"')
                quote = 0;
            else
                word += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (is_space(c)) {
            if (in_word)
                words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (quote != 0)
        return std::nullopt;
    if (in_word)
        words.push_back(std::move(word));
    return words;
}

// The value of alias.`name` in Git's settings (Git reads the name without regard to case; the
// last value wins): none when there is no such alias.
std::optional<std::string> alias_value(std::string_view settings, std::string_view name) {
    const std::string wanted = "alias." + ascii_lower(name);
    std::optional<std::string> value;
    for (std::string_view entry : split_nul(settings)) {
        const auto newline = entry.find('\n');
        if (ascii_lower(entry.substr(0, newline)) != wanted)
            continue;
        value = newline == std::string_view::npos ? std::string()
                                                  : std::string(entry.substr(newline + 1));
    }
    return value;
}

}  // namespace

std::optional<std::string> expand_git_aliases(ArgList args, WalkState& state,
                                              std::vector<std::string>& expanded) {
    // Git gives up on a chain of aliases that comes back to one it expanded; a bound on the
    // chain stands in for that.
    constexpr int kMaxAliases = 16;
    expanded.clear();
    std::vector<std::string> current(args.begin(), args.end());
    for (int step = 0; step < kMaxAliases; ++step) {
        const auto p = git_subcommand_index(current);
        if (!p)
            return std::nullopt;
        const std::string sub = current[*p];
        if (in_names(kGitCommands, sub) || sub.empty() || sub.starts_with('-'))
            return std::nullopt;
        if (state.per_folder) {
            note(state, "git " + sub +
                            ": Praxle could not check whether it is an alias and what it runs "
                            "(find runs it in every folder it reaches)" +
                            std::string(kAsk));
            return std::nullopt;
        }
        const GuardGit* given = state.git;
        const GuardGit git = given && *given ? *given : GuardGit(run_guard_git);
        std::vector<std::string> command = repository_options(current, *p);
        command.insert(command.end(), {"config", "--list", "-z"});
        const GuardGitAnswer answer = git(state.confinement->working_folder, command, {});
        if (answer.kind == GuardGitAnswer::Kind::NotRepository)
            return std::nullopt;  // outside a repository the guard has no settings to read
        if (answer.kind == GuardGitAnswer::Kind::Failed) {
            note(state, "git " + sub + ": Praxle could not check whether it is an alias (" +
                            answer.text + ")" + std::string(kAsk));
            return std::nullopt;
        }
        const auto value = alias_value(answer.text, sub);
        if (!value)
            return std::nullopt;  // no alias: Git runs its own command of that name or fails
        if (std::string_view(*value).starts_with('!'))
            return "git " + sub +
                   " is an alias that runs a shell command, which can run anything, so it isn't "
                   "allowed " +
                   std::string(kConfinedRule);
        const auto words = split_alias(*value);
        if (!words || words->empty()) {
            note(state,
                 "git " + sub + ": Praxle could not read what its alias runs" + std::string(kAsk));
            return std::nullopt;
        }
        std::vector<std::string> next(current.begin(),
                                      current.begin() + static_cast<std::ptrdiff_t>(*p));
        next.insert(next.end(), words->begin(), words->end());
        next.insert(next.end(), current.begin() + static_cast<std::ptrdiff_t>(*p) + 1,
                    current.end());
        current = std::move(next);
        expanded = current;
    }
    return "git " + std::string(args[git_subcommand_index(args).value_or(0)]) +
           " is an alias that leads to too many other aliases, so it isn't allowed " +
           std::string(kConfinedRule);
}

void note_git_settings_reads(ArgList args, WalkState& state) {
    if (!state.confinement || state.outside_note)
        return;
    const auto p = git_subcommand_index(args);
    if (!p)
        return;
    const std::string_view sub = args[*p];
    const ArgList rest = args.subspan(*p + 1);
    if (sub == "config") {
        // Only reads get here: check_git_args refuses the rest.
        if (git_config_is_read_only(rest))
            note(state, settings_text("config"));
        return;
    }
    if (sub == "var") {
        if (std::any_of(rest.begin(), rest.end(), [](const std::string& a) { return a == "-l"; }))
            note(state, settings_text("var -l"));
        return;
    }
    // request-pull prints the address of the remote it is given by name.
    const bool prints = sub == "ls-remote" || sub == "request-pull" ||
                        (sub == "remote" && remote_prints_addresses(rest));
    if (!prints)
        return;
    if (state.per_folder) {
        note(state, "git " + std::string(sub) +
                        ": Praxle could not check whether the remote addresses it prints hold a "
                        "password or token (find runs it in every folder it reaches)" +
                        std::string(kAsk));
        return;
    }
    std::string why;
    const auto credentials = remotes_hold_credentials(args, *p, state, why);
    if (!credentials) {
        note(state, "git " + std::string(sub) +
                        ": Praxle could not check whether the remote addresses it prints hold a "
                        "password or token (" +
                        why + ")" + std::string(kAsk));
    } else if (*credentials) {
        note(state, "git " + std::string(sub) +
                        " prints the addresses of the repository's remotes, and one of them holds "
                        "a password or token" +
                        std::string(kAsk));
    }
}

}  // namespace praxle::agent::confine_detail
