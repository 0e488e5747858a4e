// Prints the command names of the back end's table, and which of the shell commands named on the
// command line the window's shell permits, as one JSON object:
//   {"commands":["app_info",…],"shell":{"plugin:opener|open_url":true,…}}
// The front end's build compares its own command table with it.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/startup.hpp"
#include "core/tests/fake_shell.hpp"
#include "praxle/base/executor.hpp"
#include "window_config.hpp"

int main(int argc, char** argv) {
    praxle::desktop::testing::FakeShell shell;
    praxle::Executor executor;
    praxle::desktop::App app(shell, shell, executor);
    praxle::desktop::register_commands(app);

    nlohmann::ordered_json out;
    out["commands"] = app.commands().names();
    out["shell"] = nlohmann::ordered_json::object();
    for (int i = 1; i < argc; ++i)
        out["shell"][argv[i]] = praxle::shell::is_permitted_plugin_command(argv[i]);
    std::puts(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return 0;
}
