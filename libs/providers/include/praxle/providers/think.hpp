#pragma once
// Reasoning written into the answer between "<think>" and "</think>" is split out of the content
// while it streams, holding back only what is needed to see a tag split across deltas or to
// decide how the answer began. What a stream shows about how a model begins its answers (inside
// an open think block, or plainly) is learned per server and model, for the next request.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/checked_mutex.hpp"
#include "praxle/base/time.hpp"
#include "praxle/base/words.hpp"
#include "praxle/providers/chat.hpp"
#include "praxle/providers/limits.hpp"
#include "praxle/storage/provider.hpp"

namespace praxle::providers {

// How a model's answers begin: inside a think block the template already opened, or plainly.
using storage::ThinkStart;

// The server key of the base URL, one space, and the model id.
std::string think_key(std::string_view base_url, std::string_view model);

// The think-start cache's lock; the database lock may be held around it.
inline constexpr LockClass kThinkStartsLock{"think_starts"};

// The learned think starts of the process, behind their own mutex.
class ThinkStarts {
  public:
    std::optional<ThinkStart> get(std::string_view key) const;
    // A learned value: a new entry, or a different value, is marked changed (to be saved).
    void learn(std::string_view key, ThinkStart value);
    // Takes the value of a changed entry and marks it saved, whatever the caller then does.
    std::optional<ThinkStart> take_changed(std::string_view key);
    // A stored value: kept only when the key has no entry yet; not marked changed.
    void preload(std::string_view key, ThinkStart value);
    // Drops every entry of the server of this base URL, for all models.
    void forget_server(std::string_view base_url);

  private:
    struct Entry {
        ThinkStart start = ThinkStart::Plain;
        bool changed = false;
    };
    mutable CheckedMutex mutex_{kThinkStartsLock};
    std::map<std::string, Entry, std::less<>> entries_;
};

void preload_think_start(ThinkStarts& starts, std::string_view base_url, std::string_view model,
                         ThinkStart start);
void forget_think_starts(ThinkStarts& starts, std::string_view base_url);

using EmitEvent = std::function<void(StreamEvent)>;

class ThinkSplitter {
  public:
    struct Options {
        std::optional<ThinkStart> hint;
        bool json_mode = false;
        std::size_t start_hold_bytes = kThinkStartHoldBytes;
        std::size_t late_close_hold_bytes = kLateCloseHoldBytes;
        std::chrono::nanoseconds late_close_wait = kLateCloseWait;
    };

    ThinkSplitter(Options options, const Clock& clock);

    // A non-empty content delta; the events to emit go to `emit`, in order.
    void feed_content(std::string_view text, const EmitEvent& emit);
    // Reasoning the server sent in a field of its own: at most one Reasoning event.
    void feed_reasoning(std::string_view text, const EmitEvent& emit);
    // Before the first tool-call piece of a chunk: releases held text.
    void note_tool_calls(const EmitEvent& emit);
    // At the end of a stream that finished or was cancelled.
    void finish(bool finished_normally, const EmitEvent& emit);
    // When the stream failed.
    void release(const EmitEvent& emit);

    // What this stream showed, for learn_think_start.
    std::optional<ThinkStart> learned() const { return learned_; }
    bool saw_text() const { return saw_text_; }
    bool json_mode() const { return json_mode_; }

  private:
    // What feed_content does after one of its steps: look at the state again, stop until more
    // text comes, or pass all that is pending on as text.
    enum class FeedStep : std::uint8_t { again, done, pass };
    // Before anything is known: an opening tag, a start held back for one, or the hint's way.
    FeedStep decide_start();
    // Inside a think block: its text as reasoning up to the closing tag.
    FeedStep pass_thinking(const EmitEvent& emit);
    // Without a hint: a closing tag that shows the text so far was reasoning after all.
    FeedStep look_for_late_close(bool fed_text, const EmitEvent& emit);
    // The pending text before a closing tag at `at`, taken out of it with the tag.
    std::string take_before_close(std::size_t at);
    void emit_split_text(std::string text, const EmitEvent& emit);
    void emit_reasoning_rule(std::string text, const EmitEvent& emit);
    void watch_for_late_close(std::string_view text);
    std::string take_pending();

    const Clock& clock_;
    std::size_t start_hold_bytes_;
    std::size_t late_close_hold_bytes_;
    std::chrono::nanoseconds late_close_wait_;

    std::string pending_;
    std::string tail_;
    std::string think_text_;
    Instant wait_started_{};
    bool in_think_ = false;
    bool after_close_ = false;
    bool decided_ = false;
    bool reasoning_started_ = false;
    bool waiting_ = false;
    bool watch_ = false;
    bool saw_text_ = false;
    bool json_mode_ = false;
    bool collect_ = false;
    bool tool_calls_seen_ = false;
    std::optional<ThinkStart> hint_;
    std::optional<ThinkStart> learned_;
};

// A splitter for a request: the hint from what was learned for this server and model; JSON mode
// when the request asks for JSON and offers no tools.
ThinkSplitter new_think_splitter(const ThinkStarts& starts, std::string_view base_url,
                                 const ChatRequest& request, const ProviderLimits& limits,
                                 const Clock& clock = real_clock());

// After a stream that returned a reply: nothing for a reply that did not finish normally.
void learn_think_start(ThinkStarts& starts, std::string_view base_url, std::string_view model,
                       const ThinkSplitter& splitter, const ChatReply& reply);

}  // namespace praxle::providers
