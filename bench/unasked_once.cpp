// One run_command call prepared to run unasked and run, in its own process, for timing a whole
// sandboxed command from outside (farm-bench): `praxle_unasked_once WORKSPACE PROGRAM [ARG]...`.
// Exits with the command's exit code; 125 when it would ask or could not run.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "praxle/agent/agent_tools.hpp"
#include "praxle/platform/process.hpp"
#include "praxle/platform/sandbox.hpp"

namespace fs = std::filesystem;
using namespace praxle;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s WORKSPACE PROGRAM [ARG]...\n", argv[0]);
        return 125;
    }
    static const platform::SandboxSupport support = platform::probe_sandbox(
        platform::find_program("bwrap", "/usr/bin:/bin").value_or(fs::path()),
        PRAXLE_SANDBOX_HELPER);
    agent::ToolServices services;
    services.sandbox_support = [] -> const platform::SandboxSupport& { return support; };
    agent::ToolContext context;
    context.root = fs::canonical(argv[1]);
    context.confine_commands = true;
    agent::PlannedAction action;
    action.tool = agent::Tool::RunCommand;
    action.payload = agent::CommandPayload{argv[2], std::vector<std::string>(argv + 3, argv + argc),
                                           context.root, 120};
    if (auto reason = agent::prepare_unasked_run(services, context, action)) {
        std::fprintf(stderr, "asks: %s\n", reason->c_str());
        return 125;
    }
    auto outcome = agent::execute_tool_call(services, context, action, {});
    if (!outcome) {
        std::fprintf(stderr, "%s\n", agent::model_error_text(outcome.error()).c_str());
        return 125;
    }
    return outcome->text.starts_with("exit code 0\n") ? 0 : 1;
}
