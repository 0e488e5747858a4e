// Reads by recursion or by name pattern: grep -r, rg, ag, ack, ugrep, diff -r, find and fd with
// a command to run, archivers in create mode (tar, pax, 7z, zip -r), git grep, git archive and
// git diff --no-index read files no argument names. Each folder such a command reads is listed;
// a protected file the command would reach refuses it, unless the command's own options leave
// that file out. A link the command follows out of the project makes it reach outside.

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "confine_internal.hpp"
#include "praxle/agent/git_args.hpp"
#include "praxle/workspace/protection.hpp"

namespace praxle::agent::confine_detail {

namespace {

namespace fs = std::filesystem;

// Entries listed for one command at most; a larger tree is refused rather than read blindly. A
// listing costs well under a microsecond an entry, so a project with a large node_modules fits.
constexpr std::size_t kMaxListedEntries = 2'000'000;
constexpr std::size_t kMaxDepth = 256;

// What an exclusion glob is matched against, as each program does it; a file is left out only
// where the program surely leaves it out.
enum class Exclusion {
    Name,       // the base name (grep, diff, ack, 7z)
    Gitignore,  // the base name, or the path when the glob holds a '/' (rg, fd, ag)
    Stored,     // the path as stored, without a leading "./" (zip, Git pathspecs)
    Any,        // the name, the path or any part of it (tar)
};

struct Globs {
    std::vector<std::string> include;       // files must match one of these (when any)
    std::vector<std::string> exclude;       // files matching one are left out
    std::vector<std::string> exclude_dirs;  // folders matching one are not entered
};

// What one command reads: the folders it walks and how it picks files there.
struct TreeRead {
    std::vector<std::string> operands;  // as the command names them
    Globs globs;
    bool follow_links = false;
    // The command opens the links it is handed (find -exec cat {}), so a link to a file counts
    // as that file even where folder links are not entered.
    bool follow_file_links = false;
    bool skip_hidden = false;  // rg leaves hidden files out unless told otherwise
    // find: the name tests every file must pass (all of them); none when the expression has
    // operators the check does not model.
    std::vector<std::pair<std::string, std::string>> name_tests;  // (test, pattern)
    Exclusion exclusion = Exclusion::Name;
};

bool glob_matches(const std::string& glob, const std::string& name, bool casefold = false) {
    return ::fnmatch(glob.c_str(), name.c_str(), casefold ? FNM_CASEFOLD : 0) == 0;
}

bool any_glob(const std::vector<std::string>& globs, const std::string& name) {
    return std::any_of(globs.begin(), globs.end(),
                       [&](const std::string& g) { return glob_matches(g, name); });
}

// A long option's value: after '=' or the next argument.
std::optional<std::string> long_value(ArgList args, std::size_t& i) {
    const std::string_view a = args[i];
    const auto eq = a.find('=');
    if (eq != std::string_view::npos)
        return std::string(a.substr(eq + 1));
    if (i + 1 < args.size())
        return args[++i];
    return std::nullopt;
}

bool long_name_is(std::string_view arg, std::string_view word, std::size_t shortest) {
    if (!arg.starts_with("--"))
        return false;
    const std::string_view name = arg.substr(2, arg.find('=') - 2);
    return name.size() >= shortest && word.starts_with(name);
}

// The operands of grep, rg and diff: what is neither an option, its value, nor the pattern.
std::vector<std::string> operands_of(ArgList args, const std::vector<bool>& not_paths,
                                     std::string_view value_letters,
                                     std::initializer_list<std::string_view> valued_long) {
    std::vector<std::string> out;
    bool after_dashes = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (!after_dashes && a == "--") {
            after_dashes = true;
            continue;
        }
        if (!after_dashes && a.size() >= 2 && a[0] == '-') {
            if (a.starts_with("--")) {
                const std::string_view name = a.substr(2, a.find('=') - 2);
                if (a.find('=') == std::string_view::npos && in_names(valued_long, name))
                    ++i;
                continue;
            }
            const auto letter = a.find_first_of(value_letters, 1);
            if (letter != std::string_view::npos && letter + 1 == a.size())
                ++i;
            continue;
        }
        if (!not_paths[i])
            out.emplace_back(a);
    }
    return out;
}

// What the options of grep, rg or ugrep said so far.
struct GrepReading {
    bool rg = false;
    // grep's letters that take a value end the cluster; rg's -g takes a glob.
    std::string_view valued;
    TreeRead read;
    bool recursive = false;

    void add_rg_glob(const std::string& glob) {
        if (glob.starts_with('!'))
            read.globs.exclude.push_back(glob.substr(1));
        else
            read.globs.include.push_back(glob);
    }

    // A long option at `i` (a prefix names it), with its value.
    void take_long_option(ArgList args, std::size_t& i) {
        const std::string_view a = args[i];
        if (long_name_is(a, "recursive", 3)) {
            recursive = true;
        } else if (long_name_is(a, "dereference-recursive", 3)) {
            recursive = read.follow_links = true;
        } else if (long_name_is(a, "directories", 3)) {
            if (long_value(args, i) == "recurse")
                recursive = true;
        } else if (rg && (long_name_is(a, "follow", 3))) {
            read.follow_links = true;
        } else if (rg && (long_name_is(a, "hidden", 3) || a == "--no-ignore-dot")) {
            read.skip_hidden = false;
        } else if (rg && (long_name_is(a, "glob", 3) || long_name_is(a, "iglob", 3))) {
            if (auto glob = long_value(args, i))
                add_rg_glob(*glob);
        } else if (!rg && long_name_is(a, "include", 3)) {
            if (auto glob = long_value(args, i))
                read.globs.include.push_back(*glob);
        } else if (!rg && long_name_is(a, "exclude-dir", 9)) {
            if (auto glob = long_value(args, i))
                read.globs.exclude_dirs.push_back(*glob);
        } else if (!rg && long_name_is(a, "exclude", 3)) {
            if (auto glob = long_value(args, i))
                read.globs.exclude.push_back(*glob);
        }
    }

