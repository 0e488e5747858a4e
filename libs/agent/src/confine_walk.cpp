// The argument walk: follows wrappers, package runners and find into the commands they start,
// and, while commands are confined, refuses shells, code on the command line and the options of
// the program families that run other programs (awk, sed, git, build and archive tools).

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "confine_internal.hpp"
#include "praxle/agent/confine.hpp"
#include "praxle/agent/git_args.hpp"
#include "praxle/base/text.hpp"

namespace praxle::agent {

using namespace confine_detail;

namespace {

using Refusal = std::optional<std::string>;

// Programs that run anything: shells, schedulers, remote and privileged runners, and programs
// that change user, root, namespaces or sandbox, trace or attach, run past the command's stop,
// or take code in their arguments.
constexpr auto kRunsAnything = std::to_array<std::string_view>(
    {"powershell", "pwsh", "cmd", "bash", "sh", "zsh", "fish", "dash", "ksh", "ash", "mksh", "csh",
     "tcsh", "tclsh", "wish", "wsl", "cscript", "wscript", "mshta", "rundll32", "regsvr32", "reg",
     "regedit", "schtasks", "sc", "taskkill", "env", "xargs", "nohup", "osascript", "launchctl",
     "systemctl", "crontab", "sudo", "doas", "su", "script", "watch", "busybox", "flock",
     "parallel", "expect", "open", "hyperfine", "cross-env-shell", "ssh", "scp", "sftp", "nodemon",
     "concurrently", "watchexec", "nix-shell",
     // Linux: other users, roots, namespaces and sandboxes.
     "setpriv", "sg", "newgrp", "chroot", "unshare", "nsenter", "bwrap", "firejail", "proot",
     "systemd-nspawn", "machinectl", "docker", "podman", "capsh",
     // Tracers and debuggers.
     "strace", "ltrace", "gdb", "valgrind", "perf",
     // Later, or past the run's stop and time-out.
     "systemd-run", "at", "batch", "daemonize", "start-stop-daemon", "run-parts", "tmux", "screen",
     "dtach",
     // Code in their arguments.
     "rbash", "yash", "posh", "lksh", "elvish", "nu", "xonsh", "toybox", "ed", "vi", "vim",
     "vimdiff", "nvim", "ex", "view", "editor", "sensible-editor", "emacs", "sqlite3", "psql",
     "mysql", "wine",
     // Debuggers and recorders beside gdb.
     "lldb", "rr", "heaptrack", "uftrace",
     // Relays and launchers that start any program: socat's EXEC and SYSTEM addresses, desktop
     // openers (a .desktop file names its program), bus calls that ask the service manager to
     // start one, terminal emulators, and remote or container shells.
     "socat", "xdg-open", "gio", "gvfs-open", "kde-open", "gnome-open", "exo-open", "dbus-send",
     "busctl", "gdbus", "qdbus", "x-terminal-emulator", "xterm", "uxterm", "gnome-terminal",
     "konsole", "xfce4-terminal", "mate-terminal", "lxterminal", "terminator", "tilix", "urxvt",
     "rxvt", "kitty", "alacritty", "byobu", "zellij", "mosh", "rsh", "rlogin", "lxc-attach",
     "lxc-execute", "schroot", "chpst", "flatpak-spawn", "nix", "guix", "ansible",
     "ansible-console",
     // Run later: on file changes, or from a queue.
     "entr", "tsp", "pueue", "nq",
     // Shell code from the folder's .envrc.
     "direnv"});

// The Linux programs above that take the command to run among their arguments: every operand is
// walked as a possible program, so a never-run program behind them is found in every mode.
constexpr auto kCommandRunners = std::to_array<std::string_view>({"setpriv",
                                                                  "sg",
                                                                  "chroot",
                                                                  "unshare",
                                                                  "nsenter",
                                                                  "bwrap",
                                                                  "firejail",
                                                                  "proot",
                                                                  "systemd-nspawn",
                                                                  "machinectl",
                                                                  "docker",
                                                                  "podman",
                                                                  "capsh",
                                                                  "strace",
                                                                  "ltrace",
                                                                  "gdb",
                                                                  "valgrind",
                                                                  "perf",
                                                                  "systemd-run",
                                                                  "daemonize",
                                                                  "start-stop-daemon",
                                                                  "tmux",
                                                                  "screen",
                                                                  "dtach",
                                                                  "toybox",
                                                                  "busybox",
                                                                  "wine",
                                                                  "parallel",
                                                                  "hyperfine",
                                                                  "watchexec",
                                                                  "nodemon",
                                                                  "concurrently",
                                                                  "ssh",
                                                                  "lldb",
                                                                  "rr",
                                                                  "heaptrack",
                                                                  "uftrace",
                                                                  "x-terminal-emulator",
                                                                  "xterm",
                                                                  "uxterm",
                                                                  "gnome-terminal",
                                                                  "konsole",
                                                                  "xfce4-terminal",
                                                                  "mate-terminal",
                                                                  "lxterminal",
                                                                  "terminator",
                                                                  "tilix",
                                                                  "urxvt",
                                                                  "rxvt",
                                                                  "kitty",
                                                                  "alacritty",
                                                                  "byobu",
                                                                  "zellij",
                                                                  "mosh",
                                                                  "rsh",
                                                                  "lxc-attach",
                                                                  "lxc-execute",
                                                                  "schroot",
                                                                  "chpst",
                                                                  "flatpak-spawn",
                                                                  "nix",
                                                                  "guix",
                                                                  "entr",
                                                                  "tsp",
                                                                  "pueue",
                                                                  "nq",
                                                                  "direnv"});

// Run the rest of their arguments as the same user on the same files.
constexpr auto kWrappers = std::to_array<std::string_view>(
    {"nice", "time", "chrt", "arch", "xcrun", "nohup", "xargs", "stdbuf", "setsid", "ionice",
     "dotenv", "timeout", "taskset", "command", "builtin", "chronic", "gtimeout", "unbuffer",
     "caffeinate",
     // Linux.
     "setarch", "faketime", "linux32", "linux64", "prlimit", "numactl", "fakeroot", "eatmydata",
     // setarch under the names of the architectures it sets (and uname26).
     "uname26", "i386", "i486", "i586", "i686", "athlon", "x86_64", "ia64", "aarch64", "arm64",
     "aarch64_be", "arm", "armv7l", "armv8l", "armh", "alpha", "m68k", "mips", "mips32", "mips64",
     "ppc", "ppc32", "ppc64", "ppcle", "ppc64le", "powerpc", "powerpc64", "powerpc64le", "parisc",
     "parisc32", "parisc64", "s390", "s390x", "sparc", "sparc32", "sparc32bash", "sparc64",
     "loongarch", "loongarch32", "loongarch64", "riscv32", "riscv64", "xvfb-run",
     "dbus-run-session", "dbus-launch", "ssh-agent", "choom", "logsave", "cgexec", "uclampset",
     "systemd-cat", "systemd-inhibit",
     // Compiler caches: the command is the compiler they run.
     "ccache", "distcc", "sccache",
     // Process reapers, line editors, proxies through LD_PRELOAD, cache and GPU switches.
     "tini", "dumb-init", "rlwrap", "sshpass", "fakechroot", "torsocks", "proxychains",
     "proxychains4", "tsocks", "trickle", "nocache", "gamemoderun", "prime-run", "optirun",
     "primusrun", "catchsegv", "runcon"});

// Their first operand (a duration, CPU mask, priority, architecture, time or log file) comes
// before the command.
constexpr auto kLeadingOperandWrappers = std::to_array<std::string_view>(
    {"timeout", "gtimeout", "taskset", "chrt", "setarch", "faketime", "logsave"});

constexpr auto kInlineCodeKeys = std::to_array<std::string_view>(
    {"py",       "python", "python2", "python3", "pythonw", "pypy", "pypy3",   "ipython",
     "ipython3", "perl",   "ruby",    "node",    "deno",    "tsx",  "ts-node", "bun",
     "php",      "lua",    "r",       "rscript", "julia",   "make", "gmake",   "bmake"});

constexpr auto kPythonClass = std::to_array<std::string_view>(
    {"py", "python", "python2", "python3", "pythonw", "pypy", "pypy3", "ipython", "ipython3"});
constexpr auto kNodeClass =
    std::to_array<std::string_view>({"node", "deno", "tsx", "bun", "ts-node"});
constexpr auto kMakeKeys = std::to_array<std::string_view>({"make", "gmake", "bmake"});

struct ToolRun {
    std::string_view tool;
    std::string_view subcommand;
    bool leading = false;  // an operand (a toolchain) comes before the command
};
constexpr std::array<ToolRun, 31> kToolRunSubcommands = {{
    {"uv", "run"},
    {"poetry", "run"},
    {"pipenv", "run"},
    {"pdm", "run"},
    {"hatch", "run"},
    {"rye", "run"},
    {"bundle", "exec"},
    {"bundler", "exec"},
    {"pipx", "run"},
    {"conda", "run"},
    {"mamba", "run"},
    {"micromamba", "run"},
    {"pixi", "run"},
    {"mise", "exec"},
    {"mise", "x"},
    {"asdf", "exec"},
    {"dotenv", "run"},
    {"pyenv", "exec"},
    {"rbenv", "exec"},
    {"nodenv", "exec"},
    // Version managers and build tools of other languages that run a command in their
    // environment.
    {"volta", "run"},
    {"fnm", "exec"},
    {"jenv", "exec"},
    {"goenv", "exec"},
    {"plenv", "exec"},
    {"rustup", "run", true},
    {"stack", "exec"},
    {"cabal", "exec"},
    {"gem", "exec"},
    {"composer", "exec"},
    {"opam", "exec"},
}};

constexpr std::array<std::string_view, 3> kRunnerInlineOptions = {"-c", "--call", "--shell-mode"};
constexpr std::array<std::string_view, 13> kRunnerFlags = {"-y",
                                                           "-q",
                                                           "-s",
                                                           "-b",
                                                           "--no",
                                                           "--yes",
                                                           "--bun",
                                                           "--quiet",
                                                           "--silent",
                                                           "--offline",
                                                           "--no-install",
                                                           "--prefer-offline",
                                                           "--ignore-existing"};

bool confined(const WalkState& state) {
    return state.confinement.has_value();
}

bool is_option(std::string_view arg) {
    return arg.size() >= 2 && arg[0] == '-';
}

Refusal walk_from(ArgList args, std::size_t index, WalkState& state) {
    return walk_command_args(args[index], args.subspan(index + 1), state);
}

// --- Inline code ---

Names value_options_of(std::string_view key) {
    static constexpr std::array<std::string_view, 0> kNone{};
    static constexpr auto kPython = std::to_array<std::string_view>({"-W", "-X", "-Q"});
    static constexpr auto kRuby =
        std::to_array<std::string_view>({"-r", "-I", "-E", "-C", "-T", "-F"});
    static constexpr auto kPerl = std::to_array<std::string_view>({"-I", "-M", "-m"});
    static constexpr auto kNode = std::to_array<std::string_view>(
        {"-r", "-C", "--require", "--import", "--loader", "--experimental-loader", "--conditions",
         "--input-type", "--env-file", "--title"});
    if (key_in(key, kPythonClass))
        return kPython;
    if (key_is(key, "ruby"))
        return kRuby;
    if (key_is(key, "perl"))
        return kPerl;
    if (key_in(key, kNodeClass))
        return kNode;
    return kNone;
}

bool is_script_extension(std::string_view arg) {
    const auto dot = arg.rfind('.');
    if (dot == std::string_view::npos)
        return false;
    const std::string ext = ascii_lower(arg.substr(dot + 1));
    constexpr std::array<std::string_view, 17> kExtensions = {
        "r",   "js",  "ts",  "py",  "rb",  "pl",  "pm",  "jl", "mjs",
        "cjs", "jsx", "mts", "cts", "tsx", "pyw", "php", "lua"};
    return std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end();
}

// Profilers that run a further module or script given after their own options.
bool is_profiler_module(std::string_view module) {
    return module == "cProfile" || module == "profile";
}

// What a cluster reader does after one letter: go on with the next, stop reading this argument,
// or refuse.
struct Step {
    bool stop = false;
    Refusal refusal;
};
constexpr Step kNextLetter{};
constexpr Step kStopReading{true, std::nullopt};

// Reads the short-option clusters among the arguments before `p`, letter by letter: `read`
// (argument index, argument, letter position, which it may move on) says what comes next.
template <class Reader>
Refusal read_clusters(ArgList args, std::size_t p, Reader read) {
    for (std::size_t i = 0; i < p && i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (!is_short_cluster(a))
            continue;
        for (std::size_t c = 1; c < a.size(); ++c) {
            Step step = read(i, a, c);
            if (step.refusal)
                return step.refusal;
            if (step.stop)
                break;
        }
    }
    return std::nullopt;
}

Step refuse(std::string_view key, std::string_view option) {
    return Step{true, inline_code_text(key, option)};
}

Step flag_or_stop(std::string_view flags, char letter) {
    return flags.find(letter) == std::string_view::npos ? kStopReading : kNextLetter;
}

Refusal python_inline_code(std::string_view key, ArgList args, std::size_t p) {
    return read_clusters(args, p, [&](std::size_t i, std::string_view a, std::size_t& c) {
        const char letter = a[c];
        if (letter == 'c')
            return refuse(key, "-c");
        if (letter == 'm') {
            std::string_view module = a.substr(c + 1);
            if (module.empty() && i + 1 < p && i + 1 < args.size())
                module = args[i + 1];
            return module == "pdb" || module == "timeit" ? refuse(key, "-m") : kStopReading;
        }
        return flag_or_stop("bBdEhiIOPqRsSuvVx?", letter);
    });
}

// Skips the digits after position `c` (hexadecimal when `hex`); returns the last one read.
std::size_t skip_digits(std::string_view a, std::size_t c, bool hex) {
    auto is_digit = [&](char ch) {
        return is_ascii_digit(ch) ||
               (hex && ((ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F')));
    };
    while (c + 1 < a.size() && is_digit(a[c + 1]))
        ++c;
    return c;
}

Refusal perl_inline_code(std::string_view key, ArgList args, std::size_t p) {
    return read_clusters(args, p, [&](std::size_t, std::string_view a, std::size_t& c) {
        const char letter = a[c];
        if (letter == 'e' || letter == 'E')
            return refuse(key, "-e");
        if (letter == 'i')
            return a.size() == c + 2 && a[c + 1] == 'e' ? refuse(key, "-e") : kStopReading;
        if (letter == 'M' || letter == 'd' || letter == 'm') {
            const std::string_view rest = a.substr(c + 1);
            const bool plain = std::all_of(rest.begin(), rest.end(), [](char ch) {
                return is_ascii_alnum(ch) ||
                       std::string_view("_:=,.-").find(ch) != std::string_view::npos;
            });
            return plain ? kStopReading : refuse(key, "-M");
        }
        if (letter == '0') {
            c = c + 1 < a.size() && a[c + 1] == 'x' ? skip_digits(a, c + 1, true)
                                                    : skip_digits(a, c, false);
            return kNextLetter;
        }
        if (letter == 'l') {
            c = skip_digits(a, c, false);
            return kNextLetter;
        }
        return flag_or_stop("acfgnpsStTuUvwWX", letter);
    });
}

Refusal ruby_inline_code(std::string_view key, ArgList args, std::size_t p) {
    return read_clusters(args, p, [&](std::size_t, std::string_view a, std::size_t& c) {
        const char letter = a[c];
        if (letter == 'e')
            return refuse(key, "-e");
        if (letter == '0' || letter == 'W') {
            c = skip_digits(a, c, false);
            return kNextLetter;
        }
        return flag_or_stop("acdhlnpsSvwyU", letter);
    });
}

Names inline_code_options(std::string_view key) {
    static constexpr std::array<std::string_view, 0> kNone{};
    static constexpr auto kNodeOptions =
        std::to_array<std::string_view>({"-e", "--eval", "-p", "--print"});
    static constexpr auto kDeno = std::to_array<std::string_view>({"eval", "--eval"});
    static constexpr auto kPhp = std::to_array<std::string_view>({"-r", "-B", "-R", "-E"});
    static constexpr auto kLua = std::to_array<std::string_view>({"-e"});
    static constexpr auto kJulia =
        std::to_array<std::string_view>({"-e", "--eval", "-E", "--print"});
    static constexpr auto kMake = std::to_array<std::string_view>({"--eval", "-E"});
    if (key_in(key, {"node", "tsx", "ts-node", "bun"}))
        return kNodeOptions;
    if (key_is(key, "deno"))
        return kDeno;
    if (key_is(key, "php"))
        return kPhp;
    if (key_in(key, {"lua", "rscript", "r"}))
        return kLua;
    if (key_is(key, "julia"))
        return kJulia;
    if (key_in(key, kMakeKeys))
        return kMake;
    return kNone;
}

// Other interpreters and tools whose options carry code: the expression runs as a program of
// their language, and every one of them can start processes or reach any file from there.
struct CodeOptionRow {
    Names keys;
    Names options;
    // Matched as whole words (or "--word=…"): these programs spell their options after a single
    // '-' as words ("-eval", "-sname"), so glued values and letter clusters mean something else.
    bool whole_words;
    // Options are read among all the arguments (before "--"), as getopt permutes them, not only
    // before the first file.
    bool anywhere = false;
};

template <std::size_t N>
using Words = std::array<std::string_view, N>;

constexpr Words<1> kDc{"dc"};
constexpr Words<2> kDcOptions{"-e", "--expression"};
constexpr Words<1> kErl{"erl"};
constexpr Words<4> kErlOptions{"-eval", "-s", "-run", "-S"};
constexpr Words<3> kElixir{"elixir", "iex", "mix"};
constexpr Words<4> kElixirOptions{"-e", "--eval", "--erl", "--rpc-eval"};
constexpr Words<1> kRacket{"racket"};
constexpr Words<2> kRacketOptions{"-e", "--eval"};
constexpr Words<1> kGuile{"guile"};
constexpr Words<1> kGuileOptions{"-c"};
constexpr Words<3> kLisp{"sbcl", "ecl", "ccl"};
constexpr Words<2> kLispOptions{"--eval", "-eval"};
constexpr Words<1> kClisp{"clisp"};
constexpr Words<1> kClispOptions{"-x"};
constexpr Words<1> kGnuplot{"gnuplot"};
constexpr Words<1> kGnuplotOptions{"-e"};
constexpr Words<2> kOctave{"octave", "octave-cli"};
constexpr Words<1> kOctaveOptions{"--eval"};
constexpr Words<10> kDashE{"raku",   "perl6", "rakudo",   "groovy",  "scala",
                           "kotlin", "pike",  "bpftrace", "latexmk", "ghc"};
constexpr Words<1> kDashEOptions{"-e"};
constexpr Words<1> kSwipl{"swipl"};
constexpr Words<2> kSwiplOptions{"-g", "-t"};
constexpr Words<1> kRake{"rake"};
constexpr Words<6> kRakeOptions{
    "-e", "-p", "-E", "--execute", "--execute-print", "--execute-continue"};
constexpr Words<1> kQjs{"qjs"};
constexpr Words<2> kQjsOptions{"-e", "--eval"};
constexpr Words<1> kGforth{"gforth"};
constexpr Words<2> kGforthOptions{"-e", "--evaluate"};
constexpr Words<2> kMongo{"mongosh", "mongo"};
constexpr Words<1> kMongoOptions{"--eval"};
constexpr Words<1> kDuckdb{"duckdb"};
constexpr Words<3> kDuckdbOptions{"-c", "-s", "-cmd"};
// The debugger's commands run Python ("!stmt", "interact").
constexpr Words<2> kPdb{"pdb", "ipdb"};
constexpr Words<2> kPdbOptions{"-c", "--command"};
// Unsafe mode lets the document run commands (.sy, .pi) and open any file.
constexpr Words<4> kRoff{"groff", "troff", "gtroff", "nroff"};
constexpr Words<1> kRoffOptions{"-U"};

constexpr std::array<CodeOptionRow, 18> kCodeOptionRows = {{
    {kDc, kDcOptions, false},
    {kErl, kErlOptions, true},
    {kElixir, kElixirOptions, true},
    {kRacket, kRacketOptions, false},
    {kGuile, kGuileOptions, false},
    {kLisp, kLispOptions, true},
    {kClisp, kClispOptions, false},
    {kGnuplot, kGnuplotOptions, false},
    {kOctave, kOctaveOptions, false},
    {kDashE, kDashEOptions, true},
    {kSwipl, kSwiplOptions, false},
    {kRake, kRakeOptions, false},
    {kQjs, kQjsOptions, false},
    {kGforth, kGforthOptions, false},
    {kMongo, kMongoOptions, false},
    {kDuckdb, kDuckdbOptions, true},
    {kPdb, kPdbOptions, false},
    {kRoff, kRoffOptions, false, true},
}};

const CodeOptionRow* code_option_row(std::string_view key) {
    for (const CodeOptionRow& row : kCodeOptionRows) {
        if (key_in(key, row.keys))
            return &row;
    }
    return nullptr;
}

bool matches_whole_word(std::string_view option, std::string_view argument) {
    return argument == option ||
           (option.starts_with("--") && argument.starts_with(option) &&
            argument.size() > option.size() && argument[option.size()] == '=');
}

Refusal code_option_rows(std::string_view key, ArgList args) {
    const CodeOptionRow* row = code_option_row(key);
    if (!row)
        return std::nullopt;
    std::size_t p = script_position(key, args);
    if (row->anywhere)
        p = static_cast<std::size_t>(std::find(args.begin(), args.end(), "--") - args.begin());
    for (std::size_t i = 0; i < p; ++i) {
        for (std::string_view option : row->options) {
            if (row->whole_words ? matches_whole_word(option, args[i])
                                 : matches_option(option, args[i]))
                return inline_code_text(key, option);
        }
    }
    return std::nullopt;
}

// TeX reads an argument that starts with '\' as input, its own code ("\input{/etc/passwd}",
// "\write18"), and its shell escape lets the document run commands.
constexpr auto kTexKeys = std::to_array<std::string_view>(
    {"tex", "etex", "pdftex", "xetex", "luatex", "luahbtex", "latex", "pdflatex", "xelatex",
     "lualatex", "platex", "uplatex", "amstex", "context"});

Refusal tex_code(std::string_view key, ArgList args) {
    for (const std::string& arg : args) {
        const std::string_view a = arg;
        std::string_view name = a;
        while (name.starts_with('-'))
            name.remove_prefix(1);
        name = name.substr(0, name.find('='));
        if (a.starts_with('\\') || a.starts_with('&'))
            return inline_code_text(key, a);
        if (a.starts_with('-') && (name == "shell-escape" || name == "enable-write18"))
            return inline_code_text(key, a);
    }
    return std::nullopt;
}

Refusal inline_code(std::string_view key, ArgList args) {
    const std::size_t p = script_position(key, args);
    if (key_in(key, kPythonClass))
        return python_inline_code(key, args, p);
    if (key_is(key, "perl"))
        return perl_inline_code(key, args, p);
    if (key_is(key, "ruby"))
        return ruby_inline_code(key, args, p);
    const Names options = inline_code_options(key);
    for (std::size_t i = 0; i < p; ++i) {
        for (std::string_view option : options) {
            if (matches_option(option, args[i]))
                return inline_code_text(key, option);
        }
    }
    if (key_in(key, kMakeKeys)) {
        // make expands "$(…)" and "${…}" in every argument ($(shell), $(eval), $(file) run
        // code) and runs the command of an "X != command" assignment.
        for (const std::string& a : args) {
            if (contains(a, "$(") || contains(a, "${") || contains(a, "!="))
                return inline_code_text(key, a);
        }
    }
    return std::nullopt;
}

Refusal data_url_code(std::string_view key, ArgList args) {
    for (const std::string& a : args) {
        for (const std::string& candidate : argument_candidates(a)) {
            if (ascii_istarts_with(candidate, "data:"))
                return inline_code_text(key, "data:");
        }
    }
    return std::nullopt;
}

// --- Wrappers, runners, find ---

Refusal unwrap_command(ArgList args, WalkState& state, bool leading) {
    bool pending = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (is_option(a)) {
            pending = a.find('=') == std::string_view::npos;
            continue;
        }
        if (auto refusal = walk_from(args, i, state))
            return refusal;
        if (pending) {
            pending = false;
        } else if (leading) {
            leading = false;
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Every operand may be the command (options with values, subcommands and image names come
// before it in ways no one table covers).
Refusal unwrap_every_operand(ArgList args, WalkState& state) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (is_option(args[i]))
            continue;
        if (auto refusal = walk_from(args, i, state))
            return refusal;
    }
    return std::nullopt;
}

// env -S TEXT (--split-string): env splits the text into words and runs them as the command,
// followed by the arguments after it. Quotes are dropped rather than parsed; the words are walked
// with a state of their own, since they are no suffix of this command.
Refusal env_split_string(ArgList args, WalkState& state) {
    for (std::size_t i = 0; i < args.size() && args[i].starts_with('-') && args[i] != "--"; ++i) {
        const std::string_view a = args[i];
        std::optional<std::string> text;
        if (a.starts_with("--")) {
            const std::string_view name = a.substr(2, a.find('=') - 2);
            if (name.size() >= 2 && std::string_view("split-string").starts_with(name)) {
                if (a.find('=') != std::string_view::npos)
                    text = std::string(a.substr(a.find('=') + 1));
                else if (i + 1 < args.size())
                    text = args[++i];
            }
        } else {
            const auto letter = a.find_first_of("SuC", 1);
            if (letter != std::string_view::npos) {
                std::string value(a.substr(letter + 1));
                if (value.empty() && i + 1 < args.size())
                    value = args[++i];
                if (a[letter] == 'S')
                    text = std::move(value);
            }
        }
        if (!text)
            continue;
        std::string plain;
        for (char c : *text) {
            if (c != '\'' && c != '"')
                plain.push_back(c);
        }
        std::vector<std::string> words;
        for (std::string_view word : split_white_space(plain))
            words.emplace_back(word);
        if (words.empty())
            continue;
        words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        return walk_detached(words, state);
    }
    return std::nullopt;
}

// dotenv -v NAME=VALUE (also -vNAME=VALUE, --v NAME=VALUE, --v=NAME=VALUE).
Refusal dotenv_assignments(std::string_view key, ArgList args, WalkState& state) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--")
            break;
        std::optional<std::string_view> value;
        if ((a == "-v" || a == "--v") && i + 1 < args.size())
            value = args[++i];
        else if (a.starts_with("--v="))
            value = a.substr(4);
        else if (a.starts_with("-v") && a.size() > 2)
            value = a.substr(2);
        if (value) {
            if (auto refusal = check_assignment(key, *value, state))
                return refusal;
        }
    }
    return std::nullopt;
}

Refusal runner_inline_code(std::string_view key, std::string_view arg) {
    for (std::string_view option : kRunnerInlineOptions) {
        if (matches_option(option, arg))
            return inline_code_text(key, option);
    }
    return std::nullopt;
}

// npm's configuration options that run code or load other configuration, also abbreviated the
// way npm's option parser expands them (and with '_' for '-').
bool is_npm_config_override(std::string_view arg) {
    struct Option {
        std::string_view name;
        std::size_t shortest;  // the shortest prefix that names it
    };
    // npx's --node-arg hands node its options (-e, --require) the same way.
    constexpr std::array<Option, 5> kOptions = {{{"script-shell", 8},
                                                 {"userconfig", 5},
                                                 {"globalconfig", 7},
                                                 {"node-options", 6},
                                                 {"node-arg", 6}}};
    if (!arg.starts_with("--"))
        return false;
    std::string name(arg.substr(
        2, arg.find('=') == std::string_view::npos ? std::string_view::npos : arg.find('=') - 2));
    std::replace(name.begin(), name.end(), '_', '-');
    name = ascii_lower(name);
    return std::any_of(kOptions.begin(), kOptions.end(), [&](const Option& option) {
        return name.size() >= option.shortest && option.name.starts_with(name);
    });
}

Refusal npm_config_override(std::string_view key, ArgList args) {
    for (const std::string& a : args) {
        if (is_npm_config_override(a))
            return inline_code_text(key, a);
    }
    return std::nullopt;
}

// A runner's command text goes through a shell: white space or shell syntax in it is a script.
Refusal walk_runner_command(std::string_view key, ArgList args, std::size_t index,
                            WalkState& state) {
    if (confined(state) && has_shell_syntax(args[index]))
        return inline_code_text(key, args[index]);
    return walk_from(args, index, state);
}

Refusal check_package_runner(std::string_view key, ArgList args, std::size_t n, WalkState& state) {
    bool unknown = false;
    bool pending = false;
    bool later_scanned = false;
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string_view a = args[i];
        if (auto refusal = runner_inline_code(key, a); refusal && confined(state))
            return refusal;
        if (i >= n) {
            if (a == "--") {
                if (i + 1 < args.size())
                    return walk_runner_command(key, args, i + 1, state);
                return std::nullopt;
            }
            if (a == "-p" || a == "--package") {
                i += 2;
                continue;
            }
        }
        if (a.starts_with('-')) {
            if (std::find(kRunnerFlags.begin(), kRunnerFlags.end(), a) != kRunnerFlags.end() ||
                a.starts_with("--package=")) {
                pending = false;
            } else {
                unknown = true;
                pending = a.find('=') == std::string_view::npos;
            }
            ++i;
            continue;
        }
        if (i < n) {
            pending = false;
            ++i;
            continue;
        }
        if (unknown && !later_scanned && confined(state)) {
            // The same scan from a later start would only repeat part of this one.
            later_scanned = true;
            for (std::size_t j = i; j < args.size() && args[j] != "--"; ++j) {
                if (auto refusal = runner_inline_code(key, args[j]))
                    return refusal;
            }
        }
        if (auto refusal = walk_runner_command(key, args, i, state))
            return refusal;
        if (!pending)
            return std::nullopt;
        pending = false;
        ++i;
    }
    return std::nullopt;
}

Refusal find_exec(ArgList args, WalkState& state) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a != "-exec" && a != "-execdir" && a != "-ok" && a != "-okdir")
            continue;
        const bool saved = state.per_folder;
        if (a == "-execdir" || a == "-okdir")
            state.per_folder = true;
        auto refusal = walk_from(args, i + 1, state);
        state.per_folder = saved;
        if (refusal)
            return refusal;
    }
    return std::nullopt;
}

