#include "praxle/test_support/fake_model_server.hpp"

#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

namespace praxle::test_support {

using nlohmann::json;

namespace {

std::string sse(const json& chunk) {
    return "data: " + chunk.dump() + "\n\n";
}

json openai_chunk(json delta, std::optional<std::string> finish = std::nullopt) {
    json choice = {{"index", 0}, {"delta", std::move(delta)}};
    choice["finish_reason"] = finish ? json(*finish) : json(nullptr);
    return {{"id", "chatcmpl-1"},
            {"object", "chat.completion.chunk"},
            {"created", 1700000000},
            {"model", "fake"},
            {"choices", json::array({std::move(choice)})}};
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces)
        out += p;
    return out;
}

json arguments_value(const ScriptedToolCall& call) {
    json value = json::parse(joined(call.argument_pieces), nullptr, false);
    return value.is_discarded() ? json(joined(call.argument_pieces)) : value;
}

json ollama_chunk(json message, bool done) {
    json chunk = {{"model", "fake"}, {"created_at", "2024-01-01T00:00:00Z"}, {"done", done}};
    if (!message.is_null())
        chunk["message"] = std::move(message);
    return chunk;
}

bool wants_stream(const RecordedRequest& request, bool default_stream) {
    json body = request.json();
    if (!body.is_object() || !body.contains("stream") || !body["stream"].is_boolean()) {
        return default_stream;
    }
    return body["stream"].get<bool>();
}

}  // namespace

namespace {

// The text around a chunk's one string member, split where that string's JSON text stands.
std::pair<std::string, std::string> around_piece(const std::string& key) {
    constexpr std::string_view kMark = "\"\\u0001\"";
    std::string event = sse(openai_chunk({{key, "\x01"}}));
    const std::size_t at = event.find(kMark);
    return {event.substr(0, at), event.substr(at + kMark.size())};
}

}  // namespace

OpenAiSseEvents::OpenAiSseEvents(ScriptedReply reply) : reply_(std::move(reply)) {
    std::tie(content_prefix_, piece_suffix_) = around_piece("content");
    reasoning_prefix_ = around_piece(reply_.reasoning_key).first;
    size_ = reply_.progress.size() + 1 + reply_.reasoning.size() + reply_.content.size();
    for (const ScriptedToolCall& call : reply_.tool_calls)
        size_ += 1 + call.argument_pieces.size();
    size_ += (!reply_.finish_reason.empty() || reply_.timings ? 1u : 0u) +
             (reply_.usage ? 1u : 0u) + (reply_.end_marker ? 1u : 0u);
}

std::string OpenAiSseEvents::operator[](std::size_t index) const {
    const ScriptedReply& reply = reply_;
    if (index < reply.progress.size()) {
        const auto& p = reply.progress[index];
        return sse({{"choices", json::array()},
                    {"prompt_progress",
                     {{"processed", p[0]}, {"total", p[1]}, {"cache", p[2]}, {"time_ms", 1}}}});
    }
    index -= reply.progress.size();
    if (index == 0)
        return sse(openai_chunk({{"role", "assistant"}, {"content", ""}}));
    index -= 1;
    if (index < reply.reasoning.size())
        return reasoning_prefix_ + json(reply.reasoning[index]).dump() + piece_suffix_;
    index -= reply.reasoning.size();
    if (index < reply.content.size())
        return content_prefix_ + json(reply.content[index]).dump() + piece_suffix_;
    index -= reply.content.size();
    for (std::size_t i = 0; i < reply.tool_calls.size(); ++i) {
        const ScriptedToolCall& call = reply.tool_calls[i];
        if (index == 0) {
            json first = {{"index", i},
                          {"id", call.id},
                          {"type", "function"},
                          {"function", {{"name", call.name}, {"arguments", ""}}}};
            return sse(openai_chunk({{"tool_calls", json::array({first})}}));
        }
        if (index <= call.argument_pieces.size()) {
            json next = {{"index", i},
                         {"function", {{"arguments", call.argument_pieces[index - 1]}}}};
            return sse(openai_chunk({{"tool_calls", json::array({next})}}));
        }
        index -= 1 + call.argument_pieces.size();
    }
    if (!reply.finish_reason.empty() || reply.timings) {
        if (index == 0) {
            json last =
                openai_chunk(json::object(), reply.finish_reason.empty()
                                                 ? std::nullopt
                                                 : std::optional<std::string>(reply.finish_reason));
            if (reply.timings) {
                last["timings"] = {{"prompt_per_second", reply.timings->first},
                                   {"predicted_per_second", reply.timings->second}};
            }
            return sse(last);
        }
        index -= 1;
    }
    if (reply.usage) {
        if (index == 0) {
            return sse({{"choices", json::array()},
                        {"usage",
                         {{"prompt_tokens", reply.usage->first},
                          {"completion_tokens", reply.usage->second},
                          {"total_tokens", reply.usage->first + reply.usage->second}}}});
        }
        index -= 1;
    }
    return "data: [DONE]\n\n";
}

