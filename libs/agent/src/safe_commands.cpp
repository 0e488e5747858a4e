#include "praxle/agent/safe_commands.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "praxle/agent/git_args.hpp"
#include "praxle/base/text.hpp"
#include "praxle/workspace/protection.hpp"
#include "safe_commands_detail.hpp"

namespace praxle::agent {

namespace {

using safe_detail::is_plain_word;
using safe_detail::listed;
using safe_detail::NameList;
using safe_detail::option_name;

struct VersionQueries {
    std::string_view program;
    NameList<3> forms;  // unused slots are empty
};

constexpr std::array<VersionQueries, 15> kVersionQueries{{
    {"py", {"--version", "-V", {}}},
    {"python", {"--version", "-V", {}}},
    {"python3", {"--version", "-V", {}}},
    {"deno", {"--version", "-V", {}}},
    {"cargo", {"--version", "-V", {}}},
    {"rustc", {"--version", "-V", {}}},
    {"go", {"version", "--version", {}}},
    {"npm", {"--version", "-v", {}}},
    {"bun", {"--version", "-v", {}}},
    {"node", {"--version", "-v", {}}},
    {"pnpm", {"--version", "-v", {}}},
    {"yarn", {"--version", "-v", {}}},
    {"git", {"--version", "-v", "version"}},
    {"java", {"--version", "-version", {}}},
    {"dotnet", {"--version", {}, {}}},
}};

bool is_version_query(std::string_view program, Args args) {
    if (args.size() != 1)
        return false;
    const auto row = std::ranges::find(kVersionQueries, program, &VersionQueries::program);
    return row != kVersionQueries.end() && !args[0].empty() && listed(row->forms, args[0]);
}

constexpr NameList<6> kScriptNames{"test", "lint", "build", "check", "typecheck", "type-check"};
constexpr NameList<4> kNpmConfigOverrides{"--script-shell", "--userconfig", "--globalconfig",
                                          "--node-options"};
constexpr NameList<7> kWorkspaceFlags{"-s",
                                      "-ws",
                                      "--silent",
                                      "--recursive",
                                      "--if-present",
                                      "--workspaces",
                                      "--include-workspace-root"};
constexpr NameList<4> kWorkspaceValueOptions{"-w", "-F", "--filter", "--workspace"};

// npm, pnpm, yarn and bun scripts: "test"/"t", or "run"/"run-script" with a conventional name.
bool is_safe_package_script(std::string_view program, Args args) {
    if (has_npm_config_override(args) || args.empty())
        return false;
    Args script_args;
    if (args[0] == "test" || args[0] == "t") {
        script_args = args.subspan(1);
    } else if (args[0] == "run" || args[0] == "run-script") {
        if (args.size() < 2 || !listed(kScriptNames, args[1]))
            return false;
        script_args = args.subspan(2);
    } else {
        return false;
    }
    // The script's arguments are usually test files or folders: inside the workspace only.
    if (!std::ranges::all_of(script_args, [](std::string_view arg) {
            return !is_plain_word(arg) || is_plain_relative_path(arg);
        }))
        return false;
    return program == "npm" ? is_safe_workspace_flags(script_args)
                            : rest_are_plain_args(script_args);
}

// Some argument, or the text after one of its '=', names a protected file seen from `cwd`: the
// recognisers' lists let file names through, and a test run, a syntax check or a type check of
// such a file can print its lines.
bool names_protected_path(std::string_view cwd, Args args) {
    std::string base(cwd);
    if (!base.empty() && base.back() != '/' && base.back() != '\\')
        base += '/';
    auto is_protected = [&](std::string_view text) {
        return !text.empty() && workspace::protection_reason(base + std::string(text));
    };
    return std::ranges::any_of(args, [&](std::string_view arg) {
        if (is_protected(arg))
            return true;
        for (auto at = arg.find('='); at != std::string_view::npos; at = arg.find('=', at + 1)) {
            if (is_protected(arg.substr(at + 1)))
                return true;
        }
        return false;
    });
}

bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

bool dispatch(std::string_view program, Args args) {
    const std::string_view first = args.empty() ? std::string_view{} : std::string_view(args[0]);
    const Args rest = args.empty() ? args : args.subspan(1);
    if (program == "cargo")
        return is_safe_cargo_command(first, rest);
    if (program == "go")
        return (first == "vet" || first == "test" || first == "build") && is_safe_go_test(rest);
    if (program == "dotnet")
        return (first == "test" || first == "build") && is_safe_dotnet_test(rest);
    if (program == "tsc")
        return is_safe_tsc(args);
    if (program == "node")
        return is_safe_node_test(args);
    if (program == "deno")
        return first == "test" && is_safe_deno_test(rest);
    if (program == "bun")
        return first == "test" ? is_safe_js_test_run(rest) : is_safe_package_script(program, args);
    if (program == "npm" || program == "pnpm" || program == "yarn")
        return is_safe_package_script(program, args);
    if (program == "pytest")
        return is_safe_pytest(args);
    if (program == "py" || program == "python" || program == "python3") {
        if (args_start_with(args, "-m", "pytest"))
            return is_safe_pytest(args.subspan(2));
        if (args_start_with(args, "-m", "unittest"))
            return is_safe_unittest(args.subspan(2));
        return false;
    }
    if (program == "git")
        return is_safe_git_read(args) && !check_git_args(args);
    return false;
}

// --- cargo ---

constexpr NameList<6> kFmtFlags{"-v", "-q", "--all", "--check", "--quiet", "--verbose"};
constexpr NameList<3> kFmtValueOptions{"-p", "--package", "--message-format"};
constexpr NameList<7> kCargoSubcommands{"fmt",   "test",   "tree",    "check",
                                        "build", "clippy", "metadata"};
constexpr NameList<30> kCargoFlags{"--workspace",
                                   "--all",
                                   "--all-targets",
                                   "--all-features",
                                   "--no-default-features",
                                   "--release",
                                   "-r",
                                   "--locked",
                                   "--frozen",
                                   "--offline",
                                   "--lib",
                                   "--bins",
                                   "--examples",
                                   "--tests",
                                   "--benches",
                                   "--doc",
                                   "--no-run",
                                   "--no-fail-fast",
                                   "--keep-going",
                                   "--ignore-rust-version",
                                   "--timings",
                                   "-v",
                                   "-vv",
                                   "--verbose",
                                   "-q",
                                   "--quiet",
                                   "--no-deps",
                                   "--no-dedupe",
                                   "-d",
                                   "--duplicates"};
constexpr NameList<26> kCargoValueOptions{"-p",
                                          "-F",
                                          "-j",
                                          "-e",
                                          "-i",
                                          "-f",
                                          "--bin",
                                          "--test",
                                          "--jobs",
                                          "--bench",
                                          "--color",
                                          "--edges",
                                          "--depth",
                                          "--target",
                                          "--invert",
                                          "--prefix",
                                          "--format",
                                          "--package",
                                          "--exclude",
                                          "--example",
                                          "--profile",
                                          "--charset",
                                          "--features",
                                          "--message-format",
                                          "--format-version",
                                          "--filter-platform"};
constexpr NameList<9> kHarnessFlags{"-q",           "--list",        "--exact",
                                    "--quiet",      "--ignored",     "--nocapture",
                                    "--no-capture", "--show-output", "--include-ignored"};
constexpr NameList<4> kHarnessValueOptions{"--skip", "--color", "--format", "--test-threads"};

bool accept_any(std::string_view) {
    return true;
}

// --- go, dotnet, tsc ---

constexpr NameList<11> kGoFlags{"-v",     "-x",     "-n",        "-a",        "-race",    "-json",
                                "-cover", "-short", "-failfast", "-benchmem", "-trimpath"};
constexpr NameList<14> kGoValueOptions{
    "-p",     "-run",     "-cpu",     "-tags",     "-skip",     "-list",      "-bench",
    "-count", "-timeout", "-shuffle", "-parallel", "-coverpkg", "-benchtime", "-covermode"};
constexpr NameList<7> kDotnetFlags{
    "-t",           "--nologo",         "--no-build",       "--no-restore",
    "--list-tests", "--no-incremental", "--no-dependencies"};
constexpr NameList<9> kDotnetValueOptions{"-c",          "-f",          "-v",
                                          "-r",          "--filter",    "--runtime",
                                          "--framework", "--verbosity", "--configuration"};
constexpr NameList<10> kTscFlags{"--noemit",
                                 "--pretty",
                                 "--strict",
                                 "--listfiles",
                                 "--diagnostics",
                                 "--skiplibcheck",
                                 "--explainfiles",
                                 "--traceresolution",
                                 "--noerrortruncation",
                                 "--extendeddiagnostics"};
constexpr NameList<10> kTscValueOptions{
    "-p",      "-t",       "-m",       "--lib",     "--jsx",
    "--types", "--target", "--module", "--project", "--moduleresolution"};

bool is_dotnet_value_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.' || c == '_';
}

bool is_lint_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == ':' || c == '_';
}

}  // namespace

