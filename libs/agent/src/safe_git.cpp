// The read-only Git commands that may run without asking.

#include <algorithm>
#include <array>

#include "confine_internal.hpp"
#include "praxle/agent/git_args.hpp"
#include "praxle/agent/safe_commands.hpp"
#include "praxle/git/run.hpp"
#include "safe_commands_detail.hpp"

namespace praxle::agent {

namespace {

using safe_detail::listed;
using safe_detail::NameList;

bool contains_text(std::string_view text, Args args) {
    return std::ranges::find(args, text) != args.end();
}

bool is_short_cluster(std::string_view arg) {
    return arg.size() >= 2 && arg[0] == '-' && arg[1] != '-';
}

bool is_leading_part(std::string_view name, std::string_view word) {
    return !name.empty() && word.starts_with(name);
}

constexpr NameList<7> kReadOnlySubcommands{"status", "log",       "diff",    "show",
                                           "blame",  "rev-parse", "ls-files"};

// Long options that write a file, read from elsewhere, run a driver or pick another repository;
// Git takes any unambiguous abbreviation of them.
constexpr NameList<12> kRefusedLongOptions{
    "output",    "ext-diff",   "textconv", "no-index",         "exec-path",     "git-dir",
    "work-tree", "config-env", "contents", "ignore-revs-file", "pickaxe-regex", "remerge-diff"};
constexpr NameList<9> kDiffMergesValues{
    "1", "c", "cc", "off", "none", "separate", "combined", "first-parent", "dense-combined"};
constexpr NameList<5> kTextModeOptions{"--text", "--bin", "--bina", "--binar", "--binary"};

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Every revision and path is a plain relative path inside the workspace: with a path outside the
// work tree, or outside any repository, git diff compares and prints any two files (as
// --no-index does), and the other reads list or blame files elsewhere.
bool positionals_stay_inside(Args rest) {
    bool after_dashes = false;
    for (const std::string_view arg : rest) {
        if (!after_dashes && arg == "--") {
            after_dashes = true;
            continue;
        }
        if (!after_dashes && !arg.empty() && arg[0] == '-')
            continue;
        if (!is_plain_relative_path(arg) && !is_exclusion_pathspec(arg))
            return false;
    }
    return true;
}

}  // namespace

bool is_safe_git_read(Args args) {
    if (args.empty() || !listed(kReadOnlySubcommands, args[0]))
        return false;
    const std::string_view sub = args[0];
    const bool shows_changes = sub == "log" || sub == "diff" || sub == "show";
    if ((shows_changes || sub == "blame") &&
        (!contains_text("--no-ext-diff", args) || !contains_text("--no-textconv", args)))
        return false;
    if (has_unsafe_git_option(args))
        return false;
    // The index's objects and show over sets of refs print blobs whole, by no path the rules
    // below could read.
    if (shows_changes && check_git_content_args(args))
        return false;
    if (sub == "log" &&
        std::ranges::any_of(args, [](std::string_view arg) { return arg.starts_with("-L"); }))
        return false;
    if (shows_changes && (has_text_mode_flag(args) || contains_text("-m", args)))
        return false;
    if ((sub == "diff" || sub == "show") && !are_revision_args_plain(args.subspan(1)))
        return false;
    if (!positionals_stay_inside(args.subspan(1)))
        return false;
    return !find_protected_git_path(args, true);
}

bool has_unsafe_git_option(Args args) {
    for (const std::string_view arg : args) {
        if (arg.size() < 2)
            continue;
        if (is_short_cluster(arg)) {
            if (arg.substr(1).find_first_of("GS") != std::string_view::npos)
                return true;
            continue;
        }
        if (!arg.starts_with("--"))
            continue;
        const std::string_view body = arg.substr(2);
        const auto eq = body.find('=');
        const std::string_view name = body.substr(0, eq);
        // An option without `=` has no value; one written `--name=` has an empty one.
        const bool has_value = eq != std::string_view::npos;
        const std::string_view value = has_value ? body.substr(eq + 1) : std::string_view();
        if (name.empty() || name == "text" || name == "ignore-rev")
            continue;
        if (std::ranges::any_of(kRefusedLongOptions,
                                [&](std::string_view word) { return is_leading_part(name, word); }))
            return true;
        if (is_leading_part(name, "submodule") && (!has_value || value != "short"))
            return true;
        if (is_leading_part(name, "diff-merges") &&
            (!has_value || !listed(kDiffMergesValues, value)))
            return true;
    }
    return false;
}

bool has_text_mode_flag(Args args) {
    return std::ranges::any_of(args, [](std::string_view arg) {
        if (listed(kTextModeOptions, arg))
            return true;
        if (!is_short_cluster(arg))
            return false;
        const std::string_view letters = arg.substr(1);
        return std::ranges::all_of(letters, is_ascii_letter) &&
               letters.find('a') != std::string_view::npos;
    });
}

bool are_revision_args_plain(Args rest) {
    for (const std::string_view arg : rest) {
        if (arg == "--")
            return true;  // paths follow, which the protected-path rule reads
        if (!arg.empty() && arg[0] == '-')
            continue;
        std::size_t start = 0;
        while (true) {
            const auto cut = arg.find("..", start);
            if (revision_piece_is_risky(
                    arg.substr(start, cut == std::string_view::npos ? cut : cut - start)))
                return false;
            if (cut == std::string_view::npos)
                break;
            start = cut + 2;
        }
    }
    return true;
}

bool revision_piece_is_risky(std::string_view piece) {
    // Something that reads as an abbreviated object name may name a blob or a tree, not a
    // commit; so may a branch or tag made only of hexadecimal letters.
    std::string_view rest = piece;
    while (!rest.empty() && (rest.front() == '^' || rest.front() == '.'))
        rest.remove_prefix(1);
    const std::string_view head = rest.substr(0, rest.find_first_of("@^~"));
    if (head.size() >= 4 && std::ranges::all_of(head, is_hex_digit))
        return true;
    return piece.find(':') != std::string_view::npos || piece.find("^{") != std::string_view::npos;
}

constexpr std::chrono::seconds kGuardGitTimeLimit{30};

// The confinement check's questions about Git objects go to the real git here, outside the
// guard's own files, so the guard's fuzzer can answer them itself.
GuardGitAnswer confine_detail::run_guard_git(const std::filesystem::path& folder,
                                             const std::vector<std::string>& args,
                                             const std::string& input) {
    auto output =
        git::run_git(folder, {.args = args, .input = input, .time_limit = kGuardGitTimeLimit});
    if (!output) {
        const git::GitError& error = output.error();
        if (error.kind == git::GitErrorKind::NotRepo ||
            (error.kind == git::GitErrorKind::Failed &&
             error.text.find("not a git repository") != std::string::npos))
            return {GuardGitAnswer::Kind::NotRepository, {}};
        return {GuardGitAnswer::Kind::Failed, error.display()};
    }
    if (output->truncated)
        return {GuardGitAnswer::Kind::Failed, "its answer was too long"};
    return {GuardGitAnswer::Kind::Output, std::move(output->stdout)};
}

}  // namespace praxle::agent
