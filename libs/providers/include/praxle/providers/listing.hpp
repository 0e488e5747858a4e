#pragma once
// Which models a server offers and what they are like: the OpenAI-compatible listing with the
// vLLM, llama.cpp and LM Studio extras, the Ollama listing with its per-model details, and the
// context length of one model.
//
// Every call takes the caller's token and a deadline at which the caller gives up (both unused
// by default). Past the deadline the call ends with Timeout; requests still running are dropped
// and nothing they would have brought reaches the caller's list.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "praxle/base/cancellation.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/base/time.hpp"
#include "praxle/providers/client.hpp"
#include "praxle/providers/error.hpp"
#include "praxle/providers/model_info.hpp"

namespace praxle::providers {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// GET "models" (15 s for the whole exchange), then at most one extra by the server label.
Expected<ModelListing, ProviderError> list_openai_models(
    const ProviderClient& client, const ProviderEndpoint& endpoint,
    const CancellationToken& token = CancellationToken(), Deadline give_up_at = kNoDeadline);

// A GET at the server's root (3 s), the query pairs form-encoded in order; none on any failure.
std::optional<nlohmann::json> fetch_root_json(const ProviderClient& client,
                                              const ProviderEndpoint& endpoint,
                                              std::string_view path, const QueryPairs& query,
                                              const CancellationToken& token = CancellationToken(),
                                              Deadline give_up_at = kNoDeadline);

// default_generation_settings.n_ctx of a llama.cpp props answer when it is not 0.
std::optional<std::uint32_t> props_context_length(const nlohmann::json& props);
// chat_template_caps.supports_tools and modalities.vision of a props answer.
void apply_props_capabilities(const nlohmann::json& props, ModelCapabilities& capabilities);

// The listing of the endpoint's kind: list_openai_models, or Ollama's "api/tags".
Expected<ModelListing, ProviderError> fetch_model_list(
    const ProviderClient& client, const ProviderEndpoint& endpoint,
    const CancellationToken& token = CancellationToken(), Deadline give_up_at = kNoDeadline);

// Ollama only: capabilities and context lengths of the first 40 models from "api/show", at most
// 4 at once, all within one 10 s deadline (or the caller's, when that comes first). Never
// fails; models without an answer keep theirs.
void fetch_ollama_model_details(const ProviderClient& client, const ProviderEndpoint& endpoint,
                                std::vector<ModelInfo>& models,
                                const CancellationToken& token = CancellationToken(),
                                Deadline give_up_at = kNoDeadline);

// fetch_model_list and then fetch_ollama_model_details; the label is dropped.
Expected<std::vector<ModelInfo>, ProviderError> list_models_with_details(
    const ProviderClient& client, const ProviderEndpoint& endpoint,
    const CancellationToken& token = CancellationToken(), Deadline give_up_at = kNoDeadline);

// POST "api/show" for one model (4 s for the whole exchange).
Expected<nlohmann::json, ProviderError> show_ollama_model(
    const ProviderClient& client, const ProviderEndpoint& endpoint, std::string_view model,
    const CancellationToken& token = CancellationToken(), Deadline give_up_at = kNoDeadline);

// The smaller of the configured "num_ctx" and the trained ".context_length", or either alone.
std::optional<std::uint32_t> ollama_context_length(const nlohmann::json& show);

// The context length of one model: none when the server does not list it or reports none.
Expected<std::optional<std::uint32_t>, ProviderError> fetch_model_info(
    const ProviderClient& client, const ProviderEndpoint& endpoint, std::string_view model,
    const CancellationToken& token = CancellationToken(), Deadline give_up_at = kNoDeadline);

}  // namespace praxle::providers
