// The sandbox helper for the platform tests: the same entry the program's executable has.
#include <cstring>

#include "praxle/platform/sandbox.hpp"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--sandbox-exec") == 0)
        return praxle::platform::sandbox_exec_main(argc, argv);
    return 2;
}