// fd -x and -X (--exec, --exec-batch) run the command after them for the files found, like
// find -exec; the command runs to the end of the arguments (or a ";").
Refusal fd_exec(ArgList args, WalkState& state) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--")
            break;
        std::optional<std::string> glued;  // the program written into the option's argument
        bool runs = false;
        if (a == "--exec" || a == "--exec-batch") {
            runs = true;
        } else if (a.starts_with("--exec=") || a.starts_with("--exec-batch=")) {
            runs = true;
            glued = std::string(a.substr(a.find('=') + 1));
        } else if (is_short_cluster(a)) {
            const auto letter = a.find_first_of(kFdValueLetters, 1);
            if (letter != std::string_view::npos && (a[letter] == 'x' || a[letter] == 'X')) {
                runs = true;
                if (letter + 1 < a.size())
                    glued = std::string(a.substr(letter + 1));
            }
        }
        if (!runs)
            continue;
        Refusal refusal;
        if (glued) {
            std::vector<std::string> words = {*glued};
            words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                         args.end());
            refusal = walk_detached(words, state);
        } else if (i + 1 < args.size()) {
            refusal = walk_from(args, i + 1, state);
        }
        if (refusal)
            return refusal;
    }
    return std::nullopt;
}

// socat's EXEC:, SYSTEM: and SHELL: addresses run the command written after the ':' (up to the
// first ',', where the address options start).
Refusal socat_commands(ArgList args, WalkState& state) {
    for (const std::string& arg : args) {
        const std::string_view address = arg;
        // "A!!B" is two addresses, one for reading and one for writing.
        for (std::size_t start = 0; start < address.size();) {
            const std::size_t end = std::min(address.find("!!", start), address.size());
            const std::string_view part = address.substr(start, end - start);
            for (std::string_view type : {"exec:", "system:", "shell:"}) {
                if (!ascii_istarts_with(part, type))
                    continue;
                const std::string_view command = part.substr(type.size());
                if (auto refusal =
                        walk_detached(words_of(command.substr(0, command.find(','))), state))
                    return refusal;
            }
            start = end + 2;
        }
    }
    return std::nullopt;
}

