// Entry point of the Praxle executable: everything happens in run_app, which does not return.
// The one exception is the sandbox helper: when the helper-only program beside this executable is
// missing, bwrap starts this executable again with --sandbox-exec to confine a command before it
// runs, long before any window exists.
#include <cstring>

#include "praxle/platform/sandbox.hpp"
#include "run_app.hpp"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--sandbox-exec") == 0)
        return praxle::platform::sandbox_exec_main(argc, argv);
    praxle::shell::run_app(argc, argv);
}