    // A cluster of letters at `i`; a letter that takes a value takes the rest or the next one.
    void take_letters(ArgList args, std::size_t& i) {
        const std::string_view a = args[i];
        std::size_t u_count = 0;
        for (std::size_t c = 1; c < a.size(); ++c) {
            const char letter = a[c];
            if (!rg && letter == 'r')
                recursive = true;
            if (!rg && letter == 'R')
                recursive = read.follow_links = true;
            if (rg && letter == 'L')
                read.follow_links = true;
            if (rg && letter == '.')
                read.skip_hidden = false;
            if (rg && letter == 'u' && ++u_count >= 2)
                read.skip_hidden = false;
            if (valued.find(letter) == std::string_view::npos)
                continue;
            std::string value(a.substr(c + 1));
            if (value.empty() && i + 1 < args.size())
                value = args[++i];
            if (!rg && letter == 'd' && value == "recurse")
                recursive = true;
            if (rg && letter == 'g')
                add_rg_glob(value);
            break;
        }
    }
};

std::optional<TreeRead> grep_read(std::string_view key, ArgList args) {
    GrepReading grep;
    grep.rg = key_is(key, "rg");
    // ugrep searches the working folder when it is given no file, as rg does.
    const bool ugrep = key_in(key, {"ugrep", "ug"});
    grep.valued = grep.rg ? "efmABCgjMtTE" : ugrep ? "efmABCdDgJKMNOt" : "efmABCdD";
    grep.recursive = grep.rg;
    grep.read.skip_hidden = grep.rg;
    if (grep.rg)
        grep.read.exclusion = Exclusion::Gitignore;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--")
            break;
        if (a.starts_with("--"))
            grep.take_long_option(args, i);
        else if (is_short_cluster(a))
            grep.take_letters(args, i);
    }
    TreeRead& read = grep.read;
    const std::vector<bool> not_paths = find_non_path_args(key, args);
    read.operands = operands_of(
        args, not_paths, grep.valued,
        {"regexp", "file", "include", "exclude", "exclude-dir", "directories", "glob", "iglob",
         "type", "max-count", "context", "after-context", "before-context", "label"});
    if (ugrep && read.operands.empty())
        grep.recursive = true;
    if (!grep.recursive)
        return std::nullopt;
    if (read.operands.empty())
        read.operands.emplace_back(".");
    return std::move(read);
}

// ag and ack search the working folder, or the folders they are given, recursively: the first
// operand is the pattern. ag leaves hidden files out unless told otherwise; ack does not.
std::optional<TreeRead> searcher_read(std::string_view key, ArgList args) {
    const bool ag = key_is(key, "ag");
    TreeRead read;
    read.skip_hidden = ag;
    read.exclusion = ag ? Exclusion::Gitignore : Exclusion::Name;
    bool recursive = true;
    bool pattern_given = false;
    std::vector<std::string> operands;
    const std::string_view valued = ag ? "ABCGgmpW" : "ABCmg";
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--") {
            for (std::size_t j = i + 1; j < args.size(); ++j) {
                if (!pattern_given)
                    pattern_given = true;
                else
                    operands.push_back(args[j]);
            }
            break;
        }
        if (a.starts_with("--")) {
            if (long_name_is(a, "norecurse", 4) || long_name_is(a, "no-recurse", 4))
                recursive = false;
            else if (long_name_is(a, "follow", 3))
                read.follow_links = true;
            else if (long_name_is(a, "hidden", 3) || long_name_is(a, "unrestricted", 3))
                read.skip_hidden = false;
            else if (long_name_is(a, "ignore-dir", 8) || long_name_is(a, "ignore-directory", 8)) {
                if (auto glob = long_value(args, i))
                    read.globs.exclude_dirs.push_back(*glob);
            } else if (long_name_is(a, "ignore", 6)) {
                if (auto glob = long_value(args, i))
                    read.globs.exclude.push_back(*glob);
            } else if (a.find('=') == std::string_view::npos &&
                       in_names({"--depth", "--file-search-regex", "--max-count", "--context",
                                 "--after", "--before", "--pager", "--path-to-ignore", "--type-set",
                                 "--type-add", "--type-del", "--match", "--output", "--color-match",
                                 "--color-filename", "--color-lineno"},
                                a)) {
                ++i;
            }
            continue;
        }
        if (is_short_cluster(a)) {
            for (std::size_t c = 1; c < a.size(); ++c) {
                const char letter = a[c];
                if (letter == 'n')
                    recursive = false;
                if (ag && letter == 'f')
                    read.follow_links = true;
                if (ag && letter == 'u')
                    read.skip_hidden = false;
                if (valued.find(letter) != std::string_view::npos) {
                    if (c + 1 == a.size())
                        ++i;
                    break;
                }
            }
            continue;
        }
        if (!pattern_given)
            pattern_given = true;
        else
            operands.emplace_back(a);
    }
    if (!recursive)
        return std::nullopt;
    read.operands = operands.empty() ? std::vector<std::string>{"."} : operands;
    return read;
}