// cmake -D NAME[:TYPE]=VALUE for a variable that names a program the build runs (a compiler,
// its launcher, a linter run beside it, the emulator, the make program): the program is walked
// with the words after it (a ';' separates list items).
Refusal cmake_program_variables(ArgList args, WalkState& state) {
    constexpr auto kProgramSuffixes = std::to_array<std::string_view>(
        {"_COMPILER", "_COMPILER_LAUNCHER", "_LINKER_LAUNCHER", "_CLANG_TIDY", "_CPPCHECK",
         "_CPPLINT", "_INCLUDE_WHAT_YOU_USE", "_EMULATOR", "_MAKE_PROGRAM", "_LINKER"});
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a == "-D" && i + 1 < args.size())
            a = args[++i];
        else if (a.starts_with("-D"))
            a.remove_prefix(2);
        else
            continue;
        const auto eq = a.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string_view name = a.substr(0, std::min(a.find(':'), eq));
        if (std::none_of(kProgramSuffixes.begin(), kProgramSuffixes.end(),
                         [&](std::string_view suffix) { return name.ends_with(suffix); }))
            continue;
        std::string value(a.substr(eq + 1));
        std::replace(value.begin(), value.end(), ';', ' ');
        if (auto refusal = walk_detached(words_of(value), state))
            return refusal;
    }
    return std::nullopt;
}

