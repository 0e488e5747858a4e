// Which arguments are not paths, and which texts of an argument may name a file.

#include <sys/stat.h>

#include <algorithm>

#include "confine_internal.hpp"
#include "praxle/agent/confine.hpp"
#include "praxle/agent/git_args.hpp"

namespace praxle::agent {

using namespace confine_detail;

namespace {

// Options whose value is a pattern or glob, by program.
Names pattern_options(std::string_view key) {
    static constexpr std::array<std::string_view, 0> kNone{};
    static constexpr auto kExclude = std::to_array<std::string_view>({"--exclude"});
    static constexpr auto kFd = std::to_array<std::string_view>({"--exclude", "-E"});
    static constexpr auto kAg = std::to_array<std::string_view>({"--ignore", "--ignore-dir"});
    static constexpr auto kIgnore = std::to_array<std::string_view>({"--ignore"});
    static constexpr auto kAck =
        std::to_array<std::string_view>({"--ignore-dir", "--ignore-directory"});
    static constexpr auto kGrep = std::to_array<std::string_view>({"--exclude", "--exclude-dir"});
    static constexpr auto kTree = std::to_array<std::string_view>({"-I"});
    if (key_in(key, {"du", "tar", "gtar", "bsdtar", "diff", "ruff", "mypy", "rsync", "black",
                     "isort", "flake8"}))
        return kExclude;
    if (key_in(key, {"fd", "fdfind"}))
        return kFd;
    if (key_is(key, "ag"))
        return kAg;
    if (key_in(key, {"ls", "pytest"}))
        return kIgnore;
    if (key_is(key, "ack"))
        return kAck;
    if (key_in(key, {"grep", "egrep", "fgrep", "ggrep"}))
        return kGrep;
    if (key_is(key, "tree"))
        return kTree;
    return kNone;
}

void mark_pattern_options(std::string_view key, ArgList args, std::vector<bool>& marks) {
    const Names options = pattern_options(key);
    if (options.size() == 0)
        return;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (in_names(options, a) && i + 1 < args.size())
            marks[i + 1] = true;
        const auto eq = a.find('=');
        if (a.starts_with("--") && eq != std::string_view::npos &&
            in_names(options, a.substr(0, eq)))
            marks[i] = true;
    }
}

bool is_find_action(std::string_view a) {
    return a == "-exec" || a == "-execdir" || a == "-ok" || a == "-okdir" || a == "-delete" ||
           a == "-fls" || a.starts_with("-fprint");
}

void mark_find(ArgList args, std::vector<bool>& marks) {
    if (std::any_of(args.begin(), args.end(),
                    [](const std::string& a) { return is_find_action(a); }))
        return;
    for (std::size_t p = 0; p < args.size(); ++p) {
        const std::string_view a = args[p];
        if (a == "-prune" && p > 0) {
            std::size_t q = p - 1;
            while (q > 0 && (args[q] == "-a" || args[q] == "-and"))
                --q;
            if (q >= 1 && is_find_pattern_test(args, q - 1)) {
                marks[q] = true;
            } else if (args[q] == ")" || args[q] == "\\)") {
                std::size_t depth = 0;
                for (std::size_t r = q + 1; r-- > 0;) {
                    if (args[r] == ")" || args[r] == "\\)")
                        ++depth;
                    else if (args[r] == "(" || args[r] == "\\(")
                        --depth;
                    if (depth == 0)
                        break;
                    if (is_find_pattern_test(args, r))
                        marks[r + 1] = true;
                }
            }
        } else if ((a == "-not" || a == "!") && p + 2 < args.size() &&
                   is_find_pattern_test(args, p + 1)) {
            marks[p + 2] = true;
        }
    }
}

enum class ScriptFamily { Awk, Sed, Grep };

void mark_script_operand(ScriptFamily family, ArgList args, std::vector<bool>& marks) {
    bool script_given = false;
    bool in_place = false;
    std::vector<std::size_t> operands;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--") {
            for (std::size_t j = i + 1; j < args.size(); ++j)
                operands.push_back(j);
            break;
        }
        if (a.size() <= 1) {
            operands.push_back(i);
            continue;
        }
        if (a.starts_with("--")) {
            const auto eq = a.find('=');
            const std::string_view name = a.substr(2, eq == std::string_view::npos ? eq : eq - 2);
            if (in_names({"file", "load", "exec", "files", "include", "type-list"}, name)) {
                script_given = true;
            } else if (in_names({"regexp", "source", "expression"}, name)) {
                script_given = true;
                if (eq != std::string_view::npos) {
                    marks[i] = true;
                } else if (i + 1 < args.size()) {
                    marks[++i] = true;
                }
            }
            continue;
        }
        if (a[0] == '-') {
            if (family == ScriptFamily::Awk && (a[1] == 'v' || a[1] == 'F')) {
                if (a.size() > 2)
                    marks[i] = true;
                else if (i + 1 < args.size())
                    marks[++i] = true;
                continue;
            }
            for (std::size_t c = 1; c < a.size(); ++c) {
                const char letter = a[c];
                if (letter == 'e') {
                    script_given = true;
                    if (c + 1 < a.size())
                        marks[i] = true;
                    else if (i + 1 < args.size())
                        marks[++i] = true;
                    break;
                }
                if (letter == 'f') {
                    script_given = true;
                    break;
                }
                if (family == ScriptFamily::Sed && (letter == 'i' || letter == 'I')) {
                    if (c + 1 == a.size())
                        in_place = true;
                    break;
                }
            }
            continue;
        }
        operands.push_back(i);
    }
    if (script_given || operands.empty())
        return;
    marks[operands[0]] = true;
    if (in_place && operands.size() >= 2 &&
        (args[operands[0]].empty() || args[operands[0]].starts_with('.')))
        marks[operands[1]] = true;
}

