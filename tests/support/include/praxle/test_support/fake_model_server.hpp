#pragma once
// A fake model server on loopback that speaks the real wire formats: the OpenAI-compatible API
// (with the vLLM, llama.cpp single-model and router, and LM Studio extras) or the Ollama API.
//
//   FakeModelServer server(ServerFlavor::Ollama, {{.id = "qwen3:8b"}});
//   server.set_reply(ScriptedReply{.content = {"Hel", "lo"}});
//   ... build an endpoint from server.base_url() ...
//
// Routes of each flavour (anything can be replaced with on()/script() of FakeHttpServer):
// - OpenAI-compatible flavours, under /v1: GET /v1/models, POST /v1/chat/completions (server-sent
//   events when the body asks for "stream": true, one chat.completion object otherwise).
//   vLLM lists `max_model_len` and owner "vllm". llama.cpp sends `Server: llama.cpp`, lists owner
//   "llamacpp" with `meta.n_ctx` and a `models` member with capabilities, and answers GET /props
//   (default_generation_settings.n_ctx, chat_template_caps.supports_tools, modalities.vision); a
//   router lists a `status` per model and answers /props?model=…&autoload=false per model.
//   LM Studio answers GET /api/v0/models. The plain flavour answers /api/v0/models with 404.
// - Ollama, at the root: GET /api/tags, POST /api/show, POST /api/chat (newline-delimited JSON
//   when "stream" is not false, one answer otherwise), GET /api/version.
//
// Chat answers come from the scripted reply (or a handler that picks one per request); the
// wire builders below also serve tests that script routes themselves.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "praxle/test_support/fake_http_server.hpp"

namespace praxle::test_support {

struct ScriptedToolCall {
    std::string id;
    std::string name;
    // Sent one piece per chunk by OpenAI-compatible flavours; joined (and sent as a JSON value)
    // by Ollama.
    std::vector<std::string> argument_pieces;
};

// One reply of a model.
struct ScriptedReply {
    std::vector<std::string> reasoning;  // pieces in a reasoning field of their own
    std::vector<std::string> content;    // pieces of the answer text
    std::vector<ScriptedToolCall> tool_calls;
    std::string finish_reason = "stop";  // empty: no finish reason is sent
    std::optional<std::pair<std::uint32_t, std::uint32_t>> usage;  // prompt, completion tokens
    std::optional<std::pair<double, double>> timings;              // prompt/s, predicted/s
    std::vector<std::array<std::uint32_t, 3>> progress;            // processed, total, cache
    std::string reasoning_key = "reasoning_content";               // OpenAI: or "reasoning"
    bool end_marker = true;  // "data: [DONE]" (OpenAI) or the done chunk (Ollama)
};

// Server-sent events, one "data: …\n\n" text per event.
std::vector<std::string> openai_sse(const ScriptedReply& reply);

// The same events one at a time, each built when it is asked for: a long reply can go out as it
// is built, in time that grows with its size.
class OpenAiSseEvents {
  public:
    explicit OpenAiSseEvents(ScriptedReply reply);
    std::size_t size() const { return size_; }
    std::string operator[](std::size_t index) const;

  private:
    ScriptedReply reply_;
    std::size_t size_ = 0;
    // A content or reasoning chunk is its prefix, the piece as a JSON string, and the suffix.
    std::string content_prefix_, reasoning_prefix_, piece_suffix_;
};
// A non-streamed chat.completion answer.
std::string openai_completion(const ScriptedReply& reply);
// Newline-delimited JSON, one line (with its "\n") per chunk.
std::vector<std::string> ollama_ndjson(const ScriptedReply& reply);
// A non-streamed Ollama chat answer.
std::string ollama_chat_answer(const ScriptedReply& reply);

enum class ServerFlavor { OpenAi, Vllm, LlamaCpp, LlamaCppRouter, LmStudio, Ollama };

struct FakeModel {
    std::string id;
    // The flavour's own report: vLLM max_model_len, llama.cpp meta.n_ctx and props n_ctx,
    // LM Studio loaded_context_length, Ollama model_info "<family>.context_length".
    std::optional<std::uint32_t> context_length;
    // llama.cpp `models` capabilities, LM Studio capabilities, Ollama api/show capabilities.
    std::vector<std::string> capabilities;
    std::string family = "llama";          // Ollama details
    std::string type = "llm";              // LM Studio: llm, vlm or embeddings
    bool loaded = true;                    // llama.cpp router status
    std::optional<bool> supports_tools;    // llama.cpp props
    std::optional<bool> vision;            // llama.cpp props
    std::optional<std::uint32_t> num_ctx;  // Ollama parameters "num_ctx"
};

class FakeModelServer : public FakeHttpServer {
  public:
    explicit FakeModelServer(ServerFlavor flavor, std::vector<FakeModel> models = {},
                             BindAddress bind = {});
    // Stops the server before the models and replies its handlers read go.
    ~FakeModelServer() override;

    ServerFlavor flavor() const { return flavor_; }
    bool is_ollama() const { return flavor_ == ServerFlavor::Ollama; }
    // The base URL a provider would be configured with: ".../v1" or the root.
    std::string base_url() const;
    std::string chat_path() const;

    void set_models(std::vector<FakeModel> models);
    void set_reply(ScriptedReply reply);
    void set_reply_handler(std::function<ScriptedReply(const RecordedRequest&)> handler);

  private:
    void install_routes();
    std::vector<FakeModel> models() const;
    ScriptedReply reply_for(const RecordedRequest& request) const;

    ServerFlavor flavor_;
    mutable std::mutex model_mutex_;
    std::vector<FakeModel> models_;
    ScriptedReply reply_;
    std::function<ScriptedReply(const RecordedRequest&)> reply_handler_;
};

}  // namespace praxle::test_support
