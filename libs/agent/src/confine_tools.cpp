// Options of build, transfer, archive and everyday tools that run a program named on the command
// line or code written into it: go's -exec and -toolexec, cargo's inline --config settings,
// MSBuild properties and loggers behind dotnet, rsync's remote shell, tar's compression and
// script programs, deno's remote modules, and the program options of sort, split, install, zip,
// man, wget, sdiff, diff3 and the C compilers. Confined walks only.

#include <algorithm>
#include <array>

#include "confine_internal.hpp"
#include "praxle/agent/confine.hpp"
#include "praxle/agent/git_args.hpp"
#include "praxle/base/text.hpp"

namespace praxle::agent::confine_detail {

namespace {

using Refusal = std::optional<std::string>;

// The text after the dashes of a long option, up to its first '='.
std::string_view long_name(std::string_view arg) {
    const std::string_view rest = arg.substr(2);
    return rest.substr(0, rest.find('='));
}

std::optional<std::string_view> long_value(std::string_view arg) {
    const auto eq = arg.find('=');
    if (eq == std::string_view::npos)
        return std::nullopt;
    return arg.substr(eq + 1);
}

bool is_prefix_of(std::string_view name, std::string_view word) {
    return !name.empty() && name.size() <= word.size() && word.starts_with(name);
}

// --- go ---

constexpr auto kLinkerProgramOptions =
    std::to_array<std::string_view>({"-B", "-wrapper", "-fuse-ld", "--ld-path", "-specs"});

std::vector<std::string_view> go_words(std::string_view arg) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= arg.size(); ++i) {
        const bool cut = i == arg.size() || arg[i] == '=' || arg[i] == ' ' || arg[i] == '\t' ||
                         arg[i] == '\n' || arg[i] == '\r' || arg[i] == '\v' || arg[i] == '\f';
        if (!cut)
            continue;
        std::string_view word = arg.substr(start, i - start);
        while (word.starts_with('-'))
            word.remove_prefix(1);
        if (!word.empty())
            out.push_back(word);
        start = i + 1;
    }
    return out;
}

// The external linker's own program options inside -extldflags: gcc's -B folder of programs,
// -wrapper, -fuse-ld and -specs, clang's --ld-path.
bool names_linker_program(std::string_view arg) {
    const auto flags = arg.find("extldflags");
    if (flags == std::string_view::npos)
        return false;
    const std::string_view value = arg.substr(flags + 10);
    return std::any_of(kLinkerProgramOptions.begin(), kLinkerProgramOptions.end(),
                       [&](std::string_view option) { return contains(value, option); });
}

std::optional<std::string_view> find_go_program_option(ArgList args) {
    for (const std::string& arg : args) {
        const std::string_view a = arg;
        if (a.starts_with('-')) {
            std::string_view name = a;
            while (name.starts_with('-'))
                name.remove_prefix(1);
            name = name.substr(0, name.find('='));
            if (name == "exec" || name == "vettool" || name == "toolexec")
                return a;
        }
        for (std::string_view word : go_words(a)) {
            if (word == "extld" || word == "extar")
                return a;
        }
        if (names_linker_program(a))
            return a;
    }
    return std::nullopt;
}

// go's flags take one or two dashes and a value after '=' ("--w", "-w=true").
bool has_go_env_write(ArgList args) {
    return !args.empty() && args[0] == "env" &&
           std::any_of(args.begin(), args.end(), [](const std::string& a) {
               std::string_view flag = a;
               if (flag.starts_with("--"))
                   flag.remove_prefix(1);
               return flag == "-w" || flag.starts_with("-w=");
           });
}

Refusal check_go(std::string_view key, ArgList args) {
    if (const auto option = find_go_program_option(args))
        return inline_code_text(key, *option);
    if (has_go_env_write(args))
        return inline_code_text(key, "env -w");
    return std::nullopt;
}

// --- cargo ---