// A text joined to the folder a -C or --base-directory option named before it.
std::string under_folder(const std::optional<std::string>& folder, std::string_view operand) {
    if (!folder || operand.starts_with('/'))
        return std::string(operand);
    return *folder + "/" + std::string(operand);
}

// tar's options that take a value: the letters, and the long names.
constexpr std::string_view kTarValueLetters = "bCfFgHIKLNTVX";
constexpr auto kTarValueLongOptions = std::to_array<std::string_view>({"file",
                                                                       "directory",
                                                                       "files-from",
                                                                       "exclude",
                                                                       "exclude-from",
                                                                       "transform",
                                                                       "xform",
                                                                       "owner",
                                                                       "group",
                                                                       "mode",
                                                                       "mtime",
                                                                       "newer",
                                                                       "newer-mtime",
                                                                       "after-date",
                                                                       "label",
                                                                       "format",
                                                                       "use-compress-program",
                                                                       "to-command",
                                                                       "info-script",
                                                                       "new-volume-script",
                                                                       "rsh-command",
                                                                       "rmt-command",
                                                                       "checkpoint-action",
                                                                       "index-file",
                                                                       "blocking-factor",
                                                                       "record-size",
                                                                       "tape-length",
                                                                       "starting-file",
                                                                       "volno-file",
                                                                       "listed-incremental",
                                                                       "suffix",
                                                                       "exclude-tag",
                                                                       "exclude-tag-all",
                                                                       "exclude-tag-under",
                                                                       "occurrence",
                                                                       "sort",
                                                                       "atime-preserve",
                                                                       "quoting-style",
                                                                       "hole-detection",
                                                                       "level",
                                                                       "owner-map",
                                                                       "group-map"});

// What tar's options said so far.
struct TarReading {
    ArgList args;
    TreeRead read;
    bool creates = false;
    bool recursive = true;
    std::optional<std::string> folder;
    // The values the letters of the leading bundle take, in order.
    std::vector<char> pending;

    // The letters of one cluster (or of the leading bundle); a letter that takes a value takes
    // the cluster's rest, the next argument, or (in the bundle) the next unused argument.
    void take_letters(std::string_view letters, std::size_t& i, bool bundle) {
        for (std::size_t c = 0; c < letters.size(); ++c) {
            const char letter = letters[c];
            if (letter == 'c' || letter == 'r' || letter == 'u')
                creates = true;
            if (letter == 'h')
                read.follow_links = true;
            if (kTarValueLetters.find(letter) == std::string_view::npos)
                continue;
            if (!bundle && c + 1 < letters.size()) {
                if (letter == 'C')
                    folder = std::string(letters.substr(c + 1));
                return;
            }
            if (bundle) {
                pending.push_back(letter);
                continue;
            }
            if (i + 1 < args.size()) {
                ++i;
                if (letter == 'C')
                    folder = under_folder(folder, args[i]);
            }
            return;
        }
    }

    // The bundle of letters tar takes as its first argument without a dash, and their values.
    std::size_t take_leading_bundle() {
        std::size_t i = 0;
        if (args.empty() || args[0].starts_with('-') || args[0].empty())
            return i;
        take_letters(args[0], i, true);
        i = 1;
        for (char letter : pending) {
            if (i >= args.size())
                break;
            if (letter == 'C')
                folder = under_folder(folder, args[i]);
            ++i;
        }
        return i;
    }

    // A long option at `i` (a unique prefix of three letters or more names it), with its value.
    void take_long_option(std::size_t& i) {
        const std::string_view a = args[i];
        const std::string_view name = a.substr(2, a.find('=') - 2);
        auto names = [&](std::string_view word) {
            return name.size() >= 3 && word.starts_with(name);
        };
        if (names("create") || names("append") || names("update"))
            creates = true;
        if (names("no-recursion"))
            recursive = false;
        if (names("dereference"))
            read.follow_links = true;
        if (names("exclude-vcs")) {
            for (std::string_view vcs : {".git", ".svn", ".hg", ".bzr", "CVS", "_darcs"})
                read.globs.exclude_dirs.emplace_back(vcs);
        }
        const bool valued = std::any_of(kTarValueLongOptions.begin(), kTarValueLongOptions.end(),
                                        [&](std::string_view word) { return word == name; });
        std::optional<std::string> value;
        if (valued || a.find('=') != std::string_view::npos)
            value = long_value(args, i);
        if (value && name == "directory")
            folder = under_folder(folder, *value);
        if (value && name == "exclude") {
            read.globs.exclude.push_back(*value);
            read.globs.exclude_dirs.push_back(*value);  // tar leaves such folders out too
        }
    }
};

// tar, in create, append and update mode, stores the folders it is given with everything under
// them (unless --no-recursion); -C changes the folder the later names are read from.
std::optional<TreeRead> tar_read(ArgList args) {
    TarReading tar{args, {}, false, true, std::nullopt, {}};
    tar.read.exclusion = Exclusion::Any;
    std::vector<std::string> operands;
    bool after_dashes = false;
    for (std::size_t i = tar.take_leading_bundle(); i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (!after_dashes && a == "--") {
            after_dashes = true;
            continue;
        }
        if (!after_dashes && a.starts_with("--")) {
            tar.take_long_option(i);
            continue;
        }
        if (!after_dashes && is_short_cluster(a)) {
            tar.take_letters(a.substr(1), i, false);
            continue;
        }
        operands.push_back(under_folder(tar.folder, a));
    }
    if (!tar.creates || !tar.recursive)
        return std::nullopt;
    tar.read.operands = std::move(operands);
    return std::move(tar.read);
}

