// Entry point of the Praxle executable: everything happens in run_app, which does not return.
#include "run_app.hpp"

int main(int argc, char** argv) {
    praxle::shell::run_app(argc, argv);
}
