// awk and sed programs: where a command line puts its program texts and program files, and
// whether a program can run commands or reach files no argument names. Program files are read
// first, under limits, while commands are confined.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "confine_internal.hpp"
#include "praxle/agent/confine.hpp"
#include "praxle/base/text.hpp"
#include "praxle/workspace/protection.hpp"

namespace praxle::agent {

using namespace confine_detail;

namespace {

bool is_word_char(char c) {
    return is_ascii_alnum(c) || c == '_';
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

struct LongOption {
    std::string_view name;
    std::optional<std::string_view> value;
};

// "--name" or "--name=value" (the dashes already checked).
LongOption read_long(std::string_view arg) {
    const std::string_view rest = arg.substr(2);
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos)
        return {rest, std::nullopt};
    return {rest.substr(0, eq), rest.substr(eq + 1)};
}

bool is_prefix_of(std::string_view name, std::string_view word) {
    return !name.empty() && name.size() <= word.size() && word.starts_with(name);
}

// --- awk command lines ---

enum class AwkNext { Normal, Text, File, Library, Skip, LongName };

enum class AwkLong { Text, File, Library, Other };

// gawk's long options, also abbreviated; mawk's -W names are read the same way. A name that may
// abbreviate --include or --load counts as a library.
AwkLong classify_awk_long(std::string_view name) {
    if (name.size() >= 2 && name.size() <= 6 && is_prefix_of(name, "source"))
        return AwkLong::Text;
    if (name.size() >= 1 && name.size() <= 4) {
        if (is_prefix_of(name, "include") || is_prefix_of(name, "load"))
            return AwkLong::Library;
        for (std::string_view word : {"file", "exec"}) {
            if (is_prefix_of(name, word))
                return AwkLong::File;
        }
    }
    if (name.size() >= 5 && name.size() <= 7 && is_prefix_of(name, "include"))
        return AwkLong::Library;
    return AwkLong::Other;
}

// A long option's text after its dashes: a program text or file from its value, or the state
// for the next argument.
AwkNext take_awk_long(std::string_view name_and_value, AwkProgram& out) {
    const auto eq = name_and_value.find('=');
    LongOption option{name_and_value.substr(0, eq), std::nullopt};
    if (eq != std::string_view::npos)
        option.value = name_and_value.substr(eq + 1);
    const AwkLong kind = classify_awk_long(option.name);
    if (kind == AwkLong::Other)
        return AwkNext::Normal;
    std::vector<std::string>& list = kind == AwkLong::Text ? out.texts : out.files;
    if (option.value) {
        list.emplace_back(*option.value);
        if (kind == AwkLong::Library)
            out.libraries.emplace_back(*option.value);
        return AwkNext::Normal;
    }
    if (kind == AwkLong::Library)
        return AwkNext::Library;
    return kind == AwkLong::Text ? AwkNext::Text : AwkNext::File;
}

// --- awk programs ---

constexpr auto kRegexKeywords =
    std::to_array<std::string_view>({"in", "print", "printf", "return", "getline"});
// After these a '/' starts a regular expression too in gawk ("case /x/:", "exit /x/"), while
// mawk reads "case" as a variable name. Both readings are checked.
constexpr auto kOtherRegexKeywords = std::to_array<std::string_view>({"case", "exit"});

// Whether a '/' after the text copied so far starts a regular expression literal.
bool slash_starts_regex(std::string_view copied, bool gawk_keywords) {
    while (!copied.empty() && is_blank(copied.back()))
        copied.remove_suffix(1);
    if (copied.empty())
        return true;
    std::size_t word = copied.size();
    while (word > 0 && is_word_char(copied[word - 1]))
        --word;
    if (word < copied.size() &&
        (in_names(kRegexKeywords, copied.substr(word)) ||
         (gawk_keywords && in_names(kOtherRegexKeywords, copied.substr(word)))))
        return true;
    if (copied.ends_with("++") || copied.ends_with("--"))
        return false;
    const char last = copied.back();
    return !(is_ascii_alnum(last) || last == '"' || last == '$' || last == ')' || last == '.' ||
             last == ']' || last == '_');
}

// From just after '[' in a regular expression: the position just after the bracket expression's
// closing ']' (a ']' right after "[" or "[^" belongs to it; "[:alpha:]", "[.x.]" and "[=x=]" are
// skipped whole), or npos when it does not close (before a newline, with `one_line`).
std::size_t bracket_end(std::string_view text, std::size_t i, bool one_line) {
    if (i < text.size() && text[i] == '^')
        ++i;
    if (i < text.size() && text[i] == ']')
        ++i;
    while (i < text.size() && !(one_line && text[i] == '\n')) {
        if (text[i] == '[' && i + 1 < text.size() &&
            (text[i + 1] == ':' || text[i + 1] == '.' || text[i + 1] == '=')) {
            const char closing[] = {text[i + 1], ']', '\0'};
            const auto end = text.find(closing, i + 2);
            if (end != std::string_view::npos &&
                !(one_line && text.substr(i, end - i).find('\n') != std::string_view::npos)) {
                i = end + 2;
                continue;
            }
        }
        if (text[i] == ']')
            return i + 1;
        ++i;
    }
    return std::string_view::npos;
}

// From just after the opening delimiter: the position just after the literal's end (its closing
// delimiter, or the newline or end of text, which is not consumed).
std::size_t skip_literal(std::string_view text, std::size_t i, char delimiter) {
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n')
            return i;
        if (c == '\\') {
            i += 2;
            continue;
        }
        if (c == delimiter)
            return i + 1;
        if (delimiter == '/' && c == '[') {
            // An unclosed bracket runs to the end of the line, where the literal ends.
            const std::size_t end = bracket_end(text, i + 1, true);
            i = end != std::string_view::npos ? end : std::min(text.find('\n', i), text.size());
            continue;
        }
        ++i;
    }
    return text.size();
}

// The position of the first non-blank character at or after `i`.
std::size_t skip_space(std::string_view text, std::size_t i) {
    while (i < text.size() && is_space(text[i]))
        ++i;
    return i;
}

// --- sed scripts ---

constexpr std::string_view kSafeSedCommands = "=DFGHNPQdghlnpqxz";

// From just after a delimiter: the position of the next unescaped `delimiter`, or npos. With
// `brackets`, a bracket expression is read as GNU sed reads one in a regular expression: the
// delimiter and backslashes inside it are plain characters.
std::size_t sed_part_end(std::string_view s, std::size_t i, char delimiter, bool brackets) {
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\\') {
            i += 2;
            continue;
        }
        if (c == delimiter)
            return i;
        if (brackets && c == '[') {
            i = bracket_end(s, i + 1, false);
            if (i == std::string_view::npos)
                return i;
            continue;
        }
        ++i;
    }
    return std::string_view::npos;
}

