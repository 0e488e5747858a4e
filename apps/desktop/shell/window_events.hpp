#pragma once
// The events on their way to the page. App events stay typed here until a flush writes them, so
// that chat_delta pieces of one message that follow each other can travel as one delta: a
// piece joins the message's open delta when each of its offsets is the open delta's offset plus
// the UTF-16 length of its text so far (the page then places the joined text exactly as it
// would the pieces). Every other event keeps its place and ends every open delta, so nothing is
// reordered across it; an offset that reached the 32-bit limit ends the delta too, since the
// offsets after it no longer tell where a piece starts. A piece that starts a message's content
// or reasoning (`starts_text`) travels alone: nothing joins it, so the page gets the first words
// without the text that followed them. Nothing is dropped here.
//
// The page keeps the text of each message as it was sent it, from the message's first piece
// (the bridge script does, beside this queue's own copy): a finished message whose content and
// reasoning are exactly that text goes without them, its envelope giving their UTF-16 lengths
// under "streamed", and the bridge script puts the text back before any listener sees the event.
// The same rule on both sides decides what a message's text is: a piece at the offsets where the
// kept text ends extends it, a piece at offsets 0 and 0 starts it anew, any other piece ends it.
// What was never delivered breaks it: a take while the page has no listener, and a new document.
//
// Any thread adds (briefly, under the queue's lock); the UI thread takes what is pending, in
// order, as envelope texts, and alone keeps the delivered text.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/events.hpp"

namespace praxle::shell {

// One event written out: the window event's name and its JSON payload.
struct OutgoingEvent {
    std::string name;
    std::string payload;
};

// Whether the event is a chat_delta that starts a message's content or its reasoning: the first
// words of a text, which go to the page at once instead of with the next timed flush.
bool starts_text(const desktop::AppEvent& event);

// Whether the event goes to the page without waiting for the next timed flush: the first words
// of a text (`starts_text`), and a finished message, whose whole text the page shows at once.
bool flushes_at_once(const desktop::AppEvent& event);

class WindowEventQueue {
  public:
    // Each answers whether the queue was empty before, which is when the caller asks for a flush.
    bool add(desktop::AppEvent event);
    bool add(std::string name, std::string payload_json);

    // Everything pending, in order; the queue is empty afterwards. `page_listens`: the app
    // events taken reach the page; when not, they are dropped and not written.
    std::vector<OutgoingEvent> take(bool page_listens);

    // The page's document was replaced: it kept no text of any message.
    void forget_streamed();

  private:
    struct Named {
        std::string name;
        std::string payload;
    };
    // Where a message's open delta ends: the offsets its next piece must start at.
    struct OpenDelta {
        std::size_t index;
        std::uint64_t content_end;
        std::uint64_t reasoning_end;
    };

    using OpenDeltas = std::unordered_map<std::string, OpenDelta>;  // by message id

    // A message's text as the page was sent it, from its first piece.
    struct Streamed {
        std::string content;
        std::string reasoning;
        std::uint64_t content_units = 0;
        std::uint64_t reasoning_units = 0;
    };

    using StreamedTexts = std::unordered_map<std::string, Streamed>;  // by message id

    // Removes the message's kept text and gives it.
    Streamed take_streamed(StreamedTexts::iterator it);
    // Keeps the piece's text beside what the page was sent of its message.
    void note_streamed(const desktop::ChatDelta& delta);
    // The envelope of a ChatFinished event: without the message's text when the page holds
    // exactly that text.
    std::string finished_envelope(desktop::AppEvent& event);

    // The message's open delta (open_.end() for none), looked up by the id only when the last
    // piece was of another message.
    OpenDeltas::iterator find_open(const std::string& message_id);
    void forget_open();

    std::mutex mutex_;
    std::vector<std::variant<desktop::AppEvent, Named>> pending_;
    OpenDeltas open_;
    // The open delta the last piece joined or started; valid while `has_last_`.
    OpenDeltas::iterator last_;
    bool has_last_ = false;

    // Touched by the taking thread only.
    StreamedTexts streamed_;
    std::size_t streamed_bytes_ = 0;
};

}  // namespace praxle::shell
