#pragma once
// The provider commands (create, update, delete, list, test, list models, tool test, the team's
// model list) and the services other parts use to reach a stored provider's server.
//
// API keys live only in the credential store (account "provider:" + id); the database keeps the
// account name, and a key travels only in the Authorization header of requests.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/commands.hpp"
#include "praxle/base/command_error.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/providers/endpoint.hpp"
#include "praxle/providers/model_info.hpp"

namespace praxle::desktop {

struct AppState;

// create_provider, update_provider, delete_provider, list_providers, test_provider,
// list_models, test_model_tools and team_models.
void add_provider_commands(CommandTable& table);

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
