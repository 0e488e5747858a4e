#pragma once

namespace praxle::shell {

// Builds the window shell around the back end and runs it on the calling (main) thread, which
// becomes the UI thread. Never returns: the process ends with the event loop's exit code.
// "--automation" lets WebKitWebDriver drive the window, in builds with the e2e option only.
[[noreturn]] void run_app(int argc, char** argv);

}  // namespace praxle::shell
