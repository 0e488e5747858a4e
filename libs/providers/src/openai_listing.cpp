// The OpenAI-compatible model listing with the extras of vLLM, llama.cpp and LM Studio.

#include <algorithm>
#include <map>

#include "listing_internal.hpp"
#include "praxle/base/json_value.hpp"
#include "praxle/base/text.hpp"

namespace praxle::providers {

namespace {

// ---- Wire records of the "models" answer ------------------------------------------------------

struct LlamaCppMeta {
    PRAXLE_JSON_RECORD(LlamaCppMeta, field(std::optional<std::uint32_t>, n_ctx, optional));
};

struct RouterStatus {
    PRAXLE_JSON_RECORD(RouterStatus, field(std::string, value, required));
};

struct ModelEntry {
    PRAXLE_JSON_RECORD(ModelEntry, field(std::string, id, required),
                       field(std::optional<std::uint32_t>, max_model_len, optional),
                       field(std::optional<std::uint32_t>, context_length, optional),
                       field(std::optional<std::string>, owned_by, optional),
                       field(std::optional<LlamaCppMeta>, meta, optional),
                       field(std::optional<RouterStatus>, status, optional));
};

struct LlamaCppModel {
    PRAXLE_JSON_RECORD(LlamaCppModel, field(std::string, name, required),
                       field(std::vector<std::string>, capabilities, defaulted));
};

struct ModelList {
    PRAXLE_JSON_RECORD(ModelList, field(std::vector<ModelEntry>, data, required),
                       field(std::vector<LlamaCppModel>, models, defaulted));
};

bool has(const std::vector<std::string>& list, std::string_view a, std::string_view b) {
    for (const std::string& s : list) {
        if (s == a || s == b)
            return true;
    }
    return false;
}

void apply_lm_studio(const nlohmann::json& element, ModelInfo& model) {
    const nlohmann::json& type = member(element, "type");
    if (type == "embeddings")
        model.kind = ModelKind::Embedding;
    if (type == "vlm")
        model.capabilities.vision = Capability::Yes;
    if (type == "llm")
        model.capabilities.vision = Capability::No;
    if (auto loaded = non_negative_u32(member(element, "loaded_context_length"))) {
        model.context_length = loaded;
    } else if (auto most = non_negative_u32(member(element, "max_context_length"))) {
        model.context_length = most;
    }
    const nlohmann::json& caps = member(element, "capabilities");
    if (caps.is_array()) {
        for (const nlohmann::json& c : caps) {
            if (c == "tool_use")
                model.capabilities.tools = Capability::Yes;
        }
    }
}

void apply_props(const nlohmann::json& props, ModelInfo& model) {
    apply_props_capabilities(props, model.capabilities);
    if (auto n_ctx = props_context_length(props))
        model.context_length = n_ctx;
}

}  // namespace

std::optional<std::uint32_t> props_context_length(const nlohmann::json& props) {
    auto n_ctx = non_negative_u32(member(member(props, "default_generation_settings"), "n_ctx"));
    if (n_ctx == 0u)
        return std::nullopt;
    return n_ctx;
}

void apply_props_capabilities(const nlohmann::json& props, ModelCapabilities& capabilities) {
    const nlohmann::json& tools = member(member(props, "chat_template_caps"), "supports_tools");
    if (tools.is_boolean())
        capabilities.tools = tools.get<bool>() ? Capability::Yes : Capability::No;
    const nlohmann::json& vision = member(member(props, "modalities"), "vision");
    if (vision.is_boolean())
        capabilities.vision = vision.get<bool>() ? Capability::Yes : Capability::No;
}

std::optional<nlohmann::json> fetch_root_json(const ProviderClient& client,
                                              const ProviderEndpoint& endpoint,
                                              std::string_view path, const QueryPairs& query,
                                              const CancellationToken& token, Deadline give_up_at) {
    HttpRequest request = root_get(endpoint, path, query, client.limits().server_extras_time_limit);
    auto response = send_provider_request(client, std::move(request), client.limits().head_wait,
                                          token, give_up_at);
    if (!response)
        return std::nullopt;
    auto value = read_json_body(*response, give_up_at);
    if (!value)
        return std::nullopt;
    return std::move(*value);
}

namespace {

ModelInfo model_of_entry(const ModelEntry& entry) {
    ModelInfo model;
    model.id = entry.id;
    if (ascii_lower(entry.id).find("embed") != std::string::npos)
        model.kind = ModelKind::Embedding;
    bool owner_llamacpp = entry.owned_by && ascii_lower(*entry.owned_by) == "llamacpp";
    if (entry.max_model_len) {
        model.context_length = entry.max_model_len;
    } else if (entry.context_length && !owner_llamacpp) {
        model.context_length = entry.context_length;
    } else if (entry.meta && entry.meta->n_ctx) {
        model.context_length = entry.meta->n_ctx;
    }
    return model;
}

// The server the first entry's owner names.
std::string server_of(const ModelList& list) {
    std::string owner =
        list.data.empty() ? "" : ascii_lower(list.data.front().owned_by.value_or(""));
    return owner == "vllm" ? "vLLM" : owner == "llamacpp" ? "llama.cpp" : "OpenAI-compatible";
}

// The listed models by id; a lookup goes to the first entry with that id.
class ListedModels {
  public:
    explicit ListedModels(std::vector<ModelInfo>& models) : models_(models) {
        for (std::size_t i = 0; i < models.size(); ++i)
            index_.emplace(models[i].id, i);
    }
    ModelInfo* find(std::string_view id) {
        auto it = index_.find(id);
        return it == index_.end() ? nullptr : &models_[it->second];
    }

