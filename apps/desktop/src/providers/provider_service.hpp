#pragma once
// What other areas use to reach a stored provider's server: its endpoint with its key, the
// models a server lists now or lately, and the facts learned about them.
//
// API keys live only in the credential store (account "provider:" + id); the database keeps the
// account name, and a key travels only in the Authorization header of requests.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/command_error.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/providers/endpoint.hpp"
#include "praxle/providers/model_info.hpp"

namespace praxle::desktop {

struct AppState;

// The endpoint of a stored provider with its API key (none when the provider has no key).
Expected<providers::ProviderEndpoint, CommandError> resolve_provider(AppState& state,
                                                                     std::string_view provider_id);

// Drops every context-window cache entry of the provider, whatever the model.
void forget_provider_windows(AppState& state, std::string_view provider_id);

// After a request to a provider's server: saves a newly learned think start of the model while
// the provider is still on that server.
void save_learned_think_start(AppState& state, std::string_view provider_id,
                              const providers::ProviderEndpoint& endpoint,
                              std::string_view model_id);

// Attaches the stored facts of the listed models: tool checks, and reasoning seen.
Expected<void, CommandError> attach_stored_facts(AppState& state, std::string_view provider_id,
                                                 std::vector<providers::ModelInfo>& models);

// One server's models now, with the stored facts attached, within 20 seconds. The failure is
// a text: the provider's own ("provider not found"), "its server did not answer in time" or
// "its server is unavailable ({error})".
Expected<std::vector<providers::ModelInfo>, std::string> list_server_models(
    AppState& state, std::string_view provider_id);
// The same through a process-wide cache that keeps each server's answer, or its failure, for
// 60 seconds; none when the listing failed.
std::optional<std::vector<providers::ModelInfo>> cached_server_models(AppState& state,
                                                                      std::string_view provider_id);
// Makes the next cached_server_models list that provider's server again.
void forget_server_models(AppState& state, std::string_view provider_id);

}  // namespace praxle::desktop