// pax -w (and -rw, the copy mode) stores the files it is given with everything under them.
std::optional<TreeRead> pax_read(ArgList args) {
    TreeRead read;
    bool writes = false;
    bool recursive = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--") {
            read.operands.insert(read.operands.end(),
                                 args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        if (!is_short_cluster(a)) {
            read.operands.emplace_back(a);
            continue;
        }
        for (std::size_t c = 1; c < a.size(); ++c) {
            if (a[c] == 'w')
                writes = true;
            if (a[c] == 'd')
                recursive = false;
            if (a[c] == 'L')
                read.follow_links = true;
            if (std::string_view("bfopsxTUGB").find(a[c]) != std::string_view::npos) {
                if (c + 1 == a.size())
                    ++i;
                break;
            }
        }
    }
    if (!writes || !recursive)
        return std::nullopt;
    return read;
}

// 7z a (and u) stores the files and folders after the archive name, recursively; -x!glob and
// -xr!glob leave names out.
std::optional<TreeRead> seven_zip_read(ArgList args) {
    TreeRead read;
    std::vector<std::string_view> words;
    for (const std::string& arg : args) {
        const std::string_view a = arg;
        if (a.starts_with("-x") || a.starts_with("-xr")) {
            const auto bang = a.find('!');
            if (bang != std::string_view::npos)
                read.globs.exclude.emplace_back(a.substr(bang + 1));
            continue;
        }
        if (a.starts_with('-') && a.size() > 1)
            continue;
        words.push_back(a);
    }
    if (words.size() < 2 || (words[0] != "a" && words[0] != "u"))
        return std::nullopt;
    for (std::size_t w = 2; w < words.size(); ++w)
        read.operands.emplace_back(words[w]);
    if (read.operands.empty())
        read.operands.emplace_back(".");
    return read;
}

// What fd's options said so far.
struct FdReading {
    TreeRead read;
    bool runs = false;
    bool glob = false;
    bool full_path = false;
    std::optional<std::string> base;
    std::vector<std::string> extensions;

    // A long option at `i`, with its value; false when the command's own arguments follow it.
    bool take_long_option(ArgList args, std::size_t& i) {
        const std::string_view a = args[i];
        const std::string_view name = a.substr(2, a.find('=') - 2);
        if (name == "exec" || name == "exec-batch") {
            runs = true;
            return false;
        }
        if (name == "hidden" || name == "unrestricted")
            read.skip_hidden = false;
        else if (name == "follow")
            read.follow_links = true;
        else if (name == "glob")
            glob = true;
        else if (name == "full-path")
            full_path = true;
        const bool valued = in_names(
            {"max-depth",      "min-depth",      "exact-depth", "type",           "extension",
             "exclude",        "ignore-file",    "color",       "threads",        "size",
             "changed-within", "changed-before", "owner",       "base-directory", "path-separator",
             "search-path",    "max-results",    "batch-size",  "format",         "and"},
            name);
        std::optional<std::string> value;
        if (valued || a.find('=') != std::string_view::npos)
            value = long_value(args, i);
        if (value && name == "extension")
            extensions.push_back(*value);
        if (value && name == "exclude")
            read.globs.exclude.push_back(*value);
        if (value && name == "base-directory")
            base = *value;
        if (value && name == "search-path")
            read.operands.push_back(*value);
        return true;
    }

    // A cluster of letters at `i`; false when the command's own arguments follow it.
    bool take_letters(ArgList args, std::size_t& i) {
        const std::string_view a = args[i];
        for (std::size_t c = 1; c < a.size(); ++c) {
            const char letter = a[c];
            if (letter == 'H')
                read.skip_hidden = false;
            if (letter == 'u')
                read.skip_hidden = false;
            if (letter == 'L')
                read.follow_links = true;
            if (letter == 'g')
                glob = true;
            if (letter == 'p')
                full_path = true;
            if (kFdValueLetters.find(letter) == std::string_view::npos)
                continue;
            if (letter == 'x' || letter == 'X') {
                runs = true;
                return false;
            }
            std::string value(a.substr(c + 1));
            if (value.empty() && i + 1 < args.size())
                value = args[++i];
            if (letter == 'e')
                extensions.push_back(value);
            if (letter == 'E')
                read.globs.exclude.push_back(value);
            break;
        }
        return true;
    }
};