void mark_git(ArgList args, std::vector<bool>& marks) {
    const auto p = git_subcommand_index(args);
    if (!p)
        return;
    const std::string_view sub = args[*p];
    bool patch = false;
    bool cached = false;
    bool hard = false;
    bool staged = false;
    bool worktree = false;
    for (std::size_t i = *p + 1; i < args.size() && args[i] != "--"; ++i) {
        const std::string_view a = args[i];
        patch = patch || a == "--patch" || a == "-p";
        cached = cached || a == "--cached";
        hard = hard || a == "--hard" || a == "--merge" || a == "--keep";
        staged = staged || a == "--staged" || a == "-S";
        worktree = worktree || a == "--worktree" || a == "-W";
    }
    bool operands_not_paths = false;
    if (sub == "rm")
        operands_not_paths = cached;
    else if (sub == "reset")
        operands_not_paths = !patch && !hard;
    else if (sub == "restore")
        operands_not_paths = staged && !patch && !worktree;
    else if (sub == "check-ignore")
        operands_not_paths = true;
    const bool messages = in_names({"commit", "tag", "merge", "stash", "notes"}, sub);
    bool after_dashes = false;
    for (std::size_t i = *p + 1; i < args.size(); ++i) {
        const std::string_view a = args[i];
        const bool operand = after_dashes || !a.starts_with('-');
        if (a == "--" && !after_dashes) {
            after_dashes = true;
            continue;
        }
        const bool from_file = args[i - 1] == "--pathspec-from-file";
        if (operand && !from_file && operands_not_paths)
            marks[i] = true;
        if (is_exclusion_pathspec(a))
            marks[i] = true;
        if (messages && !after_dashes) {
            if ((a == "-m" || a == "--message") && i + 1 < args.size())
                marks[i + 1] = true;
            if (a.starts_with("--message=") || (a.starts_with("-m") && a.size() > 2))
                marks[i] = true;
        }
    }
}