// cmake -E env, -E chdir and -E time run the command after their operands.
Refusal cmake_command(std::string_view key, ArgList args, WalkState& state) {
    if (auto refusal = cmake_program_variables(args, state))
        return refusal;
    if (args.size() < 2 || args[0] != "-E")
        return std::nullopt;
    const ArgList rest = args.subspan(2);
    if (args[1] == "time")
        return unwrap_command(rest, state, false);
    if (args[1] == "chdir")
        return unwrap_command(rest, state, true);
    if (args[1] != "env")
        return std::nullopt;
    const std::size_t start = skip_env_assignments(rest);
    if (confined(state)) {
        for (std::size_t i = 0; i < start; ++i) {
            if (auto refusal = check_assignment(key, rest[i], state))
                return refusal;
        }
    }
    return unwrap_command(rest.subspan(start), state, false);
}

// ip netns exec NAME command (any abbreviation ip accepts) runs the command as root in another
// network namespace; ip -batch runs ip commands from a file, among them netns exec.
Refusal ip_command(std::string_view key, ArgList args, WalkState& state) {
    auto names_prefix = [](std::string_view arg, std::string_view word, std::size_t shortest) {
        return arg.size() >= shortest && word.starts_with(arg);
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a.starts_with("--"))
            a.remove_prefix(1);
        if (a.starts_with('-') && names_prefix(a.substr(1), "batch", 1) && confined(state))
            return runs_anything_text(key);
        if (!names_prefix(a, "netns", 3))
            continue;
        for (std::size_t j = i + 1; j < args.size(); ++j) {
            if (!names_prefix(args[j], "exec", 1))
                continue;
            if (confined(state))
                return runs_anything_text(key);
            return unwrap_every_operand(args.subspan(j + 1), state);
        }
    }
    return std::nullopt;
}