// fd with a command to run (-x, -X): the command reads the files fd finds, walking the folders
// as find does. Hidden files are left out unless asked for; a glob pattern (-g) or extensions
// (-e) pick names, a regular expression picks none the guard can tell.
std::optional<TreeRead> fd_read(ArgList args) {
    FdReading fd;
    fd.read.skip_hidden = true;
    fd.read.exclusion = Exclusion::Gitignore;
    std::vector<std::string> positionals;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--") {
            positionals.insert(positionals.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                               args.end());
            break;
        }
        if (a.starts_with("--")) {
            if (!fd.take_long_option(args, i))
                break;  // the command's own arguments follow
            continue;
        }
        if (is_short_cluster(a)) {
            if (!fd.take_letters(args, i))
                break;
            continue;
        }
        positionals.emplace_back(a);
    }
    if (!fd.runs)
        return std::nullopt;
    TreeRead& read = fd.read;
    read.follow_file_links = true;
    if (!positionals.empty()) {
        if (fd.glob && !fd.full_path)
            read.name_tests.emplace_back("-name", positionals[0]);
        for (std::size_t p = 1; p < positionals.size(); ++p)
            read.operands.push_back(positionals[p]);
    }
    for (const std::string& extension : fd.extensions)
        read.globs.include.push_back(
            "*." + (extension.starts_with('.') ? extension.substr(1) : extension));
    if (read.operands.empty())
        read.operands.emplace_back(".");
    for (std::string& operand : read.operands)
        operand = under_folder(fd.base, operand);
    return std::move(read);
}

std::optional<TreeRead> diff_read(ArgList args) {
    TreeRead read;
    bool recursive = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--")
            break;
        if (a.starts_with("--")) {
            if (long_name_is(a, "recursive", 3))
                recursive = true;
            else if (long_name_is(a, "exclude", 3)) {
                if (auto glob = long_value(args, i))
                    read.globs.exclude.push_back(*glob);
            }
            continue;
        }
        if (!is_short_cluster(a))
            continue;
        for (std::size_t c = 1; c < a.size(); ++c) {
            if (a[c] == 'r')
                recursive = true;
            if (std::string_view("CDFILSUWxX").find(a[c]) == std::string_view::npos)
                continue;
            std::string value(a.substr(c + 1));
            if (value.empty() && i + 1 < args.size())
                value = args[++i];
            if (a[c] == 'x')
                read.globs.exclude.push_back(value);
            break;
        }
    }
    if (!recursive)
        return std::nullopt;
    read.follow_links = true;  // diff compares what links point to
    read.operands = operands_of(args, std::vector<bool>(args.size(), false), "CDFILSUWxX",
                                {"exclude", "exclude-from", "label", "ignore-matching-lines"});
    return read;
}

// zip -r ARCHIVE PATH…: every file under the paths goes into the archive, where unzip -p shows it.
// zip stores what links lead to unless -y (--symlinks) keeps them as links.
std::optional<TreeRead> zip_read(ArgList args) {
    TreeRead read;
    read.follow_links = true;
    read.exclusion = Exclusion::Stored;
    bool recursive = false;
    bool archive_named = false;
    std::vector<std::string>* list = nullptr;  // the -x or -i list being read
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a.starts_with("--")) {
            list = nullptr;
            recursive = recursive || long_name_is(a, "recurse-paths", 9) ||
                        long_name_is(a, "recurse-patterns", 9);
            if (long_name_is(a, "symlinks", 3))
                read.follow_links = false;
            if (long_name_is(a, "exclude", 3))
                list = &read.globs.exclude;
            else if (long_name_is(a, "include", 3))
                list = &read.globs.include;
            continue;
        }
        if (is_short_cluster(a)) {
            list = nullptr;
            for (std::size_t c = 1; c < a.size(); ++c) {
                if (a[c] == 'r' || a[c] == 'R')
                    recursive = true;
                if (a[c] == 'y')
                    read.follow_links = false;
                if (a[c] == 'x' || a[c] == 'i') {
                    list = a[c] == 'x' ? &read.globs.exclude : &read.globs.include;
                    if (c + 1 < a.size())
                        list->emplace_back(a.substr(c + 1));
                    break;
                }
                if (std::string_view("bntPZsO").find(a[c]) != std::string_view::npos) {
                    if (c + 1 == a.size())
                        ++i;
                    break;
                }
            }
            continue;
        }
        if (list) {
            list->emplace_back(a);
            continue;
        }
        if (!archive_named) {
            archive_named = true;
            continue;
        }
        read.operands.emplace_back(a);
    }
    if (!recursive)
        return std::nullopt;
    return read;
}

std::optional<TreeRead> find_read(ArgList args) {
    bool runs = false;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        const std::string_view a = args[i];
        runs = runs || a == "-exec" || a == "-execdir" || a == "-ok" || a == "-okdir";
    }
    if (!runs)
        return std::nullopt;
    TreeRead read;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "-L")
            read.follow_links = true;
        else if (a != "-H" && a != "-P" && !a.starts_with("-D") && !a.starts_with("-O"))
            break;
    }
    for (; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a.starts_with('-') || a == "(" || a == "!" || a == "\\(")
            break;
        read.operands.emplace_back(a);
    }
    if (read.operands.empty())
        read.operands.emplace_back(".");
    read.follow_file_links = true;
    bool modelled = true;
    for (std::size_t j = i; j < args.size(); ++j) {
        const std::string_view a = args[j];
        if (a == "-exec" || a == "-execdir" || a == "-ok" || a == "-okdir")
            break;  // the command's own arguments follow
        if (in_names({"-o", "-or", ",", "!", "-not", "(", "\\(", ")", "\\)"}, a))
            modelled = false;
        if (in_names({"-name", "-iname", "-path", "-ipath", "-wholename", "-iwholename"}, a) &&
            j + 1 < args.size()) {
            read.name_tests.emplace_back(std::string(a), args[j + 1]);
            ++j;
        }
    }
    if (!modelled)
        read.name_tests.clear();
    return read;
}

