#pragma once
// Where the back end sends window events. App events go to the page as "praxle://event" with
// the envelope text as payload; the shell delivers every event to the page in the order it was
// emitted, from whichever threads, and the payload reaches the page as data, never as script
// text.

#include <string>
#include <string_view>

#include "core/events.hpp"

namespace praxle::desktop {

inline constexpr std::string_view kAppEventChannel = "praxle://event";

class EventSink {
  public:
    virtual ~EventSink() = default;
    // An app event, taken over; the sink writes its envelope (`serialize_event_envelope`) when it
    // hands it on. The window may join chat_delta pieces of one message that follow each other
    // without a gap into one delta that starts where the first did, so the page places the
    // joined text exactly as it would the pieces. Never fails and never waits for the page.
    virtual void emit_app(AppEvent event) = 0;
    // Any other window event; `payload_json` is one JSON value (valid UTF-8). Never fails;
    // undeliverable events are dropped.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace praxle::desktop