Names value_letters(std::string_view key) {
    static constexpr std::array<std::string_view, 0> kNone{};
    static constexpr auto kTar = std::to_array<std::string_view>({"b", "C", "f", "T", "X"});
    static constexpr auto kSed = std::to_array<std::string_view>({"e", "f", "i", "I"});
    static constexpr auto kAwk =
        std::to_array<std::string_view>({"e", "E", "f", "F", "i", "l", "v", "W"});
    static constexpr auto kMake =
        std::to_array<std::string_view>({"C", "E", "f", "I", "j", "l", "O", "o", "W"});
    static constexpr auto kNinja =
        std::to_array<std::string_view>({"C", "d", "f", "j", "k", "l", "t", "w"});
    if (key_in(key, kTarPrograms))
        return kTar;
    if (key_in(key, kSedFamily))
        return kSed;
    if (key_in(key, kAwkFamily))
        return kAwk;
    if (key_in(key, {"make", "gmake"}))
        return kMake;
    if (key_is(key, "ninja"))
        return kNinja;
    return kNone;
}

bool is_value_letter(Names letters, char c) {
    return std::any_of(letters.begin(), letters.end(),
                       [&](std::string_view l) { return l[0] == c; });
}

void append_candidates(std::vector<std::string>& out, std::string_view text) {
    for (std::string& c : argument_candidates(text))
        out.push_back(std::move(c));
}

void value_letter_scan(Names letters, std::string_view argument, std::vector<std::string>& out) {
    for (std::size_t c = 1; c < argument.size(); ++c) {
        const char ch = argument[c];
        if (is_value_letter(letters, ch)) {
            if (c + 1 < argument.size())
                append_candidates(out, argument.substr(c + 1));
            return;
        }
        if (!is_ascii_alnum(ch))
            return;
    }
}

// Whether "/" followed by the first plain component of the rooted text `v` exists.
bool exists_at_root(std::string_view v) {
    std::size_t pos = 0;
    while (pos < v.size()) {
        while (pos < v.size() && v[pos] == '/')
            ++pos;
        const std::size_t end = std::min(v.find('/', pos), v.size());
        const std::string_view part = v.substr(pos, end - pos);
        if (part.empty())
            return false;
        if (part == "..")
            return true;  // the root itself
        if (part != ".") {
            const std::string path = "/" + std::string(part);
            struct stat info {};
            return ::stat(path.c_str(), &info) == 0;
        }
        pos = end;
    }
    return false;
}

}  // namespace

bool is_find_pattern_test(ArgList args, std::size_t position) {
    if (position + 1 >= args.size())
        return false;
    return in_names(
        {"-name", "-iname", "-path", "-ipath", "-wholename", "-iwholename", "-regex", "-iregex"},
        args[position]);
}

std::optional<std::size_t> git_subcommand_index(ArgList args) {
    constexpr auto kValued = std::to_array<std::string_view>(
        {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env", "--attr-source",
         "--shallow-file", "--super-prefix"});
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string_view a = args[i];
        if (a.empty() || !a.starts_with('-'))
            return i;
        i += in_names(kValued, a) ? 2u : 1u;
    }
    return std::nullopt;
}

std::vector<bool> find_non_path_args(std::string_view key, ArgList args) {
    std::vector<bool> marks(args.size(), false);
    mark_pattern_options(key, args, marks);
    if (key_is(key, "find"))
        mark_find(args, marks);
    if (key_in(key, kAwkFamily))
        mark_script_operand(ScriptFamily::Awk, args, marks);
    else if (key_in(key, kSedFamily))
        mark_script_operand(ScriptFamily::Sed, args, marks);
    else if (key_in(key, kGrepFamily))
        mark_script_operand(ScriptFamily::Grep, args, marks);
    if (key_is(key, "git"))
        mark_git(args, marks);
    return marks;
}