// One reading of the script; `brackets` as for sed_part_end.
bool sed_reading_is_unsafe(std::string_view s, bool brackets) {
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (is_space(c) || is_ascii_digit(c) ||
            std::string_view("!$+,;{}~").find(c) != std::string_view::npos) {
            ++i;
            continue;
        }
        if (c == '#' || c == 'a' || c == 'c' || c == 'i') {
            ++i;
            while (i < s.size() && s[i] != '\n')
                i += s[i] == '\\' ? 2u : 1u;
            continue;
        }
        if (c == ':' || c == 'T' || c == 'b' || c == 't') {
            ++i;
            while (i < s.size() && s[i] != '\n' && s[i] != ';')
                ++i;
            continue;
        }
        if (kSafeSedCommands.find(c) != std::string_view::npos) {
            ++i;
            continue;
        }
        if (c == '/' || c == '\\') {
            std::size_t open = i;
            if (c == '\\') {
                if (i + 1 >= s.size())
                    return true;
                open = i + 1;
            }
            const std::size_t end = sed_part_end(s, open + 1, s[open], brackets);
            if (end == std::string_view::npos)
                return true;
            i = end + 1;
            while (i < s.size() && (s[i] == 'I' || s[i] == 'M'))
                ++i;
            continue;
        }
        if (c == 's' || c == 'y') {
            if (i + 1 >= s.size())
                return true;
            const char delimiter = s[i + 1];
            const std::size_t pattern_end = sed_part_end(s, i + 2, delimiter, brackets && c == 's');
            if (pattern_end == std::string_view::npos)
                return true;
            const std::size_t replacement_end = sed_part_end(s, pattern_end + 1, delimiter, false);
            if (replacement_end == std::string_view::npos)
                return true;
            i = replacement_end + 1;
            while (i < s.size() && s[i] != '\n' && s[i] != '#' && s[i] != ';' && s[i] != '}') {
                if (c == 's' && (s[i] == 'e' || s[i] == 'w'))
                    return true;
                ++i;
            }
            continue;
        }
        return true;
    }
    return false;
}