// Whether the command would read the file at `shown` (the path as the command prints it, under
// the operand) with base name `name`.
bool has_glob(std::string_view text) {
    return text.find_first_of("*?[") != std::string_view::npos;
}

// A pathspec without its magic: (path text, excluded).
std::pair<std::string, bool> pathspec_path(std::string_view spec) {
    if (!spec.starts_with(':'))
        return {std::string(spec), false};
    if (spec.starts_with(":(")) {
        const auto close = spec.find(')');
        if (close == std::string_view::npos)
            return {std::string(spec), false};
        return {std::string(spec.substr(close + 1)), is_exclusion_pathspec(spec)};
    }
    std::size_t i = 1;
    const bool excluded = is_exclusion_pathspec(spec);
    while (i < spec.size() && (spec[i] == '/' || spec[i] == '!' || spec[i] == '^'))
        ++i;
    if (i < spec.size() && spec[i] == ':')
        ++i;
    return {std::string(spec.substr(i)), excluded};
}

// git grep reads the files its pathspecs name (all of the working folder's tree when none is
// given, or when a revision is searched); a pathspec with a glob may match a protected name.
// What the pathspecs of git grep or git archive pick from the tree: named folders, globs and
// exclusions; no pathspec means the whole tree under the working folder.
TreeRead pathspec_read(const std::vector<std::string>& specs) {
    TreeRead read;
    // An exclusion leaves out only the path it names from the working folder (and what lies
    // under it), not every file of that name.
    read.exclusion = Exclusion::Stored;
    read.globs.exclude_dirs.emplace_back(".git");
    bool plain = false;
    for (const std::string& spec : specs) {
        auto [path, excluded] = pathspec_path(spec);
        if (excluded) {
            while (path.starts_with("./"))
                path.erase(0, 2);
            read.globs.exclude.push_back(path);
            read.globs.exclude.push_back(path + "/*");
        } else if (has_glob(path)) {
            read.globs.include.push_back(path);
        } else {
            plain = true;
            read.operands.push_back(path.empty() ? "." : path);
        }
    }
    if (!plain) {
        // Every file of the tree, or those the globs pick.
        read.operands = {"."};
    } else if (!read.globs.include.empty()) {
        // Named folders beside globs: the globs do not narrow what the folders give.
        read.operands = {"."};
        read.globs.include.clear();
    }
    return read;
}

}  // namespace

std::string tree_read_text(std::string_view operand, std::string_view key, std::string_view path,
                           std::string_view reason) {
    return std::string(operand) + ": " + std::string(key) +
           " would read the files under it, among them " + std::string(path) + ": " +
           std::string(reason) + ", so it may not run " + std::string(kConfinedRule) +
           "; leave that file out or name the files to read";
}

GitTreeOperands git_grep_operands(ArgList args, std::size_t p, const fs::path& cwd) {
    GitTreeOperands operands;
    bool pattern_given = false;
    bool after_dashes = false;
    for (std::size_t i = p + 1; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (!after_dashes && a == "--") {
            after_dashes = true;
            continue;
        }
        if (!after_dashes && a.size() >= 2 && a[0] == '-') {
            if (a.starts_with("--")) {
                const bool pattern = long_name_is(a, "regexp", 3) || long_name_is(a, "file", 3);
                pattern_given = pattern_given || pattern;
                const bool valued =
                    pattern || long_name_is(a, "max-depth", 5) || long_name_is(a, "threads", 3) ||
                    long_name_is(a, "context", 3) || long_name_is(a, "after-context", 3) ||
                    long_name_is(a, "before-context", 3) || long_name_is(a, "max-count", 5);
                if (valued && a.find('=') == std::string_view::npos)
                    ++i;
                continue;
            }
            const auto letter = a.find_first_of("efABCm", 1);
            if (letter != std::string_view::npos) {
                pattern_given = pattern_given || a[letter] == 'e' || a[letter] == 'f';
                if (letter + 1 == a.size())
                    ++i;
            }
            continue;
        }
        if (!after_dashes && !pattern_given) {
            pattern_given = true;
            continue;
        }
        if (!after_dashes && !has_glob(a) && !a.starts_with(':')) {
            struct stat info {};
            const auto resolved = resolve_candidate_path(a, cwd);
            if (!resolved || ::lstat(resolved->c_str(), &info) != 0) {
                operands.revisions.push_back(i);  // no such path: git reads it as a revision
                continue;
            }
        }
        operands.pathspecs.emplace_back(a);
    }
    return operands;
}

std::optional<GitTreeOperands> git_archive_operands(ArgList args, std::size_t p) {
    GitTreeOperands operands;
    bool after_dashes = false;
    for (std::size_t i = p + 1; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (!after_dashes && a == "--") {
            after_dashes = true;
            continue;
        }
        if (!after_dashes && a.size() >= 2 && a[0] == '-') {
            const std::string_view name = a.starts_with("--") ? a.substr(2, a.find('=') - 2) : "";
            if (name == "remote" || name == "list" || a == "-l")
                return std::nullopt;  // another repository's tree, or only the format names
            if (a.find('=') == std::string_view::npos &&
                (a == "-o" || in_names({"format", "prefix", "output", "exec", "add-file",
                                        "add-virtual-file", "mtime"},
                                       name)))
                ++i;
            continue;
        }
        if (operands.revisions.empty())
            operands.revisions.push_back(i);
        else
            operands.pathspecs.emplace_back(a);
    }
    if (operands.revisions.empty())
        return std::nullopt;
    return operands;
}

