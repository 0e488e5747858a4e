#pragma once
// The scripts the shell injects into our page at document start (top frame, our origin only).

#include <string>
#include <string_view>

namespace praxle::shell {

// The name of the script message handler the bridge posts to.
inline constexpr std::string_view kBridgeHandlerName = "praxle";

// Window event sent to the page when the user asks to close the window.
inline constexpr std::string_view kCloseRequestedEvent = "praxle://close-requested";

// The bridge object `window.__PRAXLE__` (invoke, listen, deliver, and `painting`: "software" when
// the window paints without a GPU, else "gpu"), the alert/confirm replacements and the
// link-click handler. `key` is the per-run key (hex digits only) every call must carry.
std::string bridge_script(std::string_view key, bool software_painting);

}  // namespace praxle::shell