std::vector<std::string> openai_sse(const ScriptedReply& reply) {
    const OpenAiSseEvents events(reply);
    std::vector<std::string> out;
    out.reserve(events.size());
    for (std::size_t i = 0; i < events.size(); ++i)
        out.push_back(events[i]);
    return out;
}

std::string openai_completion(const ScriptedReply& reply) {
    json message = {{"role", "assistant"}, {"content", joined(reply.content)}};
    if (!reply.reasoning.empty())
        message[reply.reasoning_key] = joined(reply.reasoning);
    if (!reply.tool_calls.empty()) {
        json calls = json::array();
        for (const auto& call : reply.tool_calls) {
            calls.push_back(
                {{"id", call.id},
                 {"type", "function"},
                 {"function", {{"name", call.name}, {"arguments", joined(call.argument_pieces)}}}});
        }
        message["tool_calls"] = std::move(calls);
    }
    json answer = {
        {"id", "chatcmpl-1"},
        {"object", "chat.completion"},
        {"created", 1700000000},
        {"model", "fake"},
        {"choices",
         json::array(
             {{{"index", 0}, {"message", message}, {"finish_reason", reply.finish_reason}}})}};
    if (reply.usage) {
        answer["usage"] = {{"prompt_tokens", reply.usage->first},
                           {"completion_tokens", reply.usage->second}};
    }
    return answer.dump();
}

std::vector<std::string> ollama_ndjson(const ScriptedReply& reply) {
    std::vector<std::string> lines;
    for (const auto& piece : reply.reasoning) {
        lines.push_back(
            ollama_chunk({{"role", "assistant"}, {"content", ""}, {"thinking", piece}}, false)
                .dump() +
            "\n");
    }
    for (const auto& piece : reply.content) {
        lines.push_back(ollama_chunk({{"role", "assistant"}, {"content", piece}}, false).dump() +
                        "\n");
    }
    if (!reply.tool_calls.empty()) {
        json calls = json::array();
        for (const auto& call : reply.tool_calls) {
            calls.push_back(
                {{"function", {{"name", call.name}, {"arguments", arguments_value(call)}}}});
        }
        lines.push_back(
            ollama_chunk({{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}}, false)
                .dump() +
            "\n");
    }
    if (reply.end_marker) {
        json done = ollama_chunk({{"role", "assistant"}, {"content", ""}}, true);
        if (!reply.finish_reason.empty())
            done["done_reason"] = reply.finish_reason;
        if (reply.usage) {
            done["prompt_eval_count"] = reply.usage->first;
            done["eval_count"] = reply.usage->second;
            done["prompt_eval_duration"] = 250'000'000;
            done["eval_duration"] = 500'000'000;
        }
        lines.push_back(done.dump() + "\n");
    }
    return lines;
}