// An unsigned number as sed's -l reads it: an optional '+' and decimal digits within 32 bits.
bool is_line_length(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || text.size() > 10)
        return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_ascii_digit(c))
            return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value <= 0xFFFF'FFFFu;
}

// --- Reading program files ---

std::string script_refusal(std::string_view file, std::string_view key, std::string_view reason) {
    return std::string(file) + ": the guard reads a script before " + std::string(key) +
           " runs it, and this one " + std::string(reason) + ", so it isn't allowed " +
           std::string(kConfinedRule);
}

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

std::string files_refusal(std::string_view file, std::string_view key) {
    return std::string(file) + ": this " + std::string(key) +
           " script can run commands or reach files its arguments don't name, which isn't "
           "allowed " +
           std::string(kConfinedRule);
}

std::string reaches_files_text(std::string_view key) {
    return std::string(key) +
           " code given on the command line can reach files its arguments don't name, which "
           "isn't allowed " +
           std::string(kConfinedRule);
}

std::string normalize_awk_reading(std::string_view text, bool gawk_keywords) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '#') {
            while (i < text.size() && text[i] != '\n')
                ++i;
            continue;
        }
        if (c == '\\') {
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                i += 2;
                continue;
            }
            out.push_back(c);
            ++i;
            continue;
        }
        if (c == '"' || (c == '/' && slash_starts_regex(out, gawk_keywords))) {
            out.append("\"\"");
            i = std::min(skip_literal(text, i + 1, c), text.size());
            continue;
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

struct AwkFindings {
    bool runs = false;
    bool reaches = false;
};

// ARGV and ARGC name the files awk reads next, so a program that changes them reads files no
// argument names; gawk's SYMTAB reaches them by a name held in a string.
bool awk_touches_arguments(std::string_view normalised) {
    for (std::string_view word : {"ARGV", "ARGC", "SYMTAB"}) {
        for (std::size_t pos = normalised.find(word); pos != std::string_view::npos;
             pos = normalised.find(word, pos + 1)) {
            const std::size_t end = pos + word.size();
            if ((pos == 0 || !is_word_char(normalised[pos - 1])) &&
                (end == normalised.size() || !is_word_char(normalised[end])))
                return true;
        }
    }
    return false;
}

// Both readings of the program; "getline" counts as written.
AwkFindings awk_findings(std::string_view text) {
    AwkFindings found;
    found.runs = contains(text, "getline");
    for (bool gawk_keywords : {false, true}) {
        const std::string normalised = normalize_awk_reading(text, gawk_keywords);
        found.runs = found.runs || awk_runs_commands(normalised);
        found.reaches =
            found.reaches || awk_reaches_files(normalised) || awk_touches_arguments(normalised);
    }
    return found;
}

}  // namespace

AwkProgram parse_awk_args(ArgList args) {
    AwkProgram out;
    AwkNext next = AwkNext::Normal;
    for (const std::string& arg : args) {
        const std::string_view a = arg;
        switch (next) {
            case AwkNext::Text:
                out.texts.push_back(arg);
                next = AwkNext::Normal;
                continue;
            case AwkNext::File:
                out.files.push_back(arg);
                next = AwkNext::Normal;
                continue;
            case AwkNext::Library:
                out.files.push_back(arg);
                out.libraries.push_back(arg);
                next = AwkNext::Normal;
                continue;
            case AwkNext::Skip:
                next = AwkNext::Normal;
                continue;
            case AwkNext::LongName:
                next = take_awk_long(a, out);
                continue;
            case AwkNext::Normal:
                break;
        }
        if (a.starts_with("--")) {
            next = take_awk_long(a.substr(2), out);
            continue;
        }
        if (a.size() < 2 || a[0] != '-') {
            out.texts.push_back(arg);
            continue;
        }
        for (std::size_t c = 1; c < a.size(); ++c) {
            const char letter = a[c];
            const std::string_view rest = a.substr(c + 1);
            if (letter == 'W') {
                // mawk and gawk: -W name[=value] and -Wname are --name.
                next = rest.empty() ? AwkNext::LongName : take_awk_long(rest, out);
                break;
            }
            if (std::string_view("DLdop").find(letter) != std::string_view::npos)
                break;
            if (std::string_view("Efil").find(letter) != std::string_view::npos || letter == 'e') {
                const bool library = letter == 'i' || letter == 'l';
                std::vector<std::string>& list = letter == 'e' ? out.texts : out.files;
                if (!rest.empty()) {
                    list.emplace_back(rest);
                    if (library)
                        out.libraries.emplace_back(rest);
                } else {
                    next = letter == 'e' ? AwkNext::Text
                                         : (library ? AwkNext::Library : AwkNext::File);
                }
                break;
            }
            if (letter == 'F' || letter == 'v') {
                if (rest.empty())
                    next = AwkNext::Skip;
                break;
            }
        }
    }
    return out;
}

