#pragma once
// The compatibility-check commands (add_compat_commands, dispatch/command_table.hpp) and the
// question they ask while they time a server.

#include <string>

namespace praxle::desktop {

struct AppState;

// Whether other work of this program uses the provider now: a registered reply or task on it,
// or a running compaction of a chat on it.
bool provider_in_use(AppState& state, const std::string& provider_id);

}  // namespace praxle::desktop
