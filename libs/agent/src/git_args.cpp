#include "praxle/agent/git_args.hpp"

#include <vector>

#include "praxle/agent/confine.hpp"
#include "praxle/workspace/protection.hpp"

namespace praxle::agent {

namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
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
    const auto sub = git_subcommand_index(args);
    if (!sub)
        return std::nullopt;
    const std::vector<bool> marks = find_non_path_args("git", args);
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
        if (is_network_url(arg))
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