std::string normalize_awk_program(std::string_view text) {
    return normalize_awk_reading(text, false);
}

bool awk_runs_commands(std::string_view text) {
    for (std::size_t pos = text.find("system"); pos != std::string_view::npos;
         pos = text.find("system", pos + 1)) {
        if (pos > 0 && is_word_char(text[pos - 1]))
            continue;
        const std::size_t after = skip_space(text, pos + 6);
        if (after < text.size() && text[after] == '(')
            return true;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '|')
            continue;
        const bool before = i > 0 && text[i - 1] == '|';
        const bool after = i + 1 < text.size() && text[i + 1] == '|';
        if (!before && !after)
            return true;
    }
    return false;
}

bool awk_reaches_files(std::string_view text) {
    for (std::size_t at = text.find('@'); at != std::string_view::npos;
         at = text.find('@', at + 1)) {
        std::size_t end = at + 1;
        while (end < text.size() && is_word_char(text[end]))
            ++end;
        const std::string_view name = text.substr(at + 1, end - at - 1);
        if (name == "load" || name == "include")
            return true;
        const std::size_t after = skip_space(text, end);
        if (after < text.size() && text[after] == '(')
            return true;
    }
    bool open = false;
    std::size_t depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (is_word_char(c)) {
            std::size_t end = i;
            while (end < text.size() && is_word_char(text[end]))
                ++end;
            const std::string_view word = text.substr(i, end - i);
            if ((i == 0 || !is_word_char(text[i - 1])) && (word == "print" || word == "printf")) {
                open = true;
                depth = 0;
            }
            i = end - 1;
            continue;
        }
        if (c == '(' || c == '[') {
            ++depth;
        } else if (c == ')' || c == ']') {
            if (depth > 0)
                --depth;
        } else if (c == ';' || c == '{' || c == '}' || c == '\n') {
            open = false;
        } else if (c == '>' && open && depth == 0) {
            return true;
        }
    }
    return false;
}

SedProgram parse_sed_args(ArgList args) {
    SedProgram out;
    std::vector<std::string> operands;
    bool in_place_alone = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        auto take = [&](std::vector<std::string>& list, std::string_view rest) {
            if (!rest.empty())
                list.emplace_back(rest);
            else if (i + 1 < args.size())
                list.push_back(args[++i]);
        };
        if (a == "--") {
            operands.insert(operands.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                            args.end());
            break;
        }
        if (a.starts_with("--")) {
            const LongOption option = read_long(a);
            const std::string_view name = option.name;
            auto value_or_next = [&](std::vector<std::string>& list) {
                if (option.value)
                    list.emplace_back(*option.value);
                else if (i + 1 < args.size())
                    list.push_back(args[++i]);
            };
            if (name.size() <= 10 && is_prefix_of(name, "expression"))
                value_or_next(out.texts);
            else if (name.size() <= 4 && is_prefix_of(name, "file"))
                value_or_next(out.files);
            else if (name.size() <= 11 && is_prefix_of(name, "line-length") && !option.value &&
                     i + 1 < args.size())
                ++i;
            continue;
        }
        if (a.size() < 2 || a[0] != '-') {
            operands.push_back(args[i]);
            continue;
        }
        for (std::size_t c = 1; c < a.size(); ++c) {
            const char letter = a[c];
            const std::string_view rest = a.substr(c + 1);
            if (letter == 'e') {
                take(out.texts, rest);
                break;
            }
            if (letter == 'f') {
                take(out.files, rest);
                break;
            }
            if (letter == 'i' || letter == 'I') {
                if (rest.empty())
                    in_place_alone = true;
                break;
            }
            if (letter == 'l') {
                if (!rest.empty()) {
                    if (is_line_length(rest))
                        break;
                    continue;  // the letters after it are options of their own
                }
                if (i + 1 < args.size() && is_line_length(args[i + 1]))
                    ++i;
                break;
            }
        }
    }
    if (out.texts.empty() && out.files.empty() && !operands.empty()) {
        if (in_place_alone && (operands[0].empty() || operands[0].starts_with('.'))) {
            if (operands.size() >= 2)
                out.texts.push_back(operands[1]);
        } else {
            out.texts.push_back(operands[0]);
        }
    }
    return out;
}