namespace {

// git diff --no-index, and git diff outside any repository, compares the folders it is given
// file by file and prints what differs.
std::optional<TreeRead> git_diff_read(ArgList args, std::size_t p, const fs::path& cwd) {
    bool no_index = false;
    std::vector<std::string> operands;
    bool after_dashes = false;
    for (std::size_t i = p + 1; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (!after_dashes && a == "--") {
            after_dashes = true;
            continue;
        }
        if (!after_dashes && a.size() >= 2 && a[0] == '-') {
            no_index = no_index || (a.size() >= 6 && is_long_option_abbrev(a, "no-index"));
            continue;
        }
        operands.emplace_back(a);
    }
    if (!no_index && in_git_repository(cwd))
        return std::nullopt;
    TreeRead read;
    read.operands = std::move(operands);
    return read;
}

std::optional<TreeRead> git_tree_read(ArgList args, const fs::path& cwd) {
    const auto p = git_subcommand_index(args);
    if (!p)
        return std::nullopt;
    // git archive TREE [PATH…] writes the files of the tree (under the working folder) to its
    // output. The working folder's files stand in for a revision's tree; what a revision holds
    // that the working folder does not, check_git_objects finds.
    if (args[*p] == "grep")
        return pathspec_read(git_grep_operands(args, *p, cwd).pathspecs);
    if (args[*p] == "archive") {
        if (const auto operands = git_archive_operands(args, *p))
            return pathspec_read(operands->pathspecs);
        return std::nullopt;
    }
    if (args[*p] == "diff")
        return git_diff_read(args, *p, cwd);
    return std::nullopt;
}

bool picks(const TreeRead& read, const std::string& shown, const std::string& name) {
    for (const auto& [test, pattern] : read.name_tests) {
        const bool casefold = test[1] == 'i';
        const bool on_name = test == "-name" || test == "-iname";
        if (!glob_matches(pattern, on_name ? name : shown, casefold))
            return false;
    }
    // Archivers name what they store without a leading "./".
    const std::string stored = shown.starts_with("./") ? shown.substr(2) : shown;
    auto matches_any = [&](const std::vector<std::string>& globs) {
        return any_glob(globs, name) || any_glob(globs, shown) || any_glob(globs, stored);
    };
    if (!read.globs.include.empty() && !matches_any(read.globs.include))
        return false;
    switch (read.exclusion) {
        case Exclusion::Name:
            return !any_glob(read.globs.exclude, name);
        case Exclusion::Gitignore:
            return std::none_of(
                read.globs.exclude.begin(), read.globs.exclude.end(), [&](const std::string& glob) {
                    return glob_matches(glob, glob.find('/') == std::string::npos ? name : stored);
                });
        case Exclusion::Stored:
            return !any_glob(read.globs.exclude, stored);
        case Exclusion::Any:
            break;
    }
    return !matches_any(read.globs.exclude);
}

bool is_hidden(const std::string& name) {
    return name.starts_with('.') && name != "." && name != "..";
}

struct Finding {
    std::string path;  // relative to the root (absolute outside it)
    std::string reason;
};

class TreeScan {
  public:
    TreeScan(const TreeRead& read, const fs::path& root)
        : read_(read),
          root_(root),
          names_matter_(!read.name_tests.empty() || !read.globs.include.empty() ||
                        !read.globs.exclude.empty()) {}

    // The first protected file the command would read under `folder` (a real path), shown as
    // `shown`.
    std::optional<Finding> scan(const fs::path& folder, const std::string& shown) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return std::nullopt;
        const std::string location = location_of(folder);
        seen_.insert(location);
        return scan_folder(fd, location, shown, 0);
    }

    // The path, as the command shows it, of the first link it follows out of the project.
    const std::optional<std::string>& outside_link() const { return outside_link_; }

  private:
    struct Entry {
        std::string name;
        unsigned char type;
    };

    // A path relative to the root, or the absolute path when it lies outside.
    std::string location_of(const fs::path& real) const {
        if (!is_inside(real, root_))
            return real.native();
        std::string rel =
            real.native().substr(std::min(real.native().size(), root_.native().size()));
        while (rel.starts_with('/'))
            rel.erase(0, 1);
        return rel;
    }

    fs::path real_of(const std::string& location) const {
        return location.starts_with('/') ? fs::path(location) : root_ / location;
    }

    static std::string joined(const std::string& folder, const std::string& name) {
        return folder.empty() ? name : folder + "/" + name;
    }

