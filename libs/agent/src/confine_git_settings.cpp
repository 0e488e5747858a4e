// Git reads that print the repository's settings. A remote's address may carry a password or a
// token ("https://user:token@host/repo"), and the settings may hold more (an HTTP header with a
// token, a mail password), so what prints them asks while commands are confined: every config
// read and git var -l, and the forms of git remote and ls-remote that print addresses when Git
// says some address holds a user part that may be a secret.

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

}  // namespace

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
    const bool prints = sub == "ls-remote" || (sub == "remote" && remote_prints_addresses(rest));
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
