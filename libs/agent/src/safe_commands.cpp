#include "praxle/agent/safe_commands.hpp"

// Every answer here makes the user decide (see the header).

namespace praxle::agent {

bool is_safe_cargo_command(std::string_view, Args) {
    return false;
}
bool is_safe_go_test(Args) {
    return false;
}
bool is_safe_pytest(Args) {
    return false;
}
bool is_safe_unittest(Args) {
    return false;
}
bool is_safe_tsc(Args) {
    return false;
}
bool is_safe_node_test(Args) {
    return false;
}
bool is_safe_deno_test(Args) {
    return false;
}
bool is_safe_dotnet_test(Args) {
    return false;
}
bool is_safe_js_test_run(Args) {
    return false;
}
bool is_safe_workspace_flags(Args) {
    return false;
}
bool rest_are_plain_args(Args) {
    return false;
}
bool has_npm_config_override(Args) {
    return true;
}
bool has_unsafe_git_option(Args) {
    return true;
}
bool has_text_mode_flag(Args) {
    return true;
}
bool are_revision_args_plain(Args) {
    return false;
}

GitArgsVerdict check_git_args(Args, bool) {
    return {GitArgsAnswer::Ask, {}};
}

}  // namespace praxle::agent
