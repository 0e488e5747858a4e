#include "praxle/agent/git_args.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "confine_internal.hpp"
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

std::string refusal(std::string_view x) {
    return "git " + std::string(x) + " can run any command, which isn't allowed " +
           std::string(confine_detail::kConfinedRule);
}

std::string content_refusal(std::string_view x) {
    return "git " + std::string(x) + " can print what protected files hold, which isn't allowed " +
           std::string(confine_detail::kConfinedRule);
}

bool in_list(std::span<const std::string_view> list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// Global options allowed before the subcommand, by name.
constexpr auto kGlobalOptions = std::to_array<std::string_view>({"-C",
                                                                 "-P",
                                                                 "-v",
                                                                 "-h",
                                                                 "--bare",
                                                                 "--help",
                                                                 "--git-dir",
                                                                 "--version",
                                                                 "--no-pager",
                                                                 "--man-path",
                                                                 "--work-tree",
                                                                 "--namespace",
                                                                 "--no-advice",
                                                                 "--html-path",
                                                                 "--info-path",
                                                                 "--attr-source",
                                                                 "--no-lazy-fetch",
                                                                 "--glob-pathspecs",
                                                                 "--icase-pathspecs",
                                                                 "--noglob-pathspecs",
                                                                 "--no-optional-locks",
                                                                 "--literal-pathspecs",
                                                                 "--no-replace-objects"});

// Global options whose value is the next argument when written alone.
constexpr auto kGlobalValueOptions = std::to_array<std::string_view>(
    {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env", "--attr-source",
     "--shallow-file", "--super-prefix"});

constexpr auto kRefusedSubcommands =
    std::to_array<std::string_view>({"daemon", "difftool", "instaweb", "mergetool", "send-email",
                                     "merge-index", "filter-branch", "for-each-repo"});

constexpr auto kTransportSubcommands =
    std::to_array<std::string_view>({"clone", "fetch", "pull", "push", "ls-remote", "send-pack",
                                     "fetch-pack", "archive", "remote", "submodule"});

constexpr auto kConfigReads =
    std::to_array<std::string_view>({"-l", "--get", "--list", "--get-all", "--get-color",
                                     "--get-regexp", "--get-urlmatch", "--get-colorbool"});
constexpr auto kConfigValueOptions =
    std::to_array<std::string_view>({"-f", "--url", "--file", "--type", "--value", "--default"});
constexpr auto kConfigOtherOptions = std::to_array<std::string_view>(
    {"-z", "--int", "--all", "--null", "--bool", "--path", "--local", "--global", "--system",
     "--regexp", "--worktree", "--includes", "--name-only", "--show-scope", "--show-origin",
     "--bool-or-int", "--expiry-date", "--no-includes", "--fixed-value"});

// Plumbing that prints, packs or writes out objects named by their ids, so the secret-attributes
// file that keeps protected files out of diffs never applies.
constexpr auto kObjectDumpers =
    std::to_array<std::string_view>({"fast-export", "pack-objects", "unpack-file"});

// The subcommands that print diffs, where -a is --text.
constexpr auto kDiffPrinters =
    std::to_array<std::string_view>({"diff", "diff-tree", "diff-index", "diff-files", "log", "show",
                                     "whatchanged", "format-patch", "range-diff", "reflog"});

// Revision options of git show that add every object some refs (or the index) point at, blobs
// and trees among them, which show prints whole.
constexpr auto kShowRefSets =
    std::to_array<std::string_view>({"--all", "--branches", "--tags", "--remotes", "--glob",
                                     "--reflog", "--alternate-refs", "--stdin"});

// The letters of diff options that take the rest of a short cluster as their value (-U5, -M50%,
// -Sneedle, -n3, -L1,5:f ...).
constexpr std::string_view kDiffValueLetters = "UMCBlSGOXnLI";

// cat-file that only tells an object's type, size or existence.
bool cat_file_only_describes(std::span<const std::string> rest) {
    bool query = false;
    for (const std::string& a : rest) {
        if (a == "-t" || a == "-s" || a == "-e")
            query = true;
        else if (a.starts_with('-') && a != "--allow-unknown-type")
            return false;
    }
    return query;
}

// The file of a log -L range ("1,5:path", ":funcname:path", "/regex/,+3:path"): the text after
// some ':', which a function name or a regular expression may hold too, so every tail counts.
std::optional<std::string_view> log_range_reason(std::string_view range) {
    for (auto colon = range.find(':'); colon != std::string_view::npos;
         colon = range.find(':', colon + 1)) {
        std::string_view path = range.substr(colon + 1);
        while (!path.empty() && is_separator(path.front()))
            path.remove_prefix(1);
        if (path.empty())
            continue;
        if (const auto reason = workspace::protection_reason(normalise_git_path(path)))
            return reason;
    }
    return std::nullopt;
}

// The subcommand's arguments before "--" (what follows it is paths).
std::span<const std::string> options_part(std::span<const std::string> rest) {
    const auto dashes = std::find(rest.begin(), rest.end(), "--");
    return rest.first(static_cast<std::size_t>(dashes - rest.begin()));
}

}  // namespace