bool sed_script_is_unsafe(std::string_view script) {
    // GNU sed reads a bracket expression in a regular expression as one piece ("s/[/]/x/"); a
    // reading without that is kept beside it, and either finding counts.
    return sed_reading_is_unsafe(script, false) || sed_reading_is_unsafe(script, true);
}

GuardedScript read_guarded_script(const WalkState& state, std::string_view key,
                                  std::string_view file) {
    if (!state.confinement)
        return {};
    auto refuse = [&](std::string_view reason) {
        return GuardedScript{{}, script_refusal(file, key, reason)};
    };
    if (state.per_folder)
        return refuse("may be another file in each folder");
    const Confinement& confinement = *state.confinement;
    const auto resolved = resolve_candidate_path(file, confinement.working_folder);
    if (!resolved || resolved->native() == "~")
        return refuse(resolved ? "is outside the project folder" : "can't be read");
    if (!is_inside(*resolved, confinement.project_root))
        return refuse("is outside the project folder");
    std::string relative = resolved->native().substr(confinement.project_root.native().size());
    while (relative.starts_with('/'))
        relative.erase(0, 1);
    if (const auto reason = workspace::protection_reason(relative))
        return refuse(*reason);

    // The name as the program will open it: a final link or a folder is not a plain file.
    const std::filesystem::path named = confinement.working_folder / std::string(file);
    struct stat info {};
    if (::lstat(named.c_str(), &info) != 0)
        return refuse("can't be read");
    if (S_ISLNK(info.st_mode) || S_ISDIR(info.st_mode))
        return refuse("isn't a regular file");
    if (static_cast<std::uint64_t>(info.st_size) > script_read_limit)
        return refuse("is too large");

    // Never blocks: a FIFO or a device opens without waiting and is refused after fstat.
    const FileDescriptor fd(
        ::open(resolved->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0)
        return refuse(errno == ELOOP ? "isn't a regular file" : "can't be read");
    if (::fstat(fd.get(), &info) != 0)
        return refuse("can't be read");
    if (!S_ISREG(info.st_mode))
        return refuse("isn't a regular file");
    std::string text(script_read_limit + 1, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t got = ::read(fd.get(), text.data() + filled, text.size() - filled);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return refuse("can't be read");
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > script_read_limit)
        return refuse("is too large");
    text.resize(filled);
    if (!is_valid_utf8(text))
        return refuse("isn't text");
    return GuardedScript{std::move(text), std::nullopt};
}

namespace confine_detail {

std::optional<std::string> check_awk_row(std::string_view key, ArgList args,
                                         const WalkState& state) {
    if (!state.confinement)
        return std::nullopt;
    const AwkProgram program = parse_awk_args(args);
    for (const std::string& text : program.texts) {
        const AwkFindings found = awk_findings(text);
        if (found.runs)
            return inline_code_text(key, "system()");
        if (found.reaches)
            return reaches_files_text(key);
    }
    if (!program.libraries.empty()) {
        return script_refusal(program.libraries.front(), key,
                              "is looked up on awk's own search path, where the guard can't "
                              "read it");
    }
    for (const std::string& file : program.files) {
        GuardedScript script = read_guarded_script(state, key, file);
        if (script.refusal)
            return script.refusal;
        if (const AwkFindings found = awk_findings(script.text); found.runs || found.reaches)
            return files_refusal(file, key);
    }
    return std::nullopt;
}

std::optional<std::string> check_sed_row(std::string_view key, ArgList args,
                                         const WalkState& state) {
    if (!state.confinement)
        return std::nullopt;
    const SedProgram program = parse_sed_args(args);
    if (std::any_of(program.texts.begin(), program.texts.end(),
                    [](const std::string& text) { return sed_script_is_unsafe(text); }))
        return reaches_files_text(key);
    for (const std::string& file : program.files) {
        GuardedScript script = read_guarded_script(state, key, file);
        if (script.refusal)
            return script.refusal;
        if (sed_script_is_unsafe(script.text))
            return files_refusal(file, key);
    }
    return std::nullopt;
}

}  // namespace confine_detail

}  // namespace praxle::agent