std::string ollama_chat_answer(const ScriptedReply& reply) {
    json message = {{"role", "assistant"}, {"content", joined(reply.content)}};
    if (!reply.reasoning.empty())
        message["thinking"] = joined(reply.reasoning);
    if (!reply.tool_calls.empty()) {
        json calls = json::array();
        for (const auto& call : reply.tool_calls) {
            calls.push_back(
                {{"function", {{"name", call.name}, {"arguments", arguments_value(call)}}}});
        }
        message["tool_calls"] = std::move(calls);
    }
    json answer = ollama_chunk(message, true);
    if (!reply.finish_reason.empty())
        answer["done_reason"] = reply.finish_reason;
    return answer.dump();
}

// ---------------------------------------------------------------------------------------------

FakeModelServer::FakeModelServer(ServerFlavor flavor, std::vector<FakeModel> models,
                                 BindAddress bind)
    : FakeHttpServer(std::move(bind)), flavor_(flavor), models_(std::move(models)) {
    reply_.content = {"Hello"};
    install_routes();
}

FakeModelServer::~FakeModelServer() {
    stop();
}

std::string FakeModelServer::base_url() const {
    return is_ollama() ? url() : url("/v1");
}

std::string FakeModelServer::chat_path() const {
    return is_ollama() ? "/api/chat" : "/v1/chat/completions";
}

void FakeModelServer::set_models(std::vector<FakeModel> models) {
    std::lock_guard lock(model_mutex_);
    models_ = std::move(models);
}

void FakeModelServer::set_reply(ScriptedReply reply) {
    std::lock_guard lock(model_mutex_);
    reply_ = std::move(reply);
    reply_handler_ = nullptr;
}

void FakeModelServer::set_reply_handler(
    std::function<ScriptedReply(const RecordedRequest&)> handler) {
    std::lock_guard lock(model_mutex_);
    reply_handler_ = std::move(handler);
}

std::vector<FakeModel> FakeModelServer::models() const {
    std::lock_guard lock(model_mutex_);
    return models_;
}

ScriptedReply FakeModelServer::reply_for(const RecordedRequest& request) const {
    std::function<ScriptedReply(const RecordedRequest&)> handler;
    {
        std::lock_guard lock(model_mutex_);
        if (!reply_handler_)
            return reply_;
        handler = reply_handler_;
    }
    return handler(request);
}