std::string normalise_git_path(std::string_view text) {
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

bool is_exclusion_pathspec(std::string_view arg) {
    if (!arg.starts_with(':'))
        return false;
    if (arg.starts_with(":(")) {
        const auto close = arg.find(')');
        std::string_view magic = arg.substr(2, close == std::string_view::npos ? close : close - 2);
        while (true) {
            const auto comma = magic.find(',');
            if (magic.substr(0, comma) == "exclude")
                return true;
            if (comma == std::string_view::npos)
                return false;
            magic.remove_prefix(comma + 1);
        }
    }
    const std::string_view signature = arg.substr(1, arg.find_first_not_of("/!^", 1) - 1);
    return signature.find_first_of("!^") != std::string_view::npos;
}

bool is_long_option_abbrev(std::string_view arg, std::string_view word) {
    if (arg.size() < 2 || !arg.starts_with("--"))
        return false;
    std::string_view name = arg.substr(2);
    name = name.substr(0, name.find('='));
    return !name.empty() && name.size() <= word.size() && word.starts_with(name);
}

bool short_cluster_has_letter(std::string_view arg, std::string_view danger,
                              std::string_view value) {
    if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-')
        return false;
    for (std::size_t i = 1; i < arg.size(); ++i) {
        if (danger.find(arg[i]) != std::string_view::npos)
            return true;
        if (value.find(arg[i]) != std::string_view::npos)
            return false;
    }
    return false;
}

bool has_exact_arg(std::span<const std::string> args, std::string_view word) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a == word; });
}

std::optional<std::string> find_long_option(std::span<const std::string> args,
                                            std::string_view word) {
    for (const std::string& a : args) {
        if (is_long_option_abbrev(a, word))
            return a;
    }
    return std::nullopt;
}

bool git_config_is_read_only(std::span<const std::string> args) {
    if (args.empty())
        return false;
    bool read = false;
    std::size_t i = 0;
    if (args[0] == "get" || args[0] == "list") {
        read = true;
        i = 1;
    }
    std::size_t positionals = 0;
    bool dotted = false;
    for (; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a.empty() || !a.starts_with('-')) {
            ++positionals;
            dotted = a.find('.') != std::string_view::npos;
            continue;
        }
        const std::string_view name = a.substr(0, a.find('='));
        if (in_list(kConfigReads, name)) {
            read = true;
        } else if (in_list(kConfigValueOptions, name)) {
            if (a.find('=') == std::string_view::npos)
                ++i;
        } else if (!in_list(kConfigOtherOptions, name)) {
            return false;
        }
    }
    return read || (positionals == 1 && dotted);
}

std::optional<std::string> check_git_args(std::span<const std::string> args) {
    const auto p = git_subcommand_index(args);
    const std::size_t end = p.value_or(args.size());
    for (std::size_t i = 0; i < end; ++i) {
        const std::string_view a = args[i];
        if (!in_list(kGlobalOptions, a.substr(0, a.find('='))))
            return refusal(a);
        if (in_list(kGlobalValueOptions, a))
            ++i;
    }
    if (!p)
        return std::nullopt;
    const std::string_view sub = args[*p];
    const std::span<const std::string> rest = args.subspan(*p + 1);
    // Git's internal helpers take the rules' words apart from their subcommands
    // ("bisect--helper run", "submodule--helper foreach").
    if (in_list(kRefusedSubcommands, sub) || sub.find("--") != std::string_view::npos)
        return refusal(sub);

    auto any = [&](auto test) { return std::any_of(rest.begin(), rest.end(), test); };
    if (sub == "grep" && any([](const std::string& a) {
            return short_cluster_has_letter(a, "O", "efABCm") ||
                   is_long_option_abbrev(a, "open-files-in-pager");
        }))
        return refusal("grep --open-files-in-pager");
    if (sub == "clone") {
        if (any([](const std::string& a) { return short_cluster_has_letter(a, "cu", "obj"); }))
            return refusal("clone -c or -u");
        if (find_long_option(rest, "config"))
            return refusal("clone --config");
    }
    if ((sub == "clone" || sub == "init") && find_long_option(rest, "template"))
        return refusal("--template");
    if (sub == "config" && !git_config_is_read_only(rest))
        return refusal("config");
    if (sub == "rebase" && any([](const std::string& a) {
            return short_cluster_has_letter(a, "x", "sXCS") || is_long_option_abbrev(a, "exec");
        }))
        return refusal("rebase --exec");
    if (sub == "bisect" && has_exact_arg(rest, "run"))
        return refusal("bisect run");
    if (sub == "submodule" && has_exact_arg(rest, "foreach"))
        return refusal("submodule foreach");
    // A hook is a program of the repository's.
    if (sub == "hook" && has_exact_arg(rest, "run"))
        return refusal("hook run");

    if (in_list(kTransportSubcommands, sub)) {
        for (std::string_view word : {"upload-pack", "receive-pack", "exec"}) {
            if (auto found = find_long_option(rest, word))
                return refusal(*found);
        }
        for (const std::string& a : rest) {
            if (a.starts_with("ext::") || a.starts_with("fd::"))
                return refusal(a);
        }
        return std::nullopt;
    }
    for (const std::string& a : rest) {
        if (a.starts_with("--upload-pack") || a.starts_with("--receive-pack") ||
            a.starts_with("--exec"))
            return refusal(a);
    }
    return std::nullopt;
}

