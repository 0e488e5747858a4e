// The fake model server as a program of its own, for tests that drive the real window from
// another process. It prints "port N" as its first line, serves until its standard input closes,
// and takes its script over HTTP on the same port.
//
//   praxle_fake_model_serve [--flavour openai|vllm|llama.cpp|llama.cpp-router|lm-studio|ollama]
//                           [--bind ADDRESS] [--port N] [--model ID[:CONTEXT[:CAPABILITY,...]]]...
//
// The flavour picks the wire format and the server's extras (OpenAI-compatible by default), the
// bind address a loopback address (127.0.0.1 by default), and each --model one listed model
// ("fake-model" alone by default). Control routes:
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
//                           (OpenAI-compatible flavours only)
//   POST /control/entries   [{"contains": "What is 17", "tools": true, "json_mode": false,
//                             "tool_result_last": false, "stream": true, "content": […], …}, …]
//                           answers picked by the request instead: the first entry whose
//                           conditions all hold (a substring of the last user message, tools
//                           offered, JSON asked for, a tool result last, streamed); see
//                           script_entry_from_json for the members (tool calls until the
//                           conversation holds n results, an echo of the last tool result, usage
//                           from the prompt's length, timings, finish reasons, first-piece and
//                           piece delays, errors with the flavour's body, holds, a cut stream).
//                           An empty list goes back to the answers in order.
//   POST /control/release   lets the oldest held answer go on (409 when none has arrived)
//                           Besides: "model" (the request's model), "tool_name" (a tool of that
//                           name is offered), "error_status" with "error_message" (an HTTP status
//                           answer), "never_answer" (the request is taken and never answered).
//   POST /control/models    [{"id": "m", "context_length": 32768, "capabilities": ["tools"]}, …]
//                           the listed models from now on
//   GET  /control/requests  the bodies of the chat requests so far, as a JSON array
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "praxle/test_support/fake_model_server.hpp"
#include "praxle/test_support/model_script.hpp"