// apt's -o and -c set configuration, among it the commands apt runs around dpkg (Pre-Invoke,
// Post-Invoke, Pre-Install-Pkgs) and the options it passes to dpkg.
Refusal apt_options(std::string_view key, ArgList args) {
    for (const std::string& arg : args) {
        const std::string_view a = arg;
        if (a == "--")
            break;
        if (a.starts_with("--")) {
            const std::string_view name = a.substr(2, a.find('=') - 2);
            if (name == "option" || name == "config-file")
                return inline_code_text(key, a);
            continue;
        }
        if (!is_short_cluster(a))
            continue;
        for (std::size_t c = 1; c < a.size(); ++c) {
            if (a[c] == 'o' || a[c] == 'c')
                return inline_code_text(key, a);
            if (!is_ascii_alnum(a[c]))
                break;
        }
    }
    return std::nullopt;
}

// dpkg runs the commands of --pre-invoke, --post-invoke and --status-logger.
Refusal dpkg_options(std::string_view key, ArgList args) {
    constexpr auto kRunning =
        std::to_array<std::string_view>({"pre-invoke", "post-invoke", "status-logger"});
    if (const auto option = named_long_option(args, kRunning))
        return inline_code_text(key, *option);
    return std::nullopt;
}

Refusal yarn_node(ArgList args, WalkState& state) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].starts_with('-'))
            continue;
        if (args[i] == "node")
            return walk_from(args, i, state);
        return std::nullopt;
    }
    return std::nullopt;
}

