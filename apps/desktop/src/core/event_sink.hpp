#pragma once
// Where the back end sends window events (the app events go out as "praxle://event" with the
// envelope text as payload). The shell delivers them to the page in the order they were emitted,
// from whichever threads; the payload reaches the page as data, never as script text.

#include <string>
#include <string_view>

namespace praxle::desktop {

inline constexpr std::string_view kAppEventChannel = "praxle://event";

class EventSink {
  public:
    virtual ~EventSink() = default;
    // `payload_json` is one JSON value (valid UTF-8). Never fails; undeliverable events are
    // dropped.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace praxle::desktop