  private:
    std::vector<ModelInfo>& models_;
    std::map<std::string, std::size_t, std::less<>> index_;
};

// llama.cpp's own list beside the standard one: what each model can do.
void apply_llama_cpp_capabilities(const ModelList& list, ListedModels& listed) {
    for (const LlamaCppModel& extra : list.models) {
        ModelInfo* model = listed.find(extra.name);
        if (model == nullptr)
            continue;
        if (has(extra.capabilities, "vision", "multimodal"))
            model->capabilities.vision = Capability::Yes;
        if (has(extra.capabilities, "reasoning", "thinking"))
            model->capabilities.reasoning = Capability::Yes;
    }
}

// An unnamed server that answers LM Studio's own listing is LM Studio, with its models' details.
void add_lm_studio_details(const ProviderClient& client, const ProviderEndpoint& endpoint,
                           const CancellationToken& token, Deadline give_up_at,
                           ModelListing& listing, ListedModels& listed) {
    auto answer = fetch_root_json(client, endpoint, "api/v0/models", {}, token, give_up_at);
    if (!answer || !answer->is_object() || !member(*answer, "data").is_array())
        return;
    listing.server = "LM Studio";
    for (const nlohmann::json& element : member(*answer, "data")) {
        const nlohmann::json& id = member(element, "id");
        if (!id.is_string())
            continue;
        if (ModelInfo* model = listed.find(id.get<std::string>()))
            apply_lm_studio(element, *model);
    }
}

// A llama.cpp router's loaded models, each asked for its props at once.
void add_router_props(const ProviderClient& client, const ProviderEndpoint& endpoint,
                      const CancellationToken& token, Deadline give_up_at, const ModelList& list,
                      ModelListing& listing) {
    std::vector<HttpRequest> probes;
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < list.data.size(); ++i) {
        if (!list.data[i].status || list.data[i].status->value != "loaded")
            continue;
        probes.push_back(root_get(endpoint, "props",
                                  {{"model", list.data[i].id}, {"autoload", "false"}},
                                  client.limits().server_extras_time_limit));
        positions.push_back(i);
    }
    std::vector<std::optional<nlohmann::json>> answers(probes.size());
    fetch_json_batch(client, std::move(probes), answers.size(), token, give_up_at,
                     [&](std::size_t i, nlohmann::json value) { answers[i] = std::move(value); });
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (answers[i])
            apply_props(*answers[i], listing.models[positions[i]]);
    }
}

}  // namespace

Expected<ModelListing, ProviderError> list_openai_models(const ProviderClient& client,
                                                         const ProviderEndpoint& endpoint,
                                                         const CancellationToken& token,
                                                         Deadline give_up_at) {
    HttpRequest request = api_request(endpoint, "GET", "models");
    request.time_limit = client.limits().model_list_time_limit;
    ModelList list = TRY(fetch_record<ModelList>(client, std::move(request), token, give_up_at));

    ModelListing listing;
    for (const ModelEntry& entry : list.data)
        listing.models.push_back(model_of_entry(entry));
    listing.server = server_of(list);
    ListedModels listed(listing.models);
    apply_llama_cpp_capabilities(list, listed);
    if (listing.server == "llama.cpp")
        client.note_llama_cpp(server_key(endpoint.base_url.text()));

    const bool router = std::any_of(list.data.begin(), list.data.end(),
                                    [](const ModelEntry& e) { return e.status.has_value(); });
    if (listing.server == "OpenAI-compatible") {
        add_lm_studio_details(client, endpoint, token, give_up_at, listing, listed);
    } else if (listing.server == "llama.cpp" && router) {
        add_router_props(client, endpoint, token, give_up_at, list, listing);
    } else if (listing.server == "llama.cpp" && listing.models.size() == 1) {
        if (auto props = fetch_root_json(client, endpoint, "props", {}, token, give_up_at)) {
            apply_props(*props, listing.models.front());
        }
    }
    if (deadline_passed(give_up_at))
        return unexpected(ProviderError::timeout());
    return listing;
}

}  // namespace praxle::providers
