// A program that is only the sandbox helper: the same entry the program's executable has, without
// the window's libraries to load. It is shipped beside the executable and found there.
#include <cstring>

#include "praxle/platform/sandbox.hpp"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--sandbox-exec") == 0)
        return praxle::platform::sandbox_exec_main(argc, argv);
    return 2;
}
