// Program keys, never-run programs, the program-name checks and the Git output guards.

#include <algorithm>
#include <array>

#include "confine_internal.hpp"
#include "praxle/agent/confine.hpp"
#include "praxle/base/text.hpp"

namespace praxle::agent {

namespace confine_detail {

bool in_names(Names names, std::string_view text) {
    return std::find(names.begin(), names.end(), text) != names.end();
}
bool in_names(std::initializer_list<std::string_view> names, std::string_view text) {
    return in_names(Names(names.begin(), names.size()), text);
}

std::optional<std::string_view> named_long_option(ArgList args, Names names) {
    for (const std::string& arg : args) {
        const std::string_view a = arg;
        if (a == "--")
            break;
        if (a.starts_with("--") && in_names(names, a.substr(2, a.find('=') - 2)))
            return a;
    }
    return std::nullopt;
}

bool is_separator(char c) {
    return c == '/' || c == '\\';
}
bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_alnum(char c) {
    return is_ascii_letter(c) || is_ascii_digit(c);
}
bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}
bool contains_separator(std::string_view text) {
    return text.find_first_of("/\\") != std::string_view::npos;
}

bool has_shell_syntax(std::string_view text) {
    constexpr std::string_view kShellCharacters = "|&;<>$`*?(){}";
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char byte = text[pos];
        if (kShellCharacters.find(byte) != std::string_view::npos)
            return true;
        if (is_white_space(decode_char(text, pos)))
            return true;
    }
    return false;
}

bool is_short_cluster(std::string_view arg) {
    return arg.size() >= 2 && arg[0] == '-' && arg[1] != '-';
}

std::string never_run_text(std::string_view name) {
    return std::string(name) + " is never run by Praxle";
}

std::string runs_anything_text(std::string_view key) {
    return std::string(key) + " can run anything on this computer, so it isn't allowed " +
           std::string(kConfinedRule);
}

std::string inline_code_text(std::string_view key, std::string_view option) {
    return std::string(key) + " " + std::string(option) +
           " runs code given on the command line, which isn't allowed " +
           std::string(kConfinedRule) + "; put the code in a file in the project instead";
}

std::string program_text(std::string_view key, std::string_view option) {
    return std::string(key) + " " + std::string(option) +
           " runs a program named on the command line, which isn't allowed " +
           std::string(kConfinedRule);
}

namespace {

std::string_view alias_of(std::string_view key) {
    if (key == "nodejs")
        return "node";
    if (key == "luajit")
        return "lua";
    return key;
}

// "perl5.36" -> "perl", "luajit-2.1" -> "luajit", "gcc-12" -> "gcc", "perf_5" -> "perf".
std::optional<std::string_view> without_version(std::string_view key) {
    std::size_t start = key.size();
    while (start > 0 && (is_ascii_digit(key[start - 1]) || key[start - 1] == '.'))
        --start;
    while (start < key.size() && key[start] == '.')
        ++start;  // a version starts with a digit
    if (start == key.size())
        return std::nullopt;
    std::string_view name = key.substr(0, start);
    if (!name.empty() && (name.back() == '-' || name.back() == '_'))
        name.remove_suffix(1);
    if (name.empty())
        return std::nullopt;
    return name;
}

}  // namespace

bool key_is(std::string_view key, std::string_view name) {
    if (key == name || alias_of(key) == name)
        return true;
    const auto bare = without_version(key);
    return bare && (*bare == name || alias_of(*bare) == name);
}

bool is_never_run_key(std::string_view key) {
    if (is_never_run(key))
        return true;
    const auto bare = without_version(key);
    return bare && is_never_run(*bare);
}

bool key_in(std::string_view key, Names names) {
    // The names the key goes by, worked out once for the whole list.
    const std::string_view alias = alias_of(key);
    const auto bare = without_version(key);
    const std::string_view bare_alias = bare ? alias_of(*bare) : key;
    return std::any_of(names.begin(), names.end(), [&](std::string_view name) {
        return key == name || alias == name || (bare && (*bare == name || bare_alias == name));
    });
}

bool key_in(std::string_view key, std::initializer_list<std::string_view> names) {
    return key_in(key, Names(names.begin(), names.size()));
}

}  // namespace confine_detail

using namespace confine_detail;