Refusal check_cargo(std::string_view key, ArgList args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--")
            break;
        std::optional<std::string_view> value;
        if (a == "--config") {
            if (i + 1 >= args.size() || args[i + 1] == "--")
                break;
            value = args[++i];
        } else if (a.starts_with("--config=")) {
            value = a.substr(9);
        }
        if (value && contains(*value, "="))
            return inline_code_text(key, "--config");
    }
    return std::nullopt;
}

// --- rsync ---

std::optional<std::string_view> find_rsync_shell_option(ArgList args) {
    for (const std::string& arg : args) {
        const std::string_view a = arg;
        if (a.starts_with("--")) {
            const std::string_view name = long_name(a);
            if (name == "rsh" || name == "rsync-path")
                return a;
            continue;
        }
        if (!a.starts_with('-'))
            continue;
        for (std::size_t c = 1; c < a.size(); ++c) {
            if (a[c] == 'e')
                return a;
            if (std::string_view("@BMTf").find(a[c]) != std::string_view::npos)
                break;
        }
    }
    return std::nullopt;
}

// --- dotnet ---

constexpr auto kAllowedMsbuildProperties = std::to_array<std::string_view>(
    {"version", "platform", "nullable", "debugtype", "langversion", "fileversion", "warninglevel",
     "configuration", "versionprefix", "versionsuffix", "deterministic", "targetframework",
     "assemblyversion", "runtimeidentifier", "treatwarningsaserrors",
     "continuousintegrationbuild"});
constexpr auto kPropertyListSwitches =
    std::to_array<std::string_view>({"p", "property", "rp", "restoreproperty"});
constexpr auto kSingleValueSwitches = std::to_array<std::string_view>(
    {"a", "c", "f", "o", "r", "v", "os", "arch", "output", "runtime", "framework", "verbosity",
     "configuration", "version-suffix", "artifacts-path"});
constexpr auto kLoggedSubcommands = std::to_array<std::string_view>(
    {"run", "test", "pack", "build", "clean", "store", "publish", "restore", "msbuild"});

enum class PropertyKind { List, Single };

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                             text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                             text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

std::optional<std::string> check_msbuild_properties(std::string_view text, PropertyKind kind) {
    if (kind == PropertyKind::Single) {
        const auto cut = text.find_first_of(";,");
        if (cut == std::string_view::npos)
            return std::nullopt;
        text = text.substr(cut + 1);
    }
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find_first_of(";,", start), text.size());
        const std::string_view item = text.substr(start, end - start);
        if (const auto eq = item.find('='); eq != std::string_view::npos) {
            const std::string_view name = trim_blanks(item.substr(0, eq));
            if (name.empty() || !in_names(kAllowedMsbuildProperties, name))
                return std::string(name);
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> find_dotnet_property(ArgList args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string copy = ascii_lower(args[i]);
        const std::string_view a = copy;
        if (const auto quote = a.find('"'); quote != std::string_view::npos) {
            if (auto name = check_msbuild_properties(a.substr(quote + 1), PropertyKind::Single))
                return name;
        }
        if (!a.starts_with('-') && !a.starts_with('/'))
            continue;
        std::string_view rest = a;
        while (rest.starts_with('-') || rest.starts_with('/'))
            rest.remove_prefix(1);
        const auto cut = rest.find_first_of(":=");
        const std::string_view name = rest.substr(0, cut);
        const bool list = in_names(kPropertyListSwitches, name);
        if (!list && !in_names(kSingleValueSwitches, name))
            continue;
        std::string value;
        if (cut != std::string_view::npos)
            value = std::string(rest.substr(cut + 1));
        else if (i + 1 < args.size())
            value = ascii_lower(args[i + 1]);
        else
            continue;
        if (auto found =
                check_msbuild_properties(value, list ? PropertyKind::List : PropertyKind::Single))
            return found;
    }
    return std::nullopt;
}