// --- The rows of the program families ---

// git: its aliases, the Git argument rules, the repository it would use, what it reads from folders
// and objects, and the reads that print the repository's settings. Confined walks only.
Refusal git_row(std::string_view key, ArgList given, WalkState& state) {
    if (!confined(state))
        return std::nullopt;
    // An alias is checked as the git command it stands for.
    std::vector<std::string> expanded;
    if (auto refusal = expand_git_aliases(given, state, expanded))
        return refusal;
    const ArgList args = expanded.empty() ? given : ArgList(expanded);
    if (auto refusal = check_git_args(args))
        return refusal;
    if (auto refusal = check_git_content_args(args))
        return refusal;
    if (const auto hit = find_protected_git_path(args, false))
        return hit->first + ": " + hit->second + ", so commands may not use it " +
               std::string(kTheyRule);
    if (auto refusal = check_git_repository(args, state))
        return refusal;
    if (auto refusal = check_tree_reads(key, args, state))
        return refusal;
    if (auto refusal = check_git_objects(args, state))
        return refusal;
    note_git_settings_reads(args, state);
    return std::nullopt;
}

Refusal hg_row(std::string_view key, ArgList args, WalkState& state) {
    return check_hg(key, args, state);
}

Refusal svn_row(std::string_view key, ArgList args, WalkState& state) {
    if (confined(state))
        return check_svn(key, args);
    return std::nullopt;
}

Refusal fd_row(std::string_view key, ArgList args, WalkState& state) {
    if (auto refusal = fd_exec(args, state))
        return refusal;
    if (confined(state))
        return check_tree_reads(key, args, state);
    return std::nullopt;
}

Refusal socat_row(std::string_view, ArgList args, WalkState& state) {
    return socat_commands(args, state);
}

Refusal tool_row(std::string_view key, ArgList args, WalkState& state) {
    return check_tool_rows(key, key, args, state);
}

Refusal awk_row(std::string_view key, ArgList args, WalkState& state) {
    return check_awk_row(key, args, state);
}

Refusal sed_row(std::string_view key, ArgList args, WalkState& state) {
    return check_sed_row(key, args, state);
}

Refusal env_split_row(std::string_view, ArgList args, WalkState& state) {
    return env_split_string(args, state);
}