namespace {

using nlohmann::json;
using praxle::test_support::BindAddress;
using praxle::test_support::FakeModel;
using praxle::test_support::FakeModelServer;
using praxle::test_support::GatePtr;
using praxle::test_support::ModelScript;
using praxle::test_support::OpenAiSseEvents;
using praxle::test_support::RecordedRequest;
using praxle::test_support::Reply;
using praxle::test_support::ScriptedReply;
using praxle::test_support::ServerFlavor;

struct Answer {
    ScriptedReply reply;
    std::optional<std::size_t> hold_after;
    std::optional<std::size_t> hold;
    std::chrono::milliseconds delay{0};
};

Answer answer_from(const json& entry) {
    Answer answer;
    answer.reply = praxle::test_support::scripted_reply_from_json(entry);
    if (entry.contains("hold_after") && entry["hold_after"].is_number_unsigned())
        answer.hold_after = entry["hold_after"].get<std::size_t>();
    if (entry.contains("hold") && entry["hold"].is_number_unsigned())
        answer.hold = entry["hold"].get<std::size_t>();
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
            if (answer.hold_after || answer.hold)
                gate = held_.hold(server_);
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

    // Notes a chat request answered elsewhere.
    void record(const RecordedRequest& request) {
        std::lock_guard lock(mutex_);
        bodies_.push_back(request.json());
    }

    bool release() { return held_.release(); }

    json requests() const {
        std::lock_guard lock(mutex_);
        return json(bodies_);
    }

  private:
    FakeModelServer& server_;
    mutable std::mutex mutex_;
    std::vector<Answer> answers_;
    std::size_t next_ = 0;
    praxle::test_support::HeldAnswers held_;
    std::vector<json> bodies_;
};

struct Options {
    ServerFlavor flavor = ServerFlavor::OpenAi;
    BindAddress bind;
    std::vector<FakeModel> models;
};

std::optional<ServerFlavor> flavor_named(std::string_view name) {
    if (name == "openai")
        return ServerFlavor::OpenAi;
    if (name == "vllm")
        return ServerFlavor::Vllm;
    if (name == "llama.cpp")
        return ServerFlavor::LlamaCpp;
    if (name == "llama.cpp-router")
        return ServerFlavor::LlamaCppRouter;
    if (name == "lm-studio")
        return ServerFlavor::LmStudio;
    if (name == "ollama")
        return ServerFlavor::Ollama;
    return std::nullopt;
}

std::vector<std::string> split(std::string_view text, char at) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == at) {
            parts.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// "ID", "ID:CONTEXT" or "ID:CONTEXT:CAP,CAP" (an empty context for none).
FakeModel model_named(std::string_view spec) {
    std::vector<std::string> parts = split(spec, ':');
    FakeModel model;
    model.id = parts[0];
    if (parts.size() > 1 && !parts[1].empty())
        model.context_length = static_cast<std::uint32_t>(std::stoul(parts[1]));
    if (parts.size() > 2 && !parts[2].empty())
        model.capabilities = split(parts[2], ',');
    return model;
}

std::optional<Options> read_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (i + 1 >= argc)
            return std::nullopt;
        const std::string_view value = argv[++i];
        if (flag == "--flavour") {
            auto flavor = flavor_named(value);
            if (!flavor)
                return std::nullopt;
            options.flavor = *flavor;
        } else if (flag == "--bind") {
            options.bind.address = std::string(value);
        } else if (flag == "--port") {
            options.bind.port = std::stoi(std::string(value));
        } else if (flag == "--model") {
            options.models.push_back(model_named(value));
        } else {
            return std::nullopt;
        }
    }
    if (options.models.empty()) {
        FakeModel model;
        model.id = "fake-model";
        options.models.push_back(model);
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<Options> options = read_options(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: praxle_fake_model_serve [--flavour NAME] [--bind ADDRESS] "
                     "[--port N] [--model ID[:CONTEXT[:CAPS]]]...\n");
        return 2;
    }
    FakeModelServer server(options->flavor, options->models, options->bind);
    Script script(server);
    script.set(json::array({json{{"content", json::array({"Hello", " there"})}}}));
    ModelScript entries(options->flavor);
    std::mutex mode_mutex;
    bool by_request = false;

    server.on("POST", server.chat_path(), [&](const RecordedRequest& request) {
        bool picked;
        {
            std::lock_guard lock(mode_mutex);
            picked = by_request;
        }
        if (!picked)
            return script.answer(request);
        script.record(request);
        return entries.answer(request, server);
    });
    server.on("POST", "/control/script", [&](const RecordedRequest& request) {
        script.set(request.json());
        return Reply::json("null");
    });
    server.on("POST", "/control/entries", [&](const RecordedRequest& request) {
        std::vector<praxle::test_support::ScriptEntry> list;
        json body = request.json();
        if (body.is_array()) {
            for (const json& entry : body)
                list.push_back(praxle::test_support::script_entry_from_json(entry));
        }
        {
            std::lock_guard lock(mode_mutex);
            by_request = !list.empty();
        }
        entries.set(std::move(list));
        return Reply::json("null");
    });
    server.on("POST", "/control/models", [&](const RecordedRequest& request) {
        std::vector<FakeModel> models;
        json body = request.json();
        if (!body.is_array())
            return Reply::json("\"a list of models is needed\"", 400);
        for (const json& entry : body) {
            if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string())
                return Reply::json("\"every model needs an id\"", 400);
            FakeModel model;
            model.id = entry["id"].get<std::string>();
            if (entry.contains("context_length") && entry["context_length"].is_number_unsigned())
                model.context_length = entry["context_length"].get<std::uint32_t>();
            for (const json& capability : entry.value("capabilities", json::array()))
                if (capability.is_string())
                    model.capabilities.push_back(capability.get<std::string>());
            models.push_back(std::move(model));
        }
        server.set_models(std::move(models));
        return Reply::json("null");
    });
    server.on("POST", "/control/release", [&](const RecordedRequest&) {
        return script.release() || entries.release() ? Reply::json("null")
                                                     : Reply::json("\"nothing is held\"", 409);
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
