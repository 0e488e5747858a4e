#pragma once
// What ties the client to stored providers: whether a provider still names the server an
// endpoint was built for, and the learned think starts kept in the database.

#include <optional>
#include <string_view>

#include "praxle/providers/client.hpp"
#include "praxle/providers/endpoint.hpp"
#include "praxle/providers/think.hpp"
#include "praxle/storage/provider.hpp"
#include "praxle/storage/sqlite.hpp"

namespace praxle::providers {

// The stored provider still exists, still has the endpoint's kind and still names the same
// server (scheme, host and port; not the path). Run under the caller's hold of the database
// lock, so that it can check and store under one hold.
storage::Result<bool> provider_on_same_server(storage::Connection& conn,
                                              std::string_view provider_id,
                                              const ProviderEndpoint& endpoint);

// After a request, in two steps: the think start learned for this server and model and not yet
// saved (marked saved now, whatever the caller then does), and its write for the provider,
// made only when the provider is still on the same server. The write runs under the caller's
// hold of the database lock, so the check and the write are one; a failed write is one line on
// standard error.
std::optional<ThinkStart> take_learned_think_start(const ProviderClient& client,
                                                   const ProviderEndpoint& endpoint,
                                                   std::string_view model_id);
void store_learned_think_start(storage::Connection& conn, std::string_view provider_id,
                               const ProviderEndpoint& endpoint, std::string_view model_id,
                               ThinkStart start);

// At start-up: the stored think starts of every provider into the client's cache. Nothing of
// this fails or is reported; unreadable providers and rows are passed over.
void preload_stored_think_starts(storage::Connection& conn, const ProviderClient& client);

}  // namespace praxle::providers
