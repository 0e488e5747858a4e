#pragma once
// A scripted model behind a FakeModelServer's chat route: each chat request is answered by the
// first entry whose conditions it meets (a substring of the last user message, tools offered,
// JSON asked for, a tool result last, streamed or not), in the server's own wire format.
//
//   ModelScript script(server.flavor(), &clock);
//   script.set({{.contains = "What is 17", .reply = {.content = {"391"}}}});
//   server.on("POST", server.chat_path(), [&](auto& r) { return script.answer(r, server); });
//
// Delays move the fake clock when one is given (the pieces go out at once), else they pause the
// answer for real.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "praxle/test_support/fake_clock.hpp"
#include "praxle/test_support/fake_model_server.hpp"

namespace praxle::test_support {

struct ScriptEntry {
    // Conditions; every one given must hold.
    std::optional<std::string> contains;  // a substring of the last user message
    std::optional<bool> tools;            // the request offers tools
    std::optional<bool> json_mode;        // the request asks for JSON
    std::optional<bool> tool_result_last;
    std::optional<bool> stream;
    std::optional<std::string> model;      // the request's model, exactly
    std::optional<std::string> tool_name;  // a tool of that name is offered

    ScriptedReply reply;
    // With tool calls in the reply: they are sent only while the conversation holds fewer tool
    // results than this, and the reply's content alone after that. 0: always.
    std::size_t calls_until_results = 0;
    // The last tool result is appended to the content.
    bool echo_tool_result = false;
    // Usage of (the bytes of all messages / 3, the pieces of the answer), or this prompt count.
    bool usage_from_prompt = false;
    std::optional<std::uint32_t> prompt_tokens;
    // Before the first piece (shorter for a last user message seen before), before each later
    // piece.
    std::chrono::milliseconds first_delay{0};
    std::optional<std::chrono::milliseconds> repeat_first_delay;
    std::chrono::milliseconds piece_delay{0};
    // An error answer with the flavour's own body instead of the reply.
    int error_status = 0;
    std::string error_message;
    // The answer waits until release() before anything goes out.
    bool hold = false;
    // The connection drops after this many pieces of the stream.
    std::optional<std::size_t> cut_after;
    // The request is taken and never answered (until the server stops).
    bool never_answer = false;
};

// The reply's content and reasoning pieces (["Hel", "lo"]; a piece that is not a string is sent as
// its JSON text) and tool calls ([{id, name, arguments: [pieces]}], ids "call-1"… when missing;
// the finish reason "tool_calls" with any) from an entry's JSON form.
ScriptedReply scripted_reply_from_json(const nlohmann::json& entry);

// The entry from its JSON form (the members above by their names; delays in milliseconds as
// first_delay_ms, repeat_first_delay_ms and piece_delay_ms; the reply's members content,
// reasoning, tool_calls [{id, name, arguments: [pieces]}], finish_reason, usage [p, c],
// timings [prompt/s, predicted/s]).
ScriptEntry script_entry_from_json(const nlohmann::json& entry);

// The error body a server of this flavour sends.
std::string flavor_error_body(ServerFlavor flavor, int status, std::string_view message);

// The gates of answers held until a test lets them go on, oldest first.
class HeldAnswers {
  public:
    // A new gate of `server`, kept until it is released.
    GatePtr hold(FakeHttpServer& server);
    // Opens the oldest gate; false when none is held.
    bool release();
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::deque<GatePtr> gates_;
};

class ModelScript {
  public:
    explicit ModelScript(ServerFlavor flavor, FakeClock* clock = nullptr)
        : flavor_(flavor), clock_(clock) {}

    void set(std::vector<ScriptEntry> entries);
    // The answer to a chat request; a request no entry matches gets a plain "ok".
    Reply answer(const RecordedRequest& request, FakeHttpServer& server);
    // Lets the oldest held answer go on; false when none is held.
    bool release();
    std::size_t held() const;

  private:
    ServerFlavor flavor_;
    FakeClock* clock_;
    mutable std::mutex mutex_;
    std::vector<ScriptEntry> entries_;
    std::set<std::string> seen_prompts_;
    HeldAnswers held_;
};

}  // namespace praxle::test_support