std::optional<std::string_view> find_dotnet_logger(ArgList args) {
    std::optional<std::string_view> subcommand;
    for (const std::string& arg : args) {
        if (arg.empty())
            break;
        if (!arg.starts_with('-')) {
            subcommand = arg;
            break;
        }
    }
    if (!subcommand || !in_names(kLoggedSubcommands, *subcommand))
        return std::nullopt;
    const bool test = *subcommand == "test";
    for (const std::string& arg : args) {
        const std::string_view a = arg;
        if (a == "--")
            break;
        if (!a.starts_with('-') && !a.starts_with('/'))
            continue;
        std::string_view rest = a.substr(1);
        const bool double_dash = a.starts_with("--");
        if (rest.starts_with('-'))
            rest.remove_prefix(1);
        const std::string name = ascii_lower(rest.substr(0, rest.find_first_of("=:")));
        if (name == "l") {
            if (!(test && a.starts_with('-') && !double_dash))
                return a;
        } else if (name == "logger") {
            if (!(test && double_dash))
                return a;
        } else if (name == "dl" || name == "distributedlogger") {
            return a;
        }
    }
    return std::nullopt;
}

Refusal check_dotnet(std::string_view key, ArgList args) {
    if (const auto name = find_dotnet_property(args))
        return inline_code_text(key, "-p:" + *name);
    if (const auto logger = find_dotnet_logger(args))
        return program_text(key, *logger);
    return std::nullopt;
}

// --- tar ---

constexpr auto kTarProgramOptions =
    std::to_array<std::string_view>({"to-command", "use-compress-program", "info-script",
                                     "new-volume-script", "rsh-command", "rmt-command"});

std::optional<std::string_view> find_tar_program_option(ArgList args) {
    if (!args.empty() && !args[0].starts_with('-') &&
        args[0].find_first_of("FI") != std::string::npos)
        return args[0];
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--")
            break;
        if (a.starts_with("--")) {
            const std::string_view name = long_name(a);
            if (name.size() >= 2 &&
                std::any_of(kTarProgramOptions.begin(), kTarProgramOptions.end(),
                            [&](std::string_view word) { return word.starts_with(name); }))
                return a;
            if (name.size() >= 11 && name.size() <= 17 &&
                std::string_view("checkpoint-action").starts_with(name)) {
                std::optional<std::string_view> value = long_value(a);
                if (!value && i + 1 < args.size() && args[i + 1] != "--")
                    value = args[i + 1];
                if (value && value->starts_with("exec"))
                    return a;
            }
            continue;
        }
        if (!a.starts_with('-'))
            continue;
        for (std::size_t c = 1; c < a.size(); ++c) {
            if (std::string_view("bfCTX").find(a[c]) != std::string_view::npos)
                break;
            if (a[c] == 'F' || a[c] == 'I')
                return a;
        }
    }
    return std::nullopt;
}

bool reuses_old_name(std::string_view replacement) {
    for (std::size_t i = 0; i < replacement.size(); ++i) {
        const char c = replacement[i];
        if (c == '&' || c == '~')
            return true;
        if (c == '\\' && i + 1 < replacement.size()) {
            // GNU tar reads "\0" as the whole match, as '&'.
            if (replacement[i + 1] >= '0' && replacement[i + 1] <= '9')
                return true;
            ++i;
        }
    }
    return false;
}

std::optional<std::string> find_tar_backreference(std::string_view program, ArgList args) {
    for (const auto& [index, expression] : find_tar_transforms(program, args)) {
        for (const auto& [delimiter, replacement] : substitution_parts(expression, true)) {
            if (reuses_old_name(replacement))
                return expression;
        }
    }
    return std::nullopt;
}

Refusal check_tar(std::string_view key, std::string_view program, ArgList args) {
    if (const auto option = find_tar_program_option(args))
        return program_text(key, *option);
    if (const auto expression = find_tar_backreference(program, args)) {
        return std::string(key) + " " + *expression +
               " makes new names from parts of the old ones (\\1, & or ~), which could lead "
               "outside the project, so it isn't allowed " +
               std::string(kConfinedRule) + "; spell the new name out instead";
    }
    return std::nullopt;
}

// --- deno ---

bool has_remote_url(ArgList args) {
    for (const std::string& arg : args) {
        for (const std::string& candidate : argument_candidates(arg)) {
            if (ascii_istarts_with(candidate, "http://") ||
                ascii_istarts_with(candidate, "https://"))
                return true;
        }
    }
    return false;
}

