// Entry point of the Praxle executable. The window shell and start-up come with later work;
// for now the program only proves that it builds and starts.
#include <cstdio>

#include "praxle/base/version.hpp"

int main() {
    std::printf("%s %s\n", praxle::kAppName, praxle::kAppVersion);
    return 0;
}
