#include "praxle/agent/git_args.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "praxle/base/text.hpp"
#include "praxle/workspace/protection.hpp"

namespace praxle::agent {

namespace {

using GitArgs = std::span<const std::string>;

// Global options whose value is the next argument when written alone.
constexpr std::array<std::string_view, 9> kGlobalValueOptions{"-C",
                                                              "-c",
                                                              "--git-dir",
                                                              "--work-tree",
                                                              "--namespace",
                                                              "--config-env",
                                                              "--attr-source",
                                                              "--shallow-file",
                                                              "--super-prefix"};

constexpr std::array<std::string_view, 29> kNetworkSchemes{
    "http",      "https",    "ftp",      "ftps",       "ssh",   "sftp",    "git",         "git+ssh",
    "git+https", "git+http", "ws",       "wss",        "s3",    "gs",      "rsync",       "svn",
    "tcp",       "udp",      "postgres", "postgresql", "mysql", "mongodb", "mongodb+srv", "redis",
    "rediss",    "amqp",     "amqps",    "docker",     "oci"};

bool listed(std::span<const std::string_view> names, std::string_view text) {
    return std::ranges::find(names, text) != names.end();
}

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// The position of the subcommand: the first argument that is empty or no option, skipping the
// values of the global options that take one.
std::optional<std::size_t> subcommand_position(GitArgs args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.empty() || arg[0] != '-')
            return i;
        if (listed(kGlobalValueOptions, arg))
            ++i;
    }
    return std::nullopt;
}

// One of the network schemes (ASCII case ignored) before the first "://".
bool names_network_address(std::string_view text) {
    const auto cut = text.find("://");
    if (cut == std::string_view::npos)
        return false;
    return listed(kNetworkSchemes, ascii_lower(text.substr(0, cut)));
}

// ":!x", ":^x", or ":(…)x" whose magic words before the first ')' include "exclude".
bool is_exclusion_pathspec(std::string_view arg) {
    if (arg.starts_with(":!") || arg.starts_with(":^"))
        return true;
    if (!arg.starts_with(":("))
        return false;
    std::string_view magic = arg.substr(2);
    magic = magic.substr(0, magic.find(')'));
    while (true) {
        const auto comma = magic.find(',');
        if (magic.substr(0, comma) == "exclude")
            return true;
        if (comma == std::string_view::npos)
            return false;
        magic.remove_prefix(comma + 1);
    }
}

// The arguments of a git command line that are not paths: operands of subcommands that take no
// paths (rm --cached, reset without --hard and its kin, restore --staged, check-ignore),
// exclusion pathspecs and commit messages.
std::vector<bool> git_non_path_marks(GitArgs args) {
    std::vector<bool> marks(args.size(), false);
    const auto sub = subcommand_position(args);
    if (!sub)
        return marks;
    const std::string& subcommand = args[*sub];
    const std::size_t first = *sub + 1;

    std::size_t dashes = args.size();
    for (std::size_t i = first; i < args.size(); ++i) {
        if (args[i] == "--") {
            dashes = i;
            break;
        }
    }
    auto seen = [&](std::initializer_list<std::string_view> names) {
        for (std::size_t i = first; i < dashes; ++i) {
            if (std::ranges::find(names, args[i]) != names.end())
                return true;
        }
        return false;
    };
    const bool patch = seen({"--patch", "-p"});
    bool operands_not_paths = false;
    if (subcommand == "rm")
        operands_not_paths = seen({"--cached"});
    else if (subcommand == "reset")
        operands_not_paths = !patch && !seen({"--hard", "--merge", "--keep"});
    else if (subcommand == "restore")
        operands_not_paths =
            seen({"--staged", "-S"}) && !seen({"--patch", "-p", "--worktree", "-W"});
    else if (subcommand == "check-ignore")
        operands_not_paths = true;
    const bool messages = subcommand == "commit" || subcommand == "tag" || subcommand == "merge" ||
                          subcommand == "stash" || subcommand == "notes";

    for (std::size_t i = first; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool operand = i > dashes || !arg.starts_with('-');
        const bool after_list_file = i > first && args[i - 1] == "--pathspec-from-file";
        if (operands_not_paths && operand && !after_list_file)
            marks[i] = true;
        if (is_exclusion_pathspec(arg))
            marks[i] = true;
        if (messages) {
            if ((arg == "-m" || arg == "--message") && i + 1 < args.size())
                marks[i + 1] = true;
            if (arg.starts_with("--message=") || (arg.starts_with("-m") && arg.size() > 2))
                marks[i] = true;
        }
    }
    return marks;
}

// Git's short pathspec magic ends with ':' after its signature characters: ":/:x" is x at the top.
std::string_view drop_short_magic(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == '/' || text[i] == '!' || text[i] == '^'))
        ++i;
    if (i > 0 && i < text.size() && text[i] == ':')
        return text.substr(i + 1);
    return text;
}

// "." dropped, ".." takes the last kept component off (and vanishes at the top), '/' and '\' both
// separate; joined with '/'.
std::string normalise_lexically(std::string_view text) {
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = start;
        while (end < text.size() && !is_separator(text[end]))
            ++end;
        const std::string_view part = text.substr(start, end - start);
        if (part == "..") {
            if (!kept.empty())
                kept.pop_back();
        } else if (!part.empty() && part != ".") {
            kept.push_back(part);
        }
        start = end + 1;
    }
    std::string joined;
    for (const auto part : kept) {
        if (!joined.empty())
            joined += '/';
        joined += part;
    }
    return joined;
}

}  // namespace

std::optional<std::string> check_git_args(std::span<const std::string>) {
    return std::string("git arguments are not checked yet, so every git command asks first");
}

std::optional<std::pair<std::string, std::string>> find_protected_git_path(
    std::span<const std::string> args, bool every_positional_is_path) {
    const auto sub = subcommand_position(args);
    if (!sub)
        return std::nullopt;
    const std::vector<bool> marks = git_non_path_marks(args);
    bool after_dashes = false;
    for (std::size_t i = *sub + 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--" && !after_dashes) {
            after_dashes = true;
            continue;
        }
        if (marks[i])
            continue;
        if (arg.starts_with('-') && !after_dashes)
            continue;
        if (names_network_address(arg))
            continue;

        std::string_view path;
        if (const auto colon = arg.find(':'); colon != std::string_view::npos) {
            path = arg.substr(colon + 1);
            if (path.size() >= 2 && path[1] == ':' && path[0] >= '0' && path[0] <= '9')
                path.remove_prefix(2);  // the stage form ":1:path"
            if (arg.starts_with(':'))
                path = drop_short_magic(path);
            if (path.empty())
                continue;
        } else {
            if (!every_positional_is_path && !after_dashes)
                continue;
            path = arg;
        }
        if (path.starts_with('(')) {
            const auto close = path.find(')');
            if (close == std::string_view::npos)
                continue;
            path.remove_prefix(close + 1);
            if (path.empty())
                continue;
        }
        while (!path.empty() && is_separator(path.front()))
            path.remove_prefix(1);
        if (path.empty())
            continue;
        if (const auto reason = workspace::protection_reason(normalise_lexically(path)))
            return std::pair{std::string(arg), std::string(*reason)};
    }
    return std::nullopt;
}

}  // namespace praxle::agent
