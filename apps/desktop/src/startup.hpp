#pragma once
// The back end's pieces that the shell runs at start-up, in this order:
//   register_commands: fills the command table, before the window's page loads;
//   setup_app: once, on the UI thread, right after window `main` exists. It handles its own
//     failures (a dialog through the shell, then `shell().exit(code)`), and calls
//     `app.mark_started()` once its shared state is registered.

#include "app.hpp"

namespace praxle::desktop {

void register_commands(App& app);
void setup_app(App& app);

}  // namespace praxle::desktop
