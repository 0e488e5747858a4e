#include "praxle/providers/stored.hpp"

#include <cstdio>

#include "praxle/providers/think.hpp"

namespace praxle::providers {

storage::Result<bool> provider_on_same_server(storage::Connection& conn,
                                              std::string_view provider_id,
                                              const ProviderEndpoint& endpoint) {
    std::optional<storage::Provider> provider = TRY(storage::load_provider(conn, provider_id));
    if (!provider)
        return false;
    return provider->kind == endpoint.kind && same_server(provider->base_url, endpoint.base_url);
}

std::optional<ThinkStart> take_learned_think_start(const ProviderClient& client,
                                                   const ProviderEndpoint& endpoint,
                                                   std::string_view model_id) {
    return client.think_starts().take_changed(think_key(endpoint.base_url.text(), model_id));
}

void store_learned_think_start(storage::Connection& conn, std::string_view provider_id,
                               const ProviderEndpoint& endpoint, std::string_view model_id,
                               ThinkStart start) {
    auto same = provider_on_same_server(conn, provider_id, endpoint);
    if (!same || !*same)
        return;
    if (auto written = storage::save_think_start(conn, provider_id, model_id, start); !written) {
        std::string line = "could not save where " + std::string(model_id) +
                           "'s reasoning starts: " + written.error().display() + "\n";
        std::fputs(line.c_str(), stderr);
    }
}

void preload_stored_think_starts(storage::Connection& conn, const ProviderClient& client) {
    auto providers = storage::load_providers(conn);
    if (!providers)
        return;
    for (const storage::Provider& provider : *providers) {
        auto endpoint = build_provider_endpoint(provider.kind, provider.base_url, std::nullopt);
        if (!endpoint)
            continue;
        auto rows = storage::load_think_starts(conn, provider.id);
        if (!rows)
            continue;
        const std::string base_url = endpoint->base_url.text();
        for (const auto& [model, word] : *rows) {
            if (auto start = from_word<ThinkStart>(word)) {
                preload_think_start(client.think_starts(), base_url, model, *start);
            }
        }
    }
}

}  // namespace praxle::providers