void FakeModelServer::install_routes() {
    const ServerFlavor flavor = flavor_;
    if (flavor == ServerFlavor::Ollama) {
        on("GET", "/api/version",
           [](const RecordedRequest&) { return Reply::json(R"({"version":"0.9.0"})"); });
        on("GET", "/api/tags", [this](const RecordedRequest&) {
            json list = json::array();
            for (const FakeModel& m : models()) {
                list.push_back({{"name", m.id},
                                {"model", m.id},
                                {"size", 1},
                                {"details",
                                 {{"family", m.family},
                                  {"families", json::array({m.family})},
                                  {"parameter_size", "8B"}}}});
            }
            return Reply::json_value({{"models", list}});
        });
        on("POST", "/api/show", [this](const RecordedRequest& request) {
            json body = request.json();
            std::string id = body.is_object() && body.contains("model") && body["model"].is_string()
                                 ? body["model"].get<std::string>()
                                 : "";
            for (const FakeModel& m : models()) {
                if (m.id != id)
                    continue;
                json answer = {{"capabilities", m.capabilities},
                               {"details", {{"family", m.family}}}};
                json info = {{"general.architecture", m.family}};
                if (m.context_length)
                    info[m.family + ".context_length"] = *m.context_length;
                answer["model_info"] = info;
                if (m.num_ctx)
                    answer["parameters"] = "temperature 0.7\nnum_ctx " + std::to_string(*m.num_ctx);
                return Reply::json_value(answer);
            }
            return Reply::json(R"({"error":"model not found"})", 404);
        });
        on("POST", "/api/chat", [this](const RecordedRequest& request) {
            ScriptedReply reply = reply_for(request);
            if (!wants_stream(request, true))
                return Reply::json(ollama_chat_answer(reply));
            return Reply::pieces(ollama_ndjson(reply), "application/x-ndjson");
        });
        return;
    }

    on("GET", "/v1/models", [this, flavor](const RecordedRequest&) {
        json data = json::array();
        json llama_models = json::array();
        for (const FakeModel& m : models()) {
            json entry = {{"id", m.id}, {"object", "model"}, {"created", 1700000000}};
            switch (flavor) {
                case ServerFlavor::Vllm:
                    entry["owned_by"] = "vllm";
                    if (m.context_length)
                        entry["max_model_len"] = *m.context_length;
                    break;
                case ServerFlavor::LlamaCpp:
                case ServerFlavor::LlamaCppRouter:
                    entry["owned_by"] = "llamacpp";
                    entry["meta"] = {{"vocab_type", 2}};
                    if (m.context_length)
                        entry["meta"]["n_ctx"] = *m.context_length;
                    if (flavor == ServerFlavor::LlamaCppRouter) {
                        entry["status"] = {{"value", m.loaded ? "loaded" : "unloaded"}};
                    }
                    llama_models.push_back(
                        {{"name", m.id}, {"model", m.id}, {"capabilities", m.capabilities}});
                    break;
                default:
                    entry["owned_by"] = "organization_owner";
                    break;
            }
            data.push_back(std::move(entry));
        }
        json answer = {{"object", "list"}, {"data", data}};
        if (flavor == ServerFlavor::LlamaCpp || flavor == ServerFlavor::LlamaCppRouter) {
            answer["models"] = llama_models;
        }
        Reply reply = Reply::json_value(answer);
        if (flavor == ServerFlavor::LlamaCpp || flavor == ServerFlavor::LlamaCppRouter) {
            reply.header("Server", "llama.cpp");
        }
        return reply;
    });

    on("POST", "/v1/chat/completions", [this, flavor](const RecordedRequest& request) {
        ScriptedReply reply = reply_for(request);
        Reply out = wants_stream(request, false) ? Reply::pieces(openai_sse(reply))
                                                 : Reply::json(openai_completion(reply));
        if (flavor == ServerFlavor::LlamaCpp || flavor == ServerFlavor::LlamaCppRouter) {
            out.header("Server", "llama.cpp");
        }
        return out;
    });

    if (flavor == ServerFlavor::LlamaCpp || flavor == ServerFlavor::LlamaCppRouter) {
        on("GET", "/props", [this, flavor](const RecordedRequest& request) {
            std::vector<FakeModel> list = models();
            const FakeModel* model = list.empty() ? nullptr : &list.front();
            if (flavor == ServerFlavor::LlamaCppRouter) {
                model = nullptr;
                for (const FakeModel& m : list) {
                    if (request.query == "model=" + m.id + "&autoload=false")
                        model = &m;
                }
            }
            if (model == nullptr)
                return Reply::json(R"({"error":"model not found"})", 404);
            json props = {
                {"default_generation_settings", {{"n_ctx", model->context_length.value_or(0)}}},
                {"total_slots", 1}};
            if (model->supports_tools)
                props["chat_template_caps"] = {{"supports_tools", *model->supports_tools}};
            if (model->vision)
                props["modalities"] = {{"vision", *model->vision}};
            Reply reply = Reply::json_value(props);
            reply.header("Server", "llama.cpp");
            return reply;
        });
    }

    if (flavor == ServerFlavor::LmStudio) {
        on("GET", "/api/v0/models", [this](const RecordedRequest&) {
            json data = json::array();
            for (const FakeModel& m : models()) {
                json entry = {{"id", m.id},
                              {"object", "model"},
                              {"type", m.type},
                              {"state", "loaded"},
                              {"capabilities", m.capabilities}};
                if (m.context_length) {
                    entry["loaded_context_length"] = *m.context_length;
                    entry["max_context_length"] = *m.context_length * 2;
                }
                data.push_back(std::move(entry));
            }
            return Reply::json_value({{"object", "list"}, {"data", data}});
        });
    }
}

}  // namespace praxle::test_support