std::optional<std::string> check_git_content_args(std::span<const std::string> args) {
    const auto p = git_subcommand_index(args);
    if (!p)
        return std::nullopt;
    const std::string_view sub = args[*p];
    const std::span<const std::string> rest = args.subspan(*p + 1);
    const std::span<const std::string> options = options_part(rest);

    if (in_list(kObjectDumpers, sub) || (sub == "cat-file" && !cat_file_only_describes(rest)))
        return content_refusal(sub);
    if (sub == "bundle" && has_exact_arg(options, "create"))
        return content_refusal("bundle create");
    // Without --write-tree (or with three trees) merge-tree prints the merged files.
    if (sub == "merge-tree" && !has_exact_arg(options, "--write-tree"))
        return content_refusal("merge-tree without --write-tree");
    // The other repository's upload-archive sends whole trees; "." is this one.
    if (sub == "archive") {
        if (auto remote = find_long_option(options, "remote"))
            return content_refusal(*remote);
    }
    // format-patch writes binary files in full unless told not to.
    if (sub == "format-patch" && !has_exact_arg(options, "--no-binary"))
        return content_refusal("format-patch without --no-binary");
    for (const std::string& a : options) {
        // The blobs the index holds, every one printed by show and packed by the object plumbing.
        if (a == "--indexed-objects")
            return content_refusal(a);
        // The ref formats' raw atoms print the object a ref (or a tag) points at, blob or not.
        if (a.find("%(raw") != std::string::npos || a.find("%(*raw") != std::string::npos)
            return content_refusal(a);
        if (sub == "show" && in_list(kShowRefSets, std::string_view(a).substr(0, a.find('='))))
            return content_refusal("show " + a);
        // --text prints files the attributes mark as binary; --binary encodes them whole. "--b"
        // is ambiguous in every diff.
        if (a == "--text" || (a.size() >= 4 && is_long_option_abbrev(a, "binary")))
            return content_refusal(a);
    }
    // A note is a blob of any content, a protected file's among them, printed whole.
    if (sub == "notes" && has_exact_arg(options, "show"))
        return content_refusal("notes show");
    // checkout-index writes the index's files under temporary names or after a prefix, where a
    // protected file's content lands under a harmless name.
    if (sub == "checkout-index") {
        for (std::string_view word : {"temp", "prefix"}) {
            if (auto found = find_long_option(options, word))
                return content_refusal(*found);
        }
    }
    // stash show and stash list take the diff options of log.
    const bool stash_diff = sub == "stash" && !options.empty() &&
                            (options.front() == "show" || options.front() == "list");
    if (in_list(kDiffPrinters, sub) || stash_diff) {
        for (const std::string& a : options) {
            if (short_cluster_has_letter(a, "a", kDiffValueLetters))
                return content_refusal(a);
        }
    }
    if (sub == "grep") {
        for (const std::string& a : options) {
            if (short_cluster_has_letter(a, "a", "efABCm"))
                return content_refusal(a);
        }
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> find_protected_git_path(
    std::span<const std::string> args, bool every_positional_is_path) {
    const auto sub = git_subcommand_index(args);
    if (!sub)
        return std::nullopt;
    const std::vector<bool> marks = find_non_path_args("git", args);
    // blame and annotate read their operand as a file of the revision, present in the working
    // tree or not.
    const bool operands_are_paths =
        every_positional_is_path || args[*sub] == "blame" || args[*sub] == "annotate";
    bool after_dashes = false;
    for (std::size_t i = *sub + 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--" && !after_dashes) {
            after_dashes = true;
            continue;
        }
        if (marks[i])
            continue;
        if (arg.starts_with("-L") && !after_dashes) {
            const std::string_view range = arg.size() > 2        ? arg.substr(2)
                                           : i + 1 < args.size() ? std::string_view(args[i + 1])
                                                                 : std::string_view();
            if (const auto reason = log_range_reason(range))
                return std::pair{std::string(arg.size() > 2 ? arg : range), std::string(*reason)};
        }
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
            if (!operands_are_paths && !after_dashes)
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
        if (const auto reason = workspace::protection_reason(normalise_git_path(path)))
            return std::pair{std::string(arg), std::string(*reason)};
    }
    return std::nullopt;
}

}  // namespace praxle::agent