// env and cross-env run the command after their assignments; cross-env's assignments are
// checked while commands are confined.
Refusal env_row(std::string_view key, ArgList args, WalkState& state) {
    const std::size_t start = skip_env_assignments(args);
    if (confined(state) && key_is(key, "cross-env")) {
        for (std::size_t i = 0; i < start; ++i) {
            if (auto refusal = check_assignment(key, args[i], state))
                return refusal;
        }
    }
    return unwrap_command(args.subspan(start), state, false);
}

Refusal package_runner_row(std::string_view key, ArgList args, WalkState& state) {
    if (confined(state)) {
        if (auto refusal = npm_config_override(key, args))
            return refusal;
    }
    return check_package_runner(key, args, 0, state);
}

Refusal unwrap_row(std::string_view, ArgList args, WalkState& state) {
    return unwrap_command(args, state, false);
}

Refusal unwrap_after_operand_row(std::string_view, ArgList args, WalkState& state) {
    return unwrap_command(args, state, true);
}

// npm, pnpm, yarn and bun run a package's program after x, dlx or exec.
Refusal package_manager_row(std::string_view key, ArgList args, WalkState& state) {
    if (confined(state)) {
        if (auto refusal = npm_config_override(key, args))
            return refusal;
    }
    const auto first = find_runner_subcommand(args);
    if (!first) {
        if (key_is(key, "yarn"))
            return yarn_node(args, state);
        return std::nullopt;
    }
    // The first runner word decides; the later ones are read too, since an option's value
    // ("npm -w x exec sudo") can look like the first.
    for (std::size_t j = *first; j < args.size(); ++j) {
        if (j != *first && args[j] != "x" && args[j] != "dlx" && args[j] != "exec")
            continue;
        if (auto refusal = check_package_runner(key, args, j + 1, state))
            return refusal;
    }
    return std::nullopt;
}

Refusal find_row(std::string_view key, ArgList args, WalkState& state) {
    if (auto refusal = find_exec(args, state))
        return refusal;
    if (confined(state))
        return check_tree_reads(key, args, state);
    return std::nullopt;
}

Refusal tree_reads_row(std::string_view key, ArgList args, WalkState& state) {
    if (confined(state))
        return check_tree_reads(key, args, state);
    return std::nullopt;
}

Refusal command_runner_row(std::string_view, ArgList args, WalkState& state) {
    return unwrap_every_operand(args, state);
}

Refusal apt_row(std::string_view key, ArgList args, WalkState& state) {
    if (confined(state))
        return apt_options(key, args);
    return std::nullopt;
}

Refusal dpkg_row(std::string_view key, ArgList args, WalkState& state) {
    if (confined(state))
        return dpkg_options(key, args);
    return std::nullopt;
}

// How a program family's command line is read: the first row that takes the key decides, except
// that a row that lets later rows look passes the key on to them when its check passes.
struct FamilyRow {
    // The keys the row takes (by key_in), or, when `takes` is set, the keys it accepts.
    Names keys = {};
    bool (*takes)(std::string_view key) = nullptr;
    Refusal (*check)(std::string_view key, ArgList args, WalkState& state) = nullptr;
    bool then_later_rows = false;
};

constexpr Words<1> kGit{"git"};
constexpr Words<2> kHg{"hg", "chg"};
constexpr Words<1> kSvn{"svn"};
constexpr Words<2> kFd{"fd", "fdfind"};
constexpr Words<1> kSocat{"socat"};
constexpr Words<1> kEnv{"env"};
constexpr Words<2> kEnvRunners{"env", "cross-env"};
constexpr Words<3> kPackageRunners{"npx", "bunx", "pnpx"};
constexpr Words<1> kUvx{"uvx"};
constexpr Words<4> kPackageManagers{"npm", "pnpm", "yarn", "bun"};
constexpr Words<1> kFind{"find"};
constexpr Words<19> kTreeReaders{"grep", "egrep", "fgrep",    "ggrep", "rg", "diff", "zip",
                                 "tar",  "gtar",  "bsdtar",   "pax",   "7z", "7za",  "7zr",
                                 "ag",   "ack",   "ack-grep", "ugrep", "ug"};
constexpr Words<1> kCmake{"cmake"};
constexpr Words<1> kFlock{"flock"};
constexpr Words<1> kWatch{"watch"};
constexpr Words<1> kIp{"ip"};
constexpr Words<6> kApt{"apt", "apt-get", "apt-cache", "apt-mark", "apt-config", "aptitude"};
constexpr Words<1> kDpkg{"dpkg"};

// clang-format off
constexpr auto kFamilyRows = std::to_array<FamilyRow>({
    {.keys = kGit,              .check = git_row},
    {.keys = kHg,               .check = hg_row},
    {.keys = kSvn,              .check = svn_row},
    {.keys = kFd,               .check = fd_row},
    {.keys = kSocat,            .check = socat_row},
    {.takes = is_tool_row_key,  .check = tool_row,                 .then_later_rows = true},
    {.keys = kAwkFamily,        .check = awk_row},
    {.keys = kSedFamily,        .check = sed_row},
    {.keys = kEnv,              .check = env_split_row,            .then_later_rows = true},
    {.keys = kEnvRunners,       .check = env_row},
    {.keys = kPackageRunners,   .check = package_runner_row},
    {.keys = kUvx,              .check = unwrap_row},
    {.keys = kPackageManagers,  .check = package_manager_row},
    {.keys = kFind,             .check = find_row},
    {.keys = kTreeReaders,      .check = tree_reads_row},
    {.keys = kCmake,            .check = cmake_command},
    {.keys = kFlock,            .check = unwrap_after_operand_row},
    {.keys = kWatch,            .check = unwrap_row},
    {.keys = kCommandRunners,   .check = command_runner_row},
    {.keys = kIp,               .check = ip_command},
    {.keys = kApt,              .check = apt_row},
    {.keys = kDpkg,             .check = dpkg_row},
});
// clang-format on

// The row of the key's program family.
Refusal family_row(std::string_view key, ArgList args, WalkState& state) {
    for (const FamilyRow& row : kFamilyRows) {
        if (row.takes ? !row.takes(key) : !key_in(key, row.keys))
            continue;
        auto refusal = row.check(key, args, state);
        if (refusal || !row.then_later_rows)
            return refusal;
    }
    return std::nullopt;
}