    // Lists the folder open at `fd` (taking it over) and checks what the command reads there.
    std::optional<Finding> scan_folder(int fd, const std::string& location,
                                       const std::string& shown, std::size_t depth) {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
        if (!dir) {
            ::close(fd);
            return std::nullopt;
        }
        if (depth > kMaxDepth)
            return too_many();
        std::vector<Entry> entries;
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            if (++listed_ > kMaxListedEntries)
                return too_many();
            entries.push_back(Entry{std::string(name), entry->d_type});
        }
        // In name order, so the answer does not depend on the file system's listing order.
        std::sort(entries.begin(), entries.end(),
                  [](const Entry& a, const Entry& b) { return a.name < b.name; });
        const int folder_fd = ::dirfd(dir.get());
        std::string file_location;
        for (Entry& entry : entries) {
            const std::string& name = entry.name;
            if (read_.skip_hidden && is_hidden(name))
                continue;
            if (entry.type == DT_UNKNOWN) {
                struct stat info {};
                if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                entry.type = S_ISLNK(info.st_mode)   ? DT_LNK
                             : S_ISDIR(info.st_mode) ? DT_DIR
                                                     : DT_REG;
            }
            if (entry.type == DT_LNK) {
                if (!read_.follow_links && !read_.follow_file_links)
                    continue;
                if (auto found = follow(location, shown, name, depth))
                    return found;
                continue;
            }
            if (entry.type == DT_DIR) {
                if (any_glob(read_.globs.exclude_dirs, name))
                    continue;
                const std::string child = joined(location, name);
                if (!seen_.insert(child).second)
                    continue;
                const int child_fd = ::openat(folder_fd, name.c_str(),
                                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child_fd < 0)
                    continue;
                if (auto found = scan_folder(child_fd, child, shown + "/" + name, depth + 1))
                    return found;
                continue;
            }
            if (names_matter_ && !picks(read_, shown + "/" + name, name))
                continue;
            file_location.assign(location);
            if (!file_location.empty())
                file_location.push_back('/');
            file_location.append(name);
            if (const auto reason = workspace::protection_reason(file_location))
                return Finding{file_location, std::string(*reason)};
        }
        return std::nullopt;
    }

    // A link the command follows: what it leads to is read as if it stood here. A link out of
    // the project is not listed further: the user is asked about it, unless it leads to a
    // protected place.
    std::optional<Finding> follow(const std::string& location, const std::string& shown,
                                  const std::string& name, std::size_t depth) {
        const std::string shown_path = shown + "/" + name;
        const auto target = resolve_candidate_path("", real_of(location) / name);
        struct stat info {};
        if (!target || ::stat(target->c_str(), &info) != 0)
            return std::nullopt;
        const bool folder = S_ISDIR(info.st_mode);
        if (folder && !read_.follow_links)
            return std::nullopt;
        if (folder && any_glob(read_.globs.exclude_dirs, name))
            return std::nullopt;
        if (!folder && !picks(read_, shown_path, name))
            return std::nullopt;
        const std::string target_location = location_of(*target);
        if (!is_inside(*target, root_)) {
            const std::string probe = folder ? target_location + "/x" : target_location;
            if (const auto reason = workspace::protection_reason(probe))
                return Finding{target_location, std::string(*reason)};
            if (!outside_link_)
                outside_link_ = shown_path;
            return std::nullopt;
        }
        if (!folder) {
            if (const auto reason = workspace::protection_reason(target_location))
                return Finding{target_location, std::string(*reason)};
            return std::nullopt;
        }
        if (!seen_.insert(target_location).second)
            return std::nullopt;  // loops end here
        const int fd = ::open(target->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return std::nullopt;
        return scan_folder(fd, target_location, shown_path, depth + 1);
    }

    std::optional<Finding> too_many() const {
        return Finding{"", "more than " + std::to_string(kMaxListedEntries) +
                               " files and folders, too many to check"};
    }

    const TreeRead& read_;
    const fs::path& root_;
    const bool names_matter_;
    std::unordered_set<std::string> seen_;
    std::size_t listed_ = 0;
    std::optional<std::string> outside_link_;
};

}  // namespace

std::optional<std::string> check_tree_reads(std::string_view key, ArgList args, WalkState& state) {
    if (!state.confinement)
        return std::nullopt;
    const fs::path& cwd = state.confinement->working_folder;
    std::optional<TreeRead> read;
    if (key_is(key, "git"))
        read = git_tree_read(args, cwd);
    else if (key_is(key, "find"))
        read = find_read(args);
    else if (key_in(key, {"fd", "fdfind"}))
        read = fd_read(args);
    else if (key_is(key, "diff"))
        read = diff_read(args);
    else if (key_is(key, "zip"))
        read = zip_read(args);
    else if (key_in(key, kTarPrograms))
        read = tar_read(args);
    else if (key_is(key, "pax"))
        read = pax_read(args);
    else if (key_in(key, {"7z", "7za", "7zr"}))
        read = seven_zip_read(args);
    else if (key_in(key, {"ag", "ack", "ack-grep"}))
        read = searcher_read(key, args);
    else
        read = grep_read(key, args);
    if (!read)
        return std::nullopt;
    const fs::path& root = state.confinement->project_root;
    for (const std::string& operand : read->operands) {
        const auto folder = resolve_candidate_path(operand, cwd);
        struct stat info {};
        if (!folder || !is_inside(*folder, root) || ::stat(folder->c_str(), &info) != 0 ||
            !S_ISDIR(info.st_mode))
            continue;  // files and outside paths are checked as arguments
        TreeScan scan(*read, root);
        const auto found = scan.scan(*folder, operand);
        if (!found) {
            if (scan.outside_link() && !state.outside_note) {
                state.outside_note = *scan.outside_link() +
                                     " leads outside the project folder, and " + std::string(key) +
                                     " would read what is there; commands are kept inside it "
                                     "(Settings → Agent)";
            }
            continue;
        }
        if (found->path.empty()) {
            return operand + ": " + std::string(key) + " would read " + found->reason +
                   ", so it may not run " + std::string(kConfinedRule);
        }
        return tree_read_text(operand, key, found->path, found->reason);
    }
    return std::nullopt;
}

}  // namespace praxle::agent::confine_detail
