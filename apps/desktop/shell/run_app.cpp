#include "run_app.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/assets.hpp"
#include "core/startup.hpp"
#include "gtk_shell.hpp"
#include "praxle/base/fatal.hpp"
#include "praxle/platform/child_groups.hpp"
#include "praxle/platform/process.hpp"
#if PRAXLE_E2E
#include "e2e_hooks.hpp"
#endif

namespace praxle::shell {
namespace {

bool has_switch(int argc, char** argv, std::string_view name) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == name)
            return true;
    }
    return false;
}

#if PRAXLE_E2E
// The GitHub API of an automated run: only "http://127.x.y.z:port", a fake on loopback.
std::optional<std::string> e2e_github_api() {
    const char* value = std::getenv("PRAXLE_E2E_GITHUB_API");
    if (value == nullptr)
        return std::nullopt;
    std::string_view text(value);
    constexpr std::string_view kPrefix = "http://127.";
    if (!text.starts_with(kPrefix))
        return std::nullopt;
    std::string_view rest = text.substr(kPrefix.size());
    int dots = 0;
    bool colon = false;
    bool digit_before = false;
    for (char c : rest) {
        if (c >= '0' && c <= '9') {
            digit_before = true;
        } else if (c == '.' && !colon && digit_before && dots < 2) {
            ++dots;
            digit_before = false;
        } else if (c == ':' && !colon && dots == 2 && digit_before) {
            colon = true;
            digit_before = false;
        } else {
            return std::nullopt;
        }
    }
    if (!colon || !digit_before)
        return std::nullopt;
    return std::string(text);
}
#endif

}  // namespace

void run_app(int argc, char** argv) {
    // A write to a pipe whose reader has gone (a child that exited without reading its input)
    // is an EPIPE error to handle, not the end of the program.
    platform::ignore_sigpipe();
    ShellOptions options;
#if PRAXLE_E2E
    options.automation = has_switch(argc, argv, "--automation");
#else
    if (has_switch(argc, argv, "--automation")) {
        std::fprintf(stderr, "Praxle: this build cannot be automated; ignoring --automation\n");
    }
#endif
#if PRAXLE_BENCH_PROBE
    for (int i = 1; i < argc; ++i) {
        constexpr std::string_view kProbe = "--bench-probe=";
        if (std::string_view(argv[i]).starts_with(kProbe))
            options.bench_probe = argv[i] + kProbe.size();
    }
#endif
    if (!gtk_init_check(&argc, &argv)) {
        fatal("error while running Praxle: cannot open the display");
    }

    GtkShell shell(desktop::embedded_assets(), desktop::embedded_icons(), options);
    Executor executor;
    desktop::App app(shell, shell, executor);
    shell.attach(app);
    desktop::register_commands(app);
#if PRAXLE_E2E
    if (options.automation)
        register_e2e_commands(app, shell);
#endif
    desktop::StartupOptions startup;
    startup.assets = &desktop::embedded_assets();
#if PRAXLE_E2E
    if (options.automation)
        startup.github_api_base = e2e_github_api();
    // Remote access over loopback for the automated runs, which have no tailnet.
    startup.remote_loopback = has_switch(argc, argv, "--remote-loopback");
#else
    if (has_switch(argc, argv, "--remote-loopback")) {
        std::fprintf(stderr,
                     "Praxle: this build has no loopback remote access; ignoring "
                     "--remote-loopback\n");
    }
#endif
    shell.on_ready([&app, startup] { desktop::setup_app(app, startup); });
    shell.on_second_launch([&app](std::vector<std::string> args, std::string cwd) {
        desktop::activate_main_window(app, args, cwd);
    });

    int code = shell.run(argc, argv);
    // Work still in progress is cut off where it stands; nothing runs after the loop.
    std::fflush(stdout);
    std::fflush(stderr);
    // No child process outlives the program; nothing else runs on the way out.
    platform::end_all_child_groups();
    _exit(code);
}

}  // namespace praxle::shell