// What one key's program may do: programs that run anything, code on the command line and in
// options, wrappers and tool runners, files that other files name, then the row of its family.
Refusal walk_key(std::string_view key, ArgList args, WalkState& state) {
    if (confined(state) && key_in(key, kRunsAnything))
        return runs_anything_text(key);
    if (confined(state) && key_in(key, kInlineCodeKeys)) {
        if (auto refusal = inline_code(key, args))
            return refusal;
        if (key_in(key, kMakeKeys)) {
            if (auto refusal = check_make_assignments(key, args, state))
                return refusal;
        }
    }
    if (confined(state)) {
        if (auto refusal = code_option_rows(key, args))
            return refusal;
        if (key_in(key, kTexKeys)) {
            if (auto refusal = tex_code(key, args))
                return refusal;
        }
    }
    if (key_in(key, kWrappers)) {
        if (confined(state) && key_is(key, "dotenv")) {
            if (auto refusal = dotenv_assignments(key, args, state))
                return refusal;
        }
        if (auto refusal = unwrap_command(args, state, key_in(key, kLeadingOperandWrappers)))
            return refusal;
    }
    if (confined(state) && key_in(key, kNodeClass)) {
        if (auto refusal = data_url_code(key, args))
            return refusal;
    }
    for (const ToolRun& row : kToolRunSubcommands) {
        if (!key_is(key, row.tool))
            continue;
        const auto it = std::find(args.begin(), args.end(), row.subcommand);
        if (it == args.end())
            continue;
        const auto j = static_cast<std::size_t>(it - args.begin());
        if (auto refusal = unwrap_command(args.subspan(j + 1), state, row.leading))
            return refusal;
        // Tool versions may come first ("mise exec node@20 -- cmd"); the command follows "--".
        const auto dashes = std::find(args.begin() + static_cast<std::ptrdiff_t>(j), args.end(),
                                      std::string_view("--"));
        if (dashes != args.end()) {
            const auto d = static_cast<std::size_t>(dashes - args.begin());
            if (auto refusal = unwrap_command(args.subspan(d + 1), state, false))
                return refusal;
        }
    }
    note_unread_files(key, args, state);
    return family_row(key, args, state);
}

// The key of what a program written with '/' really is, when the text names a symbolic link.
std::optional<std::string> linked_program_key(std::string_view program, const WalkState& state) {
    if (!state.program_folder || program.find('/') == std::string_view::npos)
        return std::nullopt;
    const std::filesystem::path path = *state.program_folder / std::string(program);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
        return std::nullopt;
    std::error_code error;
    const auto real = std::filesystem::canonical(path, error);
    if (error)
        return std::nullopt;
    return program_key(real.filename().native());
}

struct DepthGuard {
    explicit DepthGuard(WalkState& s) : state(s) { ++state.depth; }
    ~DepthGuard() { --state.depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    WalkState& state;
};

}  // namespace

std::optional<std::string> confine_detail::walk_detached(const std::vector<std::string>& words,
                                                         WalkState& state) {
    if (words.empty())
        return std::nullopt;
    WalkState inner;
    inner.confinement = state.confinement;
    inner.per_folder = state.per_folder;
    inner.program_folder = state.program_folder;
    inner.depth = state.depth;
    inner.git = state.git;
    auto refusal = walk_command_args(words[0], ArgList(words).subspan(1), inner);
    if (!state.outside_note)
        state.outside_note = std::move(inner.outside_note);
    return refusal;
}

std::size_t script_position(std::string_view key, ArgList args) {
    const bool python = key_in(key, kPythonClass);
    const Names value_options = value_options_of(key);
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string_view a = args[i];
        if (a == "--")
            return i;
        if (a.size() >= 2 && a[0] == '-') {
            if (python && a[1] != '-') {
                const auto letter = a.find_first_of("QWXcm", 1);
                if (letter == std::string_view::npos || a[letter] == 'c') {
                    i += 1;
                } else if (a[letter] != 'm') {
                    i += letter + 1 == a.size() ? 2u : 1u;
                } else {
                    const bool last = letter + 1 == a.size();
                    const std::size_t after = std::min(i + (last ? 2 : 1), args.size());
                    const std::string_view module =
                        last ? (i + 1 < args.size() ? std::string_view(args[i + 1]) : "")
                             : a.substr(letter + 1);
                    if (!is_profiler_module(module))
                        return after;
                    i = after;  // the profiler reads its own options and a further -m
                }
                continue;
            }
            i += in_names(value_options, a) ? 2u : 1u;
            continue;
        }
        if (contains_separator(a) || is_script_extension(a))
            return i;
        if (key_is(key, "bun") && (a == "x" || a == "test" || a == "run"))
            return i;
        ++i;
    }
    return args.size();
}

bool matches_option(std::string_view option, std::string_view argument) {
    if (argument == option)
        return true;
    if (option.starts_with("--")) {
        return argument.starts_with("--") && argument.size() > option.size() &&
               argument.starts_with(option) && argument[option.size()] == '=';
    }
    if (option.starts_with('-') && argument.starts_with('-') &&
        (argument.size() < 2 || argument[1] != '-')) {
        if (argument.starts_with(option))
            return true;
        const std::string_view letters = argument.substr(1);
        const bool cluster =
            argument.size() <= 5 && std::all_of(letters.begin(), letters.end(), is_ascii_letter);
        return cluster && contains(letters, option.substr(1));
    }
    return false;
}

std::size_t skip_env_assignments(ArgList args) {
    std::size_t i = 0;
    while (i < args.size() && args[i].find('=') != std::string::npos)
        ++i;
    return i;
}

std::optional<std::size_t> find_runner_subcommand(ArgList args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "x" || args[i] == "dlx" || args[i] == "exec")
            return i;
    }
    return std::nullopt;
}

std::optional<std::string> walk_command_args(std::string_view program, ArgList args,
                                             WalkState& state) {
    if (state.depth == 0) {
        // No program can be given a NUL byte; the checks would see more than it gets.
        const std::string_view nul("\0", 1);
        if (contains(program, nul) ||
            std::any_of(args.begin(), args.end(),
                        [&](const std::string& a) { return contains(a, nul); }))
            return std::string("program and arguments may not contain NUL characters");
    }
    const std::uint64_t suffix = (static_cast<std::uint64_t>(args.size()) << 1) |
                                 static_cast<std::uint64_t>(state.per_folder);
    if (!state.visited_suffixes.insert(suffix).second)
        return std::nullopt;
    if (state.depth >= kMaxWalkDepth) {
        return "this command starts programs nested more than " + std::to_string(kMaxWalkDepth) +
               " deep, more than Praxle checks; run the innermost program directly";
    }
    const DepthGuard guard(state);
    const std::string key = program_key(program);
    const std::optional<std::string> real_key = linked_program_key(program, state);
    // Never run, under every name the program goes by.
    for (const std::string* name : {&key, real_key ? &*real_key : nullptr}) {
        if (name && is_never_run_key(*name))
            return never_run_text(*name);
    }
    if (const std::string base = program_base_name(program); is_never_run(base))
        return never_run_text(base);
    // What the program really is speaks first.
    if (real_key && *real_key != key) {
        if (auto refusal = walk_key(*real_key, args, state))
            return refusal;
    }
    return walk_key(key, args, state);
}

}  // namespace praxle::agent