std::vector<std::string> argument_candidates(std::string_view a) {
    std::vector<std::string> out;
    out.emplace_back(a);
    for (std::size_t eq = a.find('='); eq != std::string_view::npos; eq = a.find('=', eq + 1))
        out.emplace_back(a.substr(eq + 1));
    // Lengths count bytes; a cut inside a character names nothing.
    if (a.size() >= 3 && a[0] == '-' && a[1] != '-' &&
        (static_cast<unsigned char>(a[2]) & 0xC0) != 0x80)
        out.emplace_back(a.substr(2));
    const std::size_t count = out.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (out[i].starts_with('@'))
            out.push_back(out[i].substr(1));
    }
    return out;
}

std::vector<std::string> value_letter_candidates(std::string_view key, std::string_view argument) {
    std::vector<std::string> out;
    const Names letters = value_letters(key);
    if (letters.size() > 0 && is_short_cluster(argument))
        value_letter_scan(letters, argument, out);
    return out;
}

std::vector<std::string> attached_value_candidates(std::string_view key, std::string_view argument,
                                                   const std::filesystem::path& base_folder) {
    (void)base_folder;  // rooted values are tested at the root of the one file-system tree
    std::vector<std::string> out;
    if (!is_short_cluster(argument))
        return out;
    if (key_in(key, {"cc", "ld", "gcc", "g++", "c++", "lld", "clang", "rustc", "cmake", "clang++"}))
        return out;
    const Names letters = value_letters(key);
    if (letters.size() > 0) {
        value_letter_scan(letters, argument, out);
        return out;
    }
    std::size_t c = 1;
    while (c < argument.size() && is_ascii_alnum(argument[c]))
        ++c;
    const std::string_view v = argument.substr(c);
    if (c == 1 || v.empty())
        return out;
    const bool value = v.starts_with("..") || v.starts_with('@') || v == "~" ||
                       v.starts_with("~/") || (v.starts_with('/') && exists_at_root(v));
    if (value)
        append_candidates(out, v);
    return out;
}

std::vector<std::string> file_references(const std::vector<std::string>& candidates, bool form) {
    std::vector<std::string> out;
    for (const std::string& t : candidates) {
        std::vector<std::size_t> offsets;
        for (std::size_t at = t.find('@'); at != std::string::npos; at = t.find('@', at + 1)) {
            if (std::string_view(t).substr(0, at + 1).find("://") != std::string_view::npos)
                break;
            offsets.push_back(at + 1);
        }
        if (form) {
            for (std::size_t lt = t.find("=<"); lt != std::string::npos; lt = t.find("=<", lt + 1))
                offsets.push_back(lt + 2);
        }
        for (std::size_t offset : offsets) {
            const std::string_view rest = std::string_view(t).substr(offset);
            out.emplace_back(rest);
            if (!form)
                continue;
            std::size_t start = 0;
            while (true) {
                const std::size_t end = rest.find_first_of(";,", start);
                out.emplace_back(
                    rest.substr(start, end == std::string_view::npos ? end : end - start));
                if (end == std::string_view::npos)
                    break;
                start = end + 1;
            }
        }
    }
    return out;
}

