#pragma once
// The provider commands: create_provider, update_provider, delete_provider, list_providers,
// test_provider, list_models, test_model_tools and team_models. Other areas reach a provider's
// server through provider_service.hpp.

#include "dispatch/commands.hpp"

namespace praxle::desktop {

void add_provider_commands(CommandTable& table);

}  // namespace praxle::desktop
