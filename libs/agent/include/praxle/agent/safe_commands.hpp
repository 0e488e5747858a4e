#pragma once
// The recognisers that tell a known build, test, lint or read-only Git command from any other
// command, for automatic approval in auto mode. Each is a pure check over argument texts.
//
// Until the argument rules behind them are written, every recogniser gives the answer that makes
// the user decide: "safe" checks answer false, "unsafe" checks answer true, and check_git_args
// answers ask. A false "safe" would run a command without the user's consent; a false "ask" only
// costs a click.

#include <span>
#include <string>
#include <string_view>

namespace praxle::agent {

using Args = std::span<const std::string>;

bool is_safe_cargo_command(std::string_view subcommand, Args rest);
bool is_safe_go_test(Args rest);
bool is_safe_pytest(Args args);
bool is_safe_unittest(Args rest);
bool is_safe_tsc(Args args);
bool is_safe_node_test(Args args);
bool is_safe_deno_test(Args rest);
bool is_safe_dotnet_test(Args rest);
bool is_safe_js_test_run(Args rest);
bool is_safe_workspace_flags(Args args);
bool rest_are_plain_args(Args args);
bool has_npm_config_override(Args args);
bool has_unsafe_git_option(Args args);
bool has_text_mode_flag(Args args);
bool are_revision_args_plain(Args rest);

enum class GitArgsAnswer { Fine, Ask, Refuse };
struct GitArgsVerdict {
    GitArgsAnswer answer = GitArgsAnswer::Ask;
    std::string message;
};
GitArgsVerdict check_git_args(Args args, bool for_approval);

// The recognisers command_is_auto_safe consults; tests swap single ones to see the rules route
// the right arguments to them.
struct SafeCommandChecks {
    bool (*cargo)(std::string_view, Args) = is_safe_cargo_command;
    bool (*go_test)(Args) = is_safe_go_test;
    bool (*pytest)(Args) = is_safe_pytest;
    bool (*unittest)(Args) = is_safe_unittest;
    bool (*tsc)(Args) = is_safe_tsc;
    bool (*node_test)(Args) = is_safe_node_test;
    bool (*deno_test)(Args) = is_safe_deno_test;
    bool (*dotnet_test)(Args) = is_safe_dotnet_test;
    bool (*js_test_run)(Args) = is_safe_js_test_run;
    bool (*workspace_flags)(Args) = is_safe_workspace_flags;
    bool (*plain_args)(Args) = rest_are_plain_args;
    bool (*npm_config_override)(Args) = has_npm_config_override;
    bool (*unsafe_git_option)(Args) = has_unsafe_git_option;
    bool (*text_mode_flag)(Args) = has_text_mode_flag;
    bool (*revision_args_plain)(Args) = are_revision_args_plain;
    GitArgsVerdict (*git_args)(Args, bool) = check_git_args;
};

}  // namespace praxle::agent