std::vector<std::pair<std::size_t, std::string>> find_tar_transforms(std::string_view program,
                                                                     ArgList args) {
    std::vector<std::pair<std::size_t, std::string>> out;
    std::size_t start = 0;
    if (!key_in(program_key(program), kTarPrograms)) {
        const auto it = std::find_if(args.begin(), args.end(), [](const std::string& a) {
            return key_in(program_key(a), kTarPrograms);
        });
        if (it == args.end())
            return out;
        start = static_cast<std::size_t>(it - args.begin()) + 1;
    }
    if (start >= args.size())
        return out;
    const std::string_view first = args[start];
    const bool traditional = !first.empty() && !first.starts_with('-') && contains(first, "s");
    for (std::size_t i = start; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a.size() > 2 && a.starts_with("--")) {
            const auto eq = a.find('=');
            const std::string_view name = a.substr(2, eq == std::string_view::npos ? eq : eq - 2);
            const bool transform = (name.size() >= 2 && name.size() <= 9 &&
                                    std::string_view("transform").starts_with(name)) ||
                                   (name.size() >= 2 && name.size() <= 5 &&
                                    std::string_view("xform").starts_with(name));
            if (!transform)
                continue;
            if (eq != std::string_view::npos)
                out.emplace_back(i, std::string(a.substr(eq + 1)));
            else if (i + 1 < args.size()) {
                out.emplace_back(i + 1, args[i + 1]);
                ++i;
            }
            continue;
        }
        if (is_short_cluster(a)) {
            const auto letter = a.find_first_of("CTXbfs", 1);
            if (letter == std::string_view::npos || a[letter] != 's')
                continue;
            if (letter + 1 < a.size())
                out.emplace_back(i, std::string(a.substr(letter + 1)));
            else if (i + 1 < args.size()) {
                out.emplace_back(i + 1, args[i + 1]);
                ++i;
            }
            continue;
        }
        if (traditional && i > start)
            out.emplace_back(i, std::string(a));
    }
    return out;
}

namespace {

// From `pos` (just after a delimiter): the position of the next plain `delimiter`, or npos.
std::size_t next_delimiter(std::string_view text, std::size_t pos, char delimiter) {
    while (pos < text.size()) {
        if (text[pos] == '\\') {
            pos += 2;
            continue;
        }
        if (text[pos] == delimiter)
            return pos;
        ++pos;
    }
    return std::string_view::npos;
}

std::string clean_replacement(std::string_view replacement, char delimiter, bool raw) {
    if (raw)
        return std::string(replacement);
    std::string out;
    for (std::size_t i = 0; i < replacement.size(); ++i) {
        if (replacement[i] == '\\' && i + 1 < replacement.size() &&
            replacement[i + 1] == delimiter) {
            out.push_back(delimiter);
            ++i;
            continue;
        }
        out.push_back(replacement[i]);
    }
    if (out.starts_with('~'))
        out[0] = 'x';
    return out;
}

// One reading: expressions starting at `pos` with the delimiter at `pos`.
void read_substitutions(std::string_view e, std::size_t pos, bool chained, bool raw,
                        std::vector<std::pair<char, std::string>>& out) {
    while (pos < e.size()) {
        const char delimiter = e[pos];
        const std::size_t pattern_end = next_delimiter(e, pos + 1, delimiter);
        if (pattern_end == std::string_view::npos)
            return;
        const std::size_t replacement_end = next_delimiter(e, pattern_end + 1, delimiter);
        if (replacement_end == std::string_view::npos)
            return;
        out.emplace_back(delimiter, clean_replacement(e.substr(pattern_end + 1,
                                                               replacement_end - pattern_end - 1),
                                                      delimiter, raw));
        if (!chained)
            return;
        std::size_t next = std::string_view::npos;
        for (std::size_t s = e.find(';', replacement_end + 1); s != std::string_view::npos;
             s = e.find(';', s + 1)) {
            if (s + 1 < e.size() && e[s + 1] == 's') {
                next = s + 2;
                break;
            }
        }
        if (next == std::string_view::npos)
            return;
        pos = next;
    }
}

}  // namespace

std::vector<std::pair<char, std::string>> substitution_replacements(std::string_view expression) {
    return confine_detail::substitution_parts(expression, false);
}

namespace confine_detail {

std::vector<std::pair<char, std::string>> substitution_parts(std::string_view expression,
                                                             bool raw) {
    std::vector<std::pair<char, std::string>> out;
    if (expression.empty())
        return out;
    read_substitutions(expression, 0, false, raw, out);
    if (expression.starts_with('s') && expression.size() > 1)
        read_substitutions(expression, 1, true, raw, out);
    return out;
}

}  // namespace confine_detail

}  // namespace praxle::agent