bool is_safe_auto_command(std::string_view program, Args args, std::string_view cwd) {
    if (program.find_first_of("/\\") != std::string_view::npos)
        return false;
    // What the checks see must be what runs: a NUL would cut the text the program is given.
    if (has_nul(program) || has_nul(cwd) ||
        std::ranges::any_of(args, [](std::string_view arg) { return has_nul(arg); }))
        return false;
    // A command started in a protected folder is never safe.
    std::string probe(cwd);
    if (!probe.empty() && probe.back() != '/' && probe.back() != '\\')
        probe += '/';
    probe += 'x';
    if (workspace::protection_reason(probe))
        return false;
    if (names_protected_path(cwd, args))
        return false;
    // A data: URL is code for the tools that load them, whatever option carries it.
    if (std::ranges::any_of(args, [](std::string_view arg) { return has_data_url_part(arg); }))
        return false;
    if (is_version_query(program, args))
        return true;
    return dispatch(program, args);
}

bool walk_options(Args args, const OptionLists& lists, const PlainWordRule& plain,
                  const OptionValueRule& value) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (is_plain_word(arg)) {
            if (!plain(arg))
                return false;
            continue;
        }
        const std::string_view name = option_name(arg);
        if (listed(lists.flags, name))
            continue;
        if (!listed(lists.value_options, name))
            return false;
        std::optional<std::string_view> given;
        if (name.size() < arg.size()) {
            given = arg.substr(name.size() + 1);
        } else if (i + 1 < args.size()) {
            const std::string_view next = args[i + 1];
            if (!next.empty() && next[0] == '-')
                return false;
            given = next;
            ++i;
        }
        if (value && !value(name, given))
            return false;
    }
    return true;
}

