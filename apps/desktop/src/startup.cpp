#include "startup.hpp"

namespace praxle::desktop {

// The application core registers its commands and runs its start-up steps here.
void register_commands(App& /*app*/) {}

void setup_app(App& /*app*/) {}

}  // namespace praxle::desktop