// --- Other tools' program options ---

// A long option whose name (before '=') is the listed name or a prefix of it of 3 characters or
// more, as these tools accept abbreviations.
bool abbreviates(std::string_view arg, std::string_view listed) {
    if (!arg.starts_with("--"))
        return false;
    const std::string_view name = long_name(arg);
    return name.size() >= 3 && is_prefix_of(name, listed);
}

// wget's short options that take a value.
constexpr std::string_view kWgetValueLetters = "aoOPTtwARDIXliBQU";

// cc, gcc, g++, c++, clang and clang++, also versioned ("gcc-12") or under a target triplet
// ("x86_64-linux-gnu-gcc-12").
bool is_compiler_key(std::string_view key) {
    constexpr auto kCompilers =
        std::to_array<std::string_view>({"cc", "gcc", "g++", "c++", "clang", "clang++"});
    if (key_in(key, kCompilers))
        return true;
    const auto dash = key.find('-');
    if (dash == std::string_view::npos)
        return false;
    // The compiler's name follows the triplet's last '-' (before a version).
    std::string_view name = key;
    while (!name.empty() && (is_ascii_digit(name.back()) || name.back() == '.'))
        name.remove_suffix(1);
    if (name.ends_with('-'))
        name.remove_suffix(1);
    const auto last = name.rfind('-');
    return last != std::string_view::npos && in_names(kCompilers, name.substr(last + 1));
}

std::optional<std::string_view> find_compiler_program_option(ArgList args) {
    for (const std::string& arg : args) {
        const std::string_view a = arg;
        if (a == "--")
            break;
        std::string_view name = a;
        if (name.starts_with("--"))
            name.remove_prefix(2);
        else if (name.starts_with('-'))
            name.remove_prefix(1);
        else
            continue;
        // -wrapper runs every tool of the build under the named program; clang's --ld-path and
        // a -fuse-ld naming a path pick the linker program; -B names the folder the compiler
        // takes its programs (cc1, as, ld) from; a -specs file can name programs to run.
        if (name.starts_with("wrapper") || name.starts_with("ld-path") ||
            (name.starts_with("fuse-ld=") && contains_separator(name)) ||
            name.starts_with("specs") || (a.starts_with("-B") && !a.starts_with("--")))
            return a;
    }
    return std::nullopt;
}

// wgetrc commands ignore case, '-' and '_': "use_askpass", "useAskPass".
bool sets_wget_askpass(std::string_view command) {
    std::string plain;
    for (char c : command) {
        if (c != '-' && c != '_')
            plain.push_back(c);
    }
    return contains(ascii_lower(plain), "useaskpass");
}

// The wgetrc command of wget's -e or --execute at `i`, when the argument is one.
std::optional<std::string_view> wget_command(ArgList args, std::size_t i) {
    const std::string_view a = args[i];
    if (abbreviates(a, "execute")) {
        if (const auto value = long_value(a))
            return value;
    } else if (short_cluster_has_letter(a, "e", kWgetValueLetters)) {
        const std::string_view rest = a.substr(a.find('e') + 1);
        if (!rest.empty())
            return rest;
    } else {
        return std::nullopt;
    }
    if (i + 1 < args.size())
        return args[i + 1];
    return std::nullopt;
}