bool has_npm_config_override(Args args) {
    return std::ranges::any_of(args, [](std::string_view arg) {
        return std::ranges::any_of(kNpmConfigOverrides, [&](std::string_view option) {
            return arg == option || (arg.starts_with(option) && arg.size() > option.size() &&
                                     arg[option.size()] == '=');
        });
    });
}

bool is_safe_workspace_flags(Args args) {
    return walk_options(
        args, {kWorkspaceFlags, kWorkspaceValueOptions},
        [](std::string_view word) { return !is_code_loading_arg(word); },
        // A workspace is named by its package name or its folder, inside the workspace.
        [](std::string_view, std::optional<std::string_view> value) {
            return !value || is_plain_relative_path(*value);
        });
}

bool rest_are_plain_args(Args args) {
    return std::ranges::all_of(
        args, [](std::string_view arg) { return is_plain_word(arg) && !is_code_loading_arg(arg); });
}

bool is_safe_cargo_command(std::string_view subcommand, Args rest) {
    const auto dashes = std::ranges::find(rest, std::string_view("--"));
    const Args options(rest.begin(), dashes);
    const std::optional<Args> trailing =
        dashes == rest.end() ? std::nullopt : std::optional<Args>(Args(dashes + 1, rest.end()));

    if (!listed(kCargoSubcommands, subcommand))
        return false;
    if (subcommand == "fmt") {
        if (trailing || std::ranges::find(options, std::string_view("--check")) == options.end() ||
            std::ranges::any_of(options, [](std::string_view arg) { return is_plain_word(arg); }))
            return false;
        return walk_options(options, {kFmtFlags, kFmtValueOptions}, accept_any);
    }
    // --target may name a target description file, which picks the linker cargo runs.
    if (!walk_options(options, {kCargoFlags, kCargoValueOptions}, accept_any,
                      [](std::string_view name, std::optional<std::string_view> value) {
                          return name != "--target" || !value || is_plain_relative_path(*value);
                      }))
        return false;
    if (!trailing)
        return true;
    if (subcommand == "clippy")
        return is_safe_clippy_lints(*trailing);
    if (subcommand == "test")
        return is_safe_test_harness_args(*trailing);
    return false;
}

