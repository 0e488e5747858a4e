#pragma once
// Which planned commands may run without asking in auto mode: version queries, the listed build,
// check, test, format-check and lint commands of cargo, go, dotnet and tsc, test runs of node,
// bun, deno, pytest and unittest, conventional package scripts and read-only Git commands.
//
// Every check is a pure function of the texts it is given. A "safe" answer runs a command without
// the user's consent, so anything not on a list answers "not safe", which only means the user is
// asked. Program names are compared exactly as given: no case folding, no extension stripping.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace praxle::agent {

using Args = std::span<const std::string>;
using Names = std::span<const std::string_view>;

// The question the approval decision asks in auto mode: `program` and `args` as planned (Git's
// output guards already inserted), `cwd` the working folder relative to the workspace root ("" for
// the root).
bool is_safe_auto_command(std::string_view program, Args args, std::string_view cwd);

// --- The shared option walk ---

// Names of the flags and of the options that take a value, compared exactly with an option's name
// (its text before the first '=').
struct OptionLists {
    Names flags;
    Names value_options;
};

// What a recogniser does with a plain word (an empty argument, or one not starting with '-'), and
// with the value of a value option (none when the option stands last).
using PlainWordRule = std::function<bool(std::string_view word)>;
using OptionValueRule =
    std::function<bool(std::string_view name, std::optional<std::string_view> value)>;

// True when every argument is a listed flag, a listed value option with its value, or a plain word
// `plain` accepts. A value comes after '=' or is the next argument; one that starts with '-' is
// not safe; a value option at the end stands alone. "--" is in no list.
bool walk_options(Args args, const OptionLists& lists, const PlainWordRule& plain,
                  const OptionValueRule& value = {});

// --- Package scripts ---

bool has_npm_config_override(Args args);
bool is_safe_workspace_flags(Args args);
bool rest_are_plain_args(Args args);

// --- cargo, go, dotnet, tsc ---

bool is_safe_cargo_command(std::string_view subcommand, Args rest);
bool is_safe_test_harness_args(Args args);  // cargo test's arguments after "--"
bool is_safe_clippy_lints(Args args);       // cargo clippy's arguments after "--"
bool is_safe_go_test(Args rest);
bool is_safe_dotnet_test(Args rest);
bool is_safe_tsc(Args args);

// --- JavaScript and Python test runs ---

// An option that loads code by name (-e, --require, --import, …) or a data: URL in any part.
bool is_code_loading_arg(std::string_view text);
// Some part of the text, cut at every '=', starts with "data:" in any letter case.
bool has_data_url_part(std::string_view text);
// The last path component, or none for an empty one or a text holding a glob character.
std::optional<std::string_view> file_name_without_glob(std::string_view text);
// No root, home, drive or ':' and no ".." component; the empty text counts.
bool is_plain_relative_path(std::string_view text);
bool is_test_module_name(std::string_view text);
bool args_start_with(Args args, std::string_view first, std::string_view second);

bool is_safe_node_test(Args args);
bool is_safe_js_test_run(Args rest);  // bun test
bool is_safe_deno_test(Args rest);
bool is_safe_pytest(Args args);
bool is_safe_unittest(Args rest);

// --- Read-only Git ---

// status, log, diff, show, blame, rev-parse and ls-files with harmless arguments: output guards
// present, no option that writes, reads elsewhere or runs a program, plain revisions, no protected
// path. The Git argument rules (check_git_args) are consulted beside it, not inside it.
bool is_safe_git_read(Args args);
bool has_unsafe_git_option(Args args);
bool has_text_mode_flag(Args args);
bool are_revision_args_plain(Args rest);
bool revision_piece_is_risky(std::string_view piece);

}  // namespace praxle::agent
