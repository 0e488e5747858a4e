#pragma once
// What ties the client to stored providers: whether a provider still names the server an
// endpoint was built for, and the learned think starts kept in the database.

#include <mutex>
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

// After a request: a think start learned for this server and model and not yet saved is
// written for the provider, when the provider is still on the same server (checked and written
// under one hold of `db_mutex`). A failed write is one line on standard error.
void save_learned_think_start(const ProviderClient& client, std::mutex& db_mutex,
                              storage::Connection& conn, std::string_view provider_id,
                              const ProviderEndpoint& endpoint, std::string_view model_id);

// At start-up: the stored think starts of every provider into the client's cache. Nothing of
// this fails or is reported; unreadable providers and rows are passed over.
void preload_stored_think_starts(storage::Connection& conn, const ProviderClient& client);

}  // namespace praxle::providers