bool is_safe_test_harness_args(Args args) {
    return walk_options(args, {kHarnessFlags, kHarnessValueOptions}, accept_any);
}

bool is_safe_clippy_lints(Args args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg.size() < 2)
            return false;
        const std::string_view level = arg.substr(0, 2);
        if (level != "-D" && level != "-W" && level != "-A" && level != "-F")
            return false;
        std::string_view lint = arg.substr(2);
        if (lint.empty()) {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return false;
            lint = args[++i];
        }
        if (lint[0] == '-' || !std::ranges::all_of(lint, is_lint_name_char))
            return false;
    }
    return true;
}

bool is_safe_go_test(Args rest) {
    // Go reads "--name" as "-name".
    std::vector<std::string> read(rest.begin(), rest.end());
    for (auto& arg : read) {
        if (arg.starts_with("--"))
            arg.erase(0, 1);
    }
    // Packages and -coverpkg patterns name folders: inside the workspace only.
    return walk_options(
        read, {kGoFlags, kGoValueOptions},
        [](std::string_view word) { return is_plain_relative_path(word); },
        [](std::string_view name, std::optional<std::string_view> value) {
            return name != "-coverpkg" || !value || is_plain_relative_path(*value);
        });
}

bool is_safe_dotnet_test(Args rest) {
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const std::string_view arg = rest[i];
        const std::string_view name = option_name(arg);
        if (!listed(kDotnetValueOptions, name))
            continue;
        std::optional<std::string_view> value;
        if (name.size() < arg.size())
            value = arg.substr(name.size() + 1);
        else if (i + 1 < rest.size())
            value = rest[i + 1];
        if (name == "--filter") {
            // dotnet reads "@file" and "/p:…" tokens wherever they stand, so a filter may not
            // start like one.
            if (value && (value->find_first_of("\",;") != std::string_view::npos ||
                          value->starts_with('/') || value->starts_with('@')))
                return false;
        } else if (!value || value->empty() || !std::ranges::all_of(*value, is_dotnet_value_char)) {
            return false;
        }
    }
    // A project or solution outside the workspace runs MSBuild targets the user never saw.
    return walk_options(rest, {kDotnetFlags, kDotnetValueOptions}, [](std::string_view word) {
        return !word.starts_with('@') && is_plain_relative_path(word);
    });
}

bool is_safe_tsc(Args args) {
    if (args.empty())
        return false;
    // tsc reads its options without regard to case.
    std::vector<std::string> lowered;
    lowered.reserve(args.size());
    for (const auto& arg : args)
        lowered.push_back(ascii_lower(arg));
    if (std::ranges::find(lowered, "--noemit") == lowered.end())
        return false;
    // Files, and the project (-p), inside the workspace only: tsc prints the lines it reports.
    return walk_options(
        lowered, {kTscFlags, kTscValueOptions},
        [](std::string_view word) {
            return !word.starts_with('@') && word != "true" && word != "false" &&
                   is_plain_relative_path(word);
        },
        [](std::string_view, std::optional<std::string_view> value) {
            return !value || is_plain_relative_path(*value);
        });
}

}  // namespace praxle::agent
