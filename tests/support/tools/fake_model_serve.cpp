// The fake OpenAI-compatible model server as a program of its own, for tests that drive the real
// window from another process. It prints "port N" as its first line, serves on 127.0.0.1 until
// its standard input closes, and takes its script over HTTP on the same port:
//
//   POST /control/script    [{"content": ["Hel", "lo"], "reasoning": [], "hold_after": 1}, …]
//                           the answers to the next chat requests in order (the last repeats);
//                           "hold_after": n sends the first n content pieces, then waits until
//                           the answer is released; "hold": n waits before the n-th event of the
//                           stream instead (counting prompt progress, the role chunk, reasoning,
//                           content and tool-call chunks in the order they are sent);
//                           "tool_calls": [{"id", "name", "arguments": ["{\"pa", "th\": …}"]}]
//                           are sent after the content, one argument piece per chunk;
//                           "progress": [[processed, total, cached], …] come first;
//                           "delay_ms": n waits n ms before each reasoning and content piece
//   POST /control/release   lets the oldest held answer go on (409 when none has arrived)
//   GET  /control/requests  the bodies of the chat requests so far, as a JSON array
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "praxle/test_support/fake_model_server.hpp"

namespace {

using nlohmann::json;
using praxle::test_support::FakeModelServer;
using praxle::test_support::GatePtr;
using praxle::test_support::OpenAiSseEvents;
using praxle::test_support::RecordedRequest;
using praxle::test_support::Reply;
using praxle::test_support::ScriptedReply;

struct Answer {
    ScriptedReply reply;
    std::optional<std::size_t> hold_after;
    std::optional<std::size_t> hold;
    std::chrono::milliseconds delay{0};
};

std::vector<std::string> texts(const json& value) {
    std::vector<std::string> out;
    if (value.is_array()) {
        for (const json& item : value)
            out.push_back(item.is_string() ? item.get<std::string>() : item.dump());
    }
    return out;
}

Answer answer_from(const json& entry) {
    Answer answer;
    answer.reply.content = texts(entry.value("content", json::array()));
    answer.reply.reasoning = texts(entry.value("reasoning", json::array()));
    if (entry.contains("hold_after") && entry["hold_after"].is_number_unsigned())
        answer.hold_after = entry["hold_after"].get<std::size_t>();
    if (entry.contains("hold") && entry["hold"].is_number_unsigned())
        answer.hold = entry["hold"].get<std::size_t>();
    for (const json& call : entry.value("tool_calls", json::array())) {
        if (!call.is_object())
            continue;
        praxle::test_support::ScriptedToolCall tool;
        tool.id = call.value("id", "call-" + std::to_string(answer.reply.tool_calls.size() + 1));
        tool.name = call.value("name", "");
        tool.argument_pieces = texts(call.value("arguments", json::array()));
        answer.reply.tool_calls.push_back(std::move(tool));
    }
    if (!answer.reply.tool_calls.empty())
        answer.reply.finish_reason = "tool_calls";
    for (const json& step : entry.value("progress", json::array())) {
        if (step.is_array() && step.size() == 3 && step[0].is_number_unsigned() &&
            step[1].is_number_unsigned() && step[2].is_number_unsigned())
            answer.reply.progress.push_back({step[0].get<std::uint32_t>(),
                                             step[1].get<std::uint32_t>(),
                                             step[2].get<std::uint32_t>()});
    }
    if (entry.contains("delay_ms") && entry["delay_ms"].is_number_unsigned())
        answer.delay = std::chrono::milliseconds(entry["delay_ms"].get<std::int64_t>());
    return answer;
}

class Script {
  public:
    explicit Script(FakeModelServer& server) : server_(server) {}

    void set(const json& entries) {
        std::lock_guard lock(mutex_);
        answers_.clear();
        next_ = 0;
        if (entries.is_array()) {
            for (const json& entry : entries)
                answers_.push_back(answer_from(entry));
        }
    }

    Reply answer(const RecordedRequest& request) {
        Answer answer;
        GatePtr gate;
        {
            std::lock_guard lock(mutex_);
            bodies_.push_back(request.json());
            if (!answers_.empty()) {
                answer = answers_[std::min(next_, answers_.size() - 1)];
                ++next_;
            }
            if (answer.hold_after || answer.hold) {
                gate = server_.gate();
                held_.push_back(gate);
            }
        }
        // Each event is built as it goes out: the head leaves at once, however long the answer.
        const std::size_t reasoning_pieces = answer.reply.reasoning.size();
        const std::size_t content_pieces = answer.reply.content.size();
        const std::size_t progress_events = answer.reply.progress.size();
        auto events = std::make_shared<const OpenAiSseEvents>(std::move(answer.reply));
        Reply reply = Reply::pieces({});
        // Prompt progress, the role chunk and the reasoning pieces come before the content.
        const std::size_t content_start = progress_events + 1;
        std::size_t hold_at = answer.hold ? *answer.hold
                              : answer.hold_after
                                  ? content_start + reasoning_pieces + *answer.hold_after
                                  : events->size() + 1;
        const std::size_t pieces_end = content_start + reasoning_pieces + content_pieces;
        for (std::size_t i = 0; i < events->size(); ++i) {
            if (i == hold_at)
                reply.wait(gate);
            if (answer.delay.count() > 0 && i >= content_start && i < pieces_end)
                reply.pause(answer.delay);
            reply.send_built([events, i] { return (*events)[i]; });
        }
        if (answer.hold && hold_at == events->size())
            reply.wait(gate);
        return reply;
    }

    bool release() {
        std::lock_guard lock(mutex_);
        if (held_.empty())
            return false;
        held_.front()->open();
        held_.pop_front();
        return true;
    }

    json requests() const {
        std::lock_guard lock(mutex_);
        return json(bodies_);
    }

  private:
    FakeModelServer& server_;
    mutable std::mutex mutex_;
    std::vector<Answer> answers_;
    std::size_t next_ = 0;
    std::deque<GatePtr> held_;
    std::vector<json> bodies_;
};

}  // namespace

int main() {
    praxle::test_support::FakeModel model;
    model.id = "fake-model";
    FakeModelServer server(praxle::test_support::ServerFlavor::OpenAi, {model});
    Script script(server);
    script.set(json::array({json{{"content", json::array({"Hello", " there"})}}}));

    server.on("POST", server.chat_path(),
              [&](const RecordedRequest& request) { return script.answer(request); });
    server.on("POST", "/control/script", [&](const RecordedRequest& request) {
        script.set(request.json());
        return Reply::json("null");
    });
    server.on("POST", "/control/release", [&](const RecordedRequest&) {
        return script.release() ? Reply::json("null") : Reply::json("\"nothing is held\"", 409);
    });
    server.on("GET", "/control/requests",
              [&](const RecordedRequest&) { return Reply::json(script.requests().dump()); });

    std::printf("port %d\n", server.port());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.stop();
    return 0;
}
