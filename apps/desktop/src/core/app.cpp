#include "core/app.hpp"

namespace praxle::desktop {

void activate_main_window(App& app, const std::vector<std::string>& /*args*/,
                          const std::string& /*cwd*/) {
    if (!app.started())
        return;
    ShellServices& shell = app.shell();
    if (!shell.has_main_window())
        return;
    // Each request is made even when the one before it failed; failures are not reported.
    (void)shell.unminimize_main_window();
    (void)shell.show_main_window();
    (void)shell.focus_main_window();
}

}  // namespace praxle::desktop