std::optional<std::string_view> find_tool_program_option(std::string_view key, ArgList args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--")
            break;
        bool found = false;
        if (key_is(key, "sort")) {
            found = abbreviates(a, "compress-program");
        } else if (key_is(key, "split")) {
            found = abbreviates(a, "filter");
        } else if (key_is(key, "install")) {
            found = abbreviates(a, "strip-program");
        } else if (key_is(key, "zip")) {
            found = abbreviates(a, "unzip-command") ||
                    (a.starts_with('-') && !a.starts_with("--") && contains(a, "TT"));
        } else if (key_is(key, "man")) {
            found = abbreviates(a, "pager") || abbreviates(a, "html") ||
                    short_cluster_has_letter(a, "PH", "CMrELmSseTpRX");
        } else if (key_is(key, "wget")) {
            // -e runs a wgetrc command, among them use_askpass.
            const auto command = wget_command(args, i);
            found = abbreviates(a, "use-askpass") || (command && sets_wget_askpass(*command));
        } else if (key_in(key, {"sdiff", "diff3"})) {
            found = abbreviates(a, "diff-program");
        } else if (key_is(key, "rg")) {
            // --pre runs a program on every file searched; --pre-glob picks those files.
            const std::string_view name = a.starts_with("--") ? long_name(a) : "";
            found = name == "pre" || name == "pre-glob";
        } else if (key_in(key, {"ag", "ack", "ack-grep"})) {
            found = abbreviates(a, "pager");
        } else if (key_in(key, {"ugrep", "ug"})) {
            // --filter runs a program on every file searched, as rg's --pre does.
            found = abbreviates(a, "filter") || abbreviates(a, "pager");
        } else if (key_is(key, "rlwrap")) {
            found = abbreviates(a, "filter") || short_cluster_has_letter(a, "z", "aAbcCfHlopPsSt");
        } else if (key_in(key, {"nc", "ncat", "netcat"})) {
            // The program run for each connection, or a shell or Lua command.
            found = abbreviates(a, "exec") || abbreviates(a, "sh-exec") ||
                    abbreviates(a, "lua-exec") || short_cluster_has_letter(a, "ec", "pswiqgGIOxT");
        } else if (key_is(key, "aria2c")) {
            // --on-download-complete and its kin run a program after each download.
            found = a.starts_with("--on-");
        } else if (key_is(key, "pandoc")) {
            found = abbreviates(a, "filter") || short_cluster_has_letter(a, "F", "oftrdMVAHBcLTs");
        } else if (key_is(key, "latexmk")) {
            // -pdflatex="cmd %O %S" and its kin name the programs latexmk runs.
            for (std::string_view program :
                 {"latex", "pdflatex", "lualatex", "xelatex", "dvipdf", "dvips", "ps2pdf", "bibtex",
                  "biber", "makeindex", "pdf", "lpr", "print"}) {
                found = found || (a.starts_with('-') && a.find('=') != std::string_view::npos &&
                                  a.substr(a.find_first_not_of('-'),
                                           a.find('=') - a.find_first_not_of('-')) == program);
            }
        }
        if (found)
            return a;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> check_tool_rows(std::string_view key, std::string_view program,
                                           ArgList args, const WalkState& state) {
    if (!state.confinement)
        return std::nullopt;
    if (key_is(key, "go"))
        return check_go(key, args);
    if (key_in(key, kTarPrograms))
        return check_tar(key, program, args);
    if (key_is(key, "deno")) {
        if (has_remote_url(args)) {
            return "deno would run code from the internet, which isn't allowed " +
                   std::string(kConfinedRule);
        }
        return std::nullopt;
    }
    if (key_is(key, "cargo"))
        return check_cargo(key, args);
    if (key_is(key, "rsync")) {
        if (const auto option = find_rsync_shell_option(args))
            return inline_code_text(key, *option);
        return std::nullopt;
    }
    if (key_is(key, "dotnet"))
        return check_dotnet(key, args);
    if (is_compiler_key(key)) {
        if (const auto option = find_compiler_program_option(args))
            return program_text(key, *option);
        return std::nullopt;
    }
    if (const auto option = find_tool_program_option(key, args))
        return program_text(key, *option);
    return std::nullopt;
}

bool is_tool_row_key(std::string_view key) {
    return key_in(key,
                  {"go",   "tar",    "gtar",     "bsdtar", "deno",   "cargo",  "rsync",  "dotnet",
                   "sort", "split",  "install",  "zip",    "man",    "wget",   "sdiff",  "diff3",
                   "rg",   "rlwrap", "nc",       "ncat",   "netcat", "aria2c", "pandoc", "latexmk",
                   "ag",   "ack",    "ack-grep", "ugrep",  "ug"}) ||
           is_compiler_key(key);
}

}  // namespace praxle::agent::confine_detail
