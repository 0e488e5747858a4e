// The Ollama model listing ("api/tags") and the per-model details of "api/show".

#include <algorithm>

#include "listing_internal.hpp"
#include "praxle/base/json_value.hpp"
#include "praxle/base/numbers.hpp"
#include "praxle/base/text.hpp"

namespace praxle::providers {

namespace {

struct TagDetails {
    PRAXLE_JSON_RECORD(TagDetails, field(std::optional<std::string>, family, optional),
                       field(std::optional<std::vector<std::string>>, families, optional));
};

struct TagEntry {
    PRAXLE_JSON_RECORD(TagEntry, field(std::string, name, required),
                       field(TagDetails, details, defaulted));
};

struct TagList {
    PRAXLE_JSON_RECORD(TagList, field(std::vector<TagEntry>, models, required));
};

bool contains_bert(const std::optional<std::string>& text) {
    return text && text->find("bert") != std::string::npos;
}

// A decimal integer above 0 with an optional leading "+", saturated; none for anything else.
std::optional<std::uint64_t> positive_decimal(std::string_view text) {
    const std::optional<std::uint64_t> value =
        read_decimal<std::uint64_t>(text, {.saturate = true});
    if (value == 0u)
        return std::nullopt;
    return value;
}

// Splits a trimmed line at its first white-space character.
std::pair<std::string_view, std::string_view> split_name(std::string_view line) {
    std::size_t pos = 0;
    while (pos < line.size()) {
        std::size_t start = pos;
        if (is_white_space(decode_char(line, pos))) {
            return {line.substr(0, start), trim_white_space(line.substr(pos))};
        }
    }
    return {line, {}};
}

void apply_show(const nlohmann::json& show, ModelInfo& model) {
    const nlohmann::json& caps = member(show, "capabilities");
    if (caps.is_array()) {
        auto holds = [&](std::string_view word) {
            return std::any_of(caps.begin(), caps.end(),
                               [&](const nlohmann::json& c) { return c.is_string() && c == word; });
        };
        if (caps.empty()) {
            model.capabilities = {Capability::No, Capability::No, Capability::No};
        } else {
            model.capabilities.tools = holds("tools") ? Capability::Yes : Capability::No;
            model.capabilities.vision = holds("vision") ? Capability::Yes : Capability::No;
            model.capabilities.reasoning = holds("thinking") ? Capability::Yes : Capability::No;
        }
        if (holds("embedding") && !holds("completion"))
            model.kind = ModelKind::Embedding;
    }
    if (auto length = ollama_context_length(show))
        model.context_length = length;
}

Expected<ModelListing, ProviderError> list_ollama_models(const ProviderClient& client,
                                                         const ProviderEndpoint& endpoint,
                                                         const CancellationToken& token,
                                                         Deadline give_up_at) {
    HttpRequest request = api_request(endpoint, "GET", "api/tags");
    request.time_limit = client.limits().model_list_time_limit;
    TagList list = TRY(fetch_record<TagList>(client, std::move(request), token, give_up_at));
    ModelListing listing;
    listing.server = "Ollama";
    for (TagEntry& entry : list.models) {
        ModelInfo model;
        bool embedding = contains_bert(entry.details.family) ||
                         ascii_lower(entry.name).find("embed") != std::string::npos;
        if (entry.details.families) {
            for (const std::string& f : *entry.details.families) {
                if (f.find("bert") != std::string::npos)
                    embedding = true;
            }
        }
        model.id = std::move(entry.name);
        model.kind = embedding ? ModelKind::Embedding : ModelKind::Chat;
        listing.models.push_back(std::move(model));
    }
    return listing;
}

HttpRequest show_request(const ProviderClient& client, const ProviderEndpoint& endpoint,
                         std::string_view model) {
    HttpRequest request = api_request(endpoint, "POST", "api/show");
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = json::dump_compact(nlohmann::json{{"model", model}});
    request.time_limit = client.limits().ollama_show_time_limit;
    return request;
}

}  // namespace

Expected<nlohmann::json, ProviderError> show_ollama_model(const ProviderClient& client,
                                                          const ProviderEndpoint& endpoint,
                                                          std::string_view model,
                                                          const CancellationToken& token,
                                                          Deadline give_up_at) {
    ProviderResponse response =
        TRY(send_provider_request(client, show_request(client, endpoint, model),
                                  client.limits().head_wait, token, give_up_at));
    return read_json_body(response, give_up_at);
}

std::optional<std::uint32_t> ollama_context_length(const nlohmann::json& show) {
    std::optional<std::uint64_t> trained;
    const nlohmann::json& info = member(show, "model_info");
    if (info.is_object()) {
        // nlohmann keeps object members in byte order of their names; only the first member
        // with the ending counts.
        for (auto it = info.begin(); it != info.end(); ++it) {
            if (!std::string_view(it.key()).ends_with(".context_length"))
                continue;
            trained = non_negative_u32(*it);
            break;
        }
    }
    std::optional<std::uint64_t> configured;
    const nlohmann::json& parameters = member(show, "parameters");
    if (parameters.is_string()) {
        std::string_view text = parameters.get_ref<const std::string&>();
        while (!configured && !text.empty()) {
            std::size_t nl = text.find('\n');
            std::string_view line = text.substr(0, nl);
            text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
            if (line.ends_with('\r'))
                line.remove_suffix(1);
            auto [name, value] = split_name(trim_white_space(line));
            if (name == "num_ctx")
                configured = positive_decimal(value);
        }
    }
    std::optional<std::uint64_t> length = configured;
    if (configured && trained)
        length = std::min(*configured, *trained);
    if (!configured)
        length = trained;
    if (!length)
        return std::nullopt;
    return clamp_to_u32(*length);
}

void fetch_ollama_model_details(const ProviderClient& client, const ProviderEndpoint& endpoint,
                                std::vector<ModelInfo>& models, const CancellationToken& token,
                                Deadline give_up_at) {
    if (endpoint.kind != ProviderKind::Ollama)
        return;
    const ProviderLimits& limits = client.limits();
    Deadline deadline = std::min(deadline_after(limits.ollama_details_deadline), give_up_at);
    std::size_t count = std::min(models.size(), limits.ollama_detailed_models);
    std::vector<std::string> ids;
    std::vector<HttpRequest> requests;
    for (std::size_t i = 0; i < count; ++i) {
        ids.push_back(models[i].id);
        requests.push_back(show_request(client, endpoint, models[i].id));
    }
    // Abandoned requests stop with this child token; their answers never reach the list.
    CancellationToken child = token.child();
    fetch_json_batch(client, std::move(requests), limits.ollama_show_in_flight, child, deadline,
                     [&](std::size_t i, nlohmann::json show) {
                         auto it = std::find_if(models.begin(), models.end(),
                                                [&](const ModelInfo& m) { return m.id == ids[i]; });
                         if (it != models.end())
                             apply_show(show, *it);
                     });
    child.cancel();
}

Expected<ModelListing, ProviderError> fetch_model_list(const ProviderClient& client,
                                                       const ProviderEndpoint& endpoint,
                                                       const CancellationToken& token,
                                                       Deadline give_up_at) {
    if (endpoint.kind == ProviderKind::Ollama) {
        return list_ollama_models(client, endpoint, token, give_up_at);
    }
    return list_openai_models(client, endpoint, token, give_up_at);
}

Expected<std::vector<ModelInfo>, ProviderError> list_models_with_details(
    const ProviderClient& client, const ProviderEndpoint& endpoint, const CancellationToken& token,
    Deadline give_up_at) {
    ModelListing listing = TRY(fetch_model_list(client, endpoint, token, give_up_at));
    fetch_ollama_model_details(client, endpoint, listing.models, token, give_up_at);
    if (deadline_passed(give_up_at))
        return unexpected(ProviderError::timeout());
    return std::move(listing.models);
}

Expected<std::optional<std::uint32_t>, ProviderError> fetch_model_info(
    const ProviderClient& client, const ProviderEndpoint& endpoint, std::string_view model,
    const CancellationToken& token, Deadline give_up_at) {
    if (endpoint.kind == ProviderKind::Ollama) {
        nlohmann::json show = TRY(show_ollama_model(client, endpoint, model, token, give_up_at));
        return ollama_context_length(show);
    }
    ModelListing listing = TRY(list_openai_models(client, endpoint, token, give_up_at));
    for (const ModelInfo& m : listing.models) {
        if (m.id == model)
            return m.context_length;
    }
    return std::optional<std::uint32_t>();
}

}  // namespace praxle::providers
