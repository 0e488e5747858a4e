// Reads by recursion or by name pattern: grep -r, rg, diff -r and find with -exec read files no
// argument names. Each folder such a command reads is listed; a protected file the command
// would reach refuses it, unless the command's own options leave that file out.

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "confine_internal.hpp"
#include "praxle/workspace/protection.hpp"

namespace praxle::agent::confine_detail {

namespace {

namespace fs = std::filesystem;

// Entries listed for one command at most; a larger tree is refused rather than read blindly.
constexpr std::size_t kMaxListedEntries = 50'000;
constexpr std::size_t kMaxDepth = 256;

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
    bool skip_hidden = false;  // rg leaves hidden files out unless told otherwise
    // find: the name tests every file must pass (all of them); none when the expression has
    // operators the check does not model.
    std::vector<std::pair<std::string, std::string>> name_tests;  // (test, pattern)
    // Git pathspecs: an exclusion leaves out only the path it names from the working folder
    // (and what lies under it), not every file of that name.
    bool pathspecs = false;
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

std::optional<TreeRead> grep_read(std::string_view key, ArgList args) {
    const bool rg = key_is(key, "rg");
    TreeRead read;
    bool recursive = rg;
    read.skip_hidden = rg;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--")
            break;
        if (a.starts_with("--")) {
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
                if (auto glob = long_value(args, i)) {
                    if (glob->starts_with('!'))
                        read.globs.exclude.push_back(glob->substr(1));
                    else
                        read.globs.include.push_back(*glob);
                }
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
            continue;
        }
        if (!is_short_cluster(a))
            continue;
        // grep's letters that take a value end the cluster; rg's -g takes a glob.
        const std::string_view valued = rg ? "efmABCgjMtTE" : "efmABCdD";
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
            if (rg && letter == 'g') {
                if (value.starts_with('!'))
                    read.globs.exclude.push_back(value.substr(1));
                else
                    read.globs.include.push_back(value);
            }
            break;
        }
    }
    if (!recursive)
        return std::nullopt;
    const std::vector<bool> not_paths = find_non_path_args(key, args);
    read.operands = operands_of(
        args, not_paths, rg ? "efmABCgjMtTE" : "efmABCdD",
        {"regexp", "file", "include", "exclude", "exclude-dir", "directories", "glob", "iglob",
         "type", "max-count", "context", "after-context", "before-context", "label"});
    if (read.operands.empty())
        read.operands.emplace_back(".");
    return read;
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
std::optional<TreeRead> zip_read(ArgList args) {
    TreeRead read;
    bool recursive = false;
    bool archive_named = false;
    std::vector<std::string>* list = nullptr;  // the -x or -i list being read
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a.starts_with("--")) {
            list = nullptr;
            recursive = recursive || long_name_is(a, "recurse-paths", 9) ||
                        long_name_is(a, "recurse-patterns", 9);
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
        const std::string_view magic = spec.substr(2, close - 2);
        const bool excluded =
            magic == "exclude" || magic.starts_with("exclude,") || contains(magic, ",exclude");
        return {std::string(spec.substr(close + 1)), excluded};
    }
    std::size_t i = 1;
    bool excluded = false;
    while (i < spec.size() && (spec[i] == '/' || spec[i] == '!' || spec[i] == '^')) {
        excluded = excluded || spec[i] != '/';
        ++i;
    }
    if (i < spec.size() && spec[i] == ':')
        ++i;
    return {std::string(spec.substr(i)), excluded};
}

// git grep reads the files its pathspecs name (all of the working folder's tree when none is
// given, or when a revision is searched); a pathspec with a glob may match a protected name.
std::optional<TreeRead> git_grep_read(ArgList args, const fs::path& cwd) {
    const auto p = git_subcommand_index(args);
    if (!p || args[*p] != "grep")
        return std::nullopt;
    TreeRead read;
    read.pathspecs = true;
    read.globs.exclude_dirs.emplace_back(".git");
    bool pattern_given = false;
    bool after_dashes = false;
    std::vector<std::string> specs;
    for (std::size_t i = *p + 1; i < args.size(); ++i) {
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
            if (!resolved || ::lstat(resolved->c_str(), &info) != 0)
                continue;  // no such path: git reads it as a revision, whose whole tree counts
        }
        specs.emplace_back(a);
    }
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
    if (read.pathspecs)
        return !any_glob(read.globs.exclude, stored);
    return !matches_any(read.globs.exclude);
}