namespace {

// The end of a Windows path prefix: "C:", "\\server\share", "\\?\…" or "\\.\…".
std::size_t prefix_length(std::string_view text) {
    if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':')
        return 2;
    if (text.size() < 2 || !is_separator(text[0]) || !is_separator(text[1]))
        return 0;
    auto component_end = [&](std::size_t from) {
        std::size_t end = from;
        while (end < text.size() && !is_separator(text[end]))
            ++end;
        return end;
    };
    if (text.size() >= 4 && (text[2] == '?' || text[2] == '.') && is_separator(text[3]))
        return component_end(4);
    const std::size_t server_end = component_end(2);
    if (server_end == 2 || server_end >= text.size())
        return 0;
    const std::size_t share_end = component_end(server_end + 1);
    if (share_end == server_end + 1)
        return 0;
    return share_end;
}

constexpr std::array<std::string_view, 25> kNeverRun = {
    "su",      "dd",      "sudo",     "doas",     "mkfs",   "runas",    "fdisk",
    "pkexec",  "reboot",  "diskutil", "shutdown", "run0",   "sudoedit", "sudo-rs",
    "su-exec", "runuser", "poweroff", "halt",     "sfdisk", "cfdisk",   "sgdisk",
    "parted",  "wipefs",  "mke2fs",   "mkswap"};

constexpr std::string_view kShellSyntaxText =
    "give a single program name without shell syntax; put arguments in args";
constexpr std::string_view kPathText =
    "use a program on PATH, or ./name for a program inside the workspace";
constexpr std::string_view kNulText = "program and arguments may not contain NUL characters";

}  // namespace

std::string program_key(std::string_view text) {
    const std::string_view rest = text.substr(prefix_length(text));
    std::string_view last;
    bool has_last = false;
    std::size_t pos = 0;
    while (pos <= rest.size()) {
        std::size_t end = pos;
        while (end < rest.size() && !is_separator(rest[end]))
            ++end;
        const std::string_view part = rest.substr(pos, end - pos);
        if (!part.empty() && part != ".") {
            last = part;
            has_last = true;
        }
        pos = end + 1;
    }
    std::string_view name = text;
    if (has_last && last != "..") {
        name = last;
        const auto dot = name.rfind('.');
        if (dot != std::string_view::npos && dot != 0)
            name = name.substr(0, dot);
    }
    return ascii_lower(name);
}

std::string program_base_name(std::string_view program) {
    const auto slash = program.rfind('/');
    std::string base =
        ascii_lower(slash == std::string_view::npos ? program : program.substr(slash + 1));
    while (base.ends_with(".exe"))
        base.resize(base.size() - 4);
    return base;
}

bool is_never_run(std::string_view name) {
    return std::find(kNeverRun.begin(), kNeverRun.end(), name) != kNeverRun.end();
}

std::optional<std::string> check_program_name(std::string_view program) {
    if (program.empty())
        return std::string(kShellSyntaxText);
    if (contains(program, std::string_view("\0", 1)))
        return std::string(kNulText);
    if (has_shell_syntax(program))
        return std::string(kShellSyntaxText);
    if (contains(program, "/")) {
        const bool dot_form = program.starts_with("./") && program.size() > 2 &&
                              program[2] != '/' && !(program.size() > 3 && program[3] == ':');
        if (!dot_form)
            return std::string(kPathText);
    }
    if (contains(program, "..") || contains(program, "\\"))
        return std::string(kPathText);
    const std::string base = program_base_name(program);
    if (is_never_run(base))
        return never_run_text(base);
    return std::nullopt;
}

std::optional<std::string> check_command_args(
    std::string_view program, ArgList args,
    const std::optional<std::filesystem::path>& working_folder) {
    const std::string_view nul("\0", 1);
    if (contains(program, nul) || std::any_of(args.begin(), args.end(), [&](const std::string& a) {
            return contains(a, nul);
        }))
        return std::string(kNulText);
    WalkState state;
    state.program_folder = working_folder;
    return walk_command_args(program, args, state);
}

std::vector<std::string> add_git_diff_guards(std::string_view program, ArgList args) {
    std::vector<std::string> out(args.begin(), args.end());
    if (program_base_name(program) != "git" || args.empty())
        return out;
    const std::string& first = args[0];
    if (first == "log" || first == "diff" || first == "show" || first == "blame")
        out.insert(out.begin() + 1, {"--no-ext-diff", "--no-textconv"});
    return out;
}

}  // namespace praxle::agent