bool is_hidden(const std::string& name) {
    return name.starts_with('.') && name != "." && name != "..";
}

struct Finding {
    std::string path;  // relative to the root
    std::string reason;
};

class TreeScan {
  public:
    TreeScan(const TreeRead& read, const fs::path& root) : read_(read), root_(root) {}

    // The first protected file the command would read under `folder` (shown as `shown`).
    std::optional<Finding> scan(const fs::path& folder, const std::string& shown,
                                std::size_t depth = 0) {
        if (++listed_ > kMaxListedEntries || depth > kMaxDepth)
            return too_many();
        std::vector<std::string> names;
        {
            std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
            if (!dir)
                return std::nullopt;
            while (const dirent* entry = ::readdir(dir.get())) {
                std::string name = entry->d_name;
                if (name == "." || name == "..")
                    continue;
                if (++listed_ > kMaxListedEntries)
                    return too_many();
                names.push_back(std::move(name));
            }
        }
        // In name order, so the answer does not depend on the file system's listing order.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            if (read_.skip_hidden && is_hidden(name))
                continue;
            const fs::path path = folder / name;
            const std::string shown_path = shown + "/" + name;
            struct stat info {};
            if (::lstat(path.c_str(), &info) != 0)
                continue;
            fs::path real = path;
            if (S_ISLNK(info.st_mode)) {
                if (!read_.follow_links)
                    continue;
                const auto target = resolve_candidate_path("", path);
                if (!target || ::stat(target->c_str(), &info) != 0)
                    continue;
                real = *target;
            }
            if (S_ISDIR(info.st_mode)) {
                if (any_glob(read_.globs.exclude_dirs, name))
                    continue;
                if (!is_inside(real, root_) || !seen_.insert(real.native()).second)
                    continue;  // outside is the argument's own business; loops end here
                if (auto found = scan(real, shown_path, depth + 1))
                    return found;
                continue;
            }
            if (!picks(read_, shown_path, name))
                continue;
            if (auto found = protected_file(real))
                return found;
        }
        return std::nullopt;
    }

  private:
    std::optional<Finding> protected_file(const fs::path& real) const {
        std::string rel;
        if (is_inside(real, root_))
            rel = real.native().substr(std::min(real.native().size(), root_.native().size() + 1));
        else
            rel = real.native();
        if (const auto reason = workspace::protection_reason(rel))
            return Finding{rel, std::string(*reason)};
        return std::nullopt;
    }

    std::optional<Finding> too_many() const {
        return Finding{"", "more than " + std::to_string(kMaxListedEntries) +
                               " files and folders, too many to check"};
    }

    const TreeRead& read_;
    const fs::path& root_;
    std::unordered_set<std::string> seen_;
    std::size_t listed_ = 0;
};

}  // namespace

std::optional<std::string> check_tree_reads(std::string_view key, ArgList args,
                                            const WalkState& state) {
    if (!state.confinement)
        return std::nullopt;
    std::optional<TreeRead> read;
    if (key_is(key, "git"))
        read = git_grep_read(args, state.confinement->working_folder);
    else if (key_is(key, "find"))
        read = find_read(args);
    else if (key_is(key, "diff"))
        read = diff_read(args);
    else if (key_is(key, "zip"))
        read = zip_read(args);
    else
        read = grep_read(key, args);
    if (!read)
        return std::nullopt;
    const fs::path& root = state.confinement->project_root;
    for (const std::string& operand : read->operands) {
        const auto folder = resolve_candidate_path(operand, state.confinement->working_folder);
        struct stat info {};
        if (!folder || !is_inside(*folder, root) || ::stat(folder->c_str(), &info) != 0 ||
            !S_ISDIR(info.st_mode))
            continue;  // files and outside paths are checked as arguments
        TreeScan scan(*read, root);
        const auto found = scan.scan(*folder, operand);
        if (!found)
            continue;
        if (found->path.empty()) {
            return operand + ": " + std::string(key) + " would read " + found->reason +
                   ", so it may not run " + std::string(kConfinedRule);
        }
        return operand + ": " + std::string(key) + " would read the files under it, among them " +
               found->path + ": " + found->reason + ", so it may not run " +
               std::string(kConfinedRule) + "; leave that file out or name the files to read";
    }
    return std::nullopt;
}

}  // namespace praxle::agent::confine_detail
