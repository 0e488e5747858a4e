#include "providers/provider_service.hpp"

#include <chrono>
#include <span>

#include "core/state.hpp"
#include "praxle/base/time.hpp"
#include "praxle/providers/listing.hpp"
#include "praxle/providers/stored.hpp"
#include "praxle/providers/think.hpp"
#include "praxle/storage/provider.hpp"
#include "providers/provider_calls.hpp"

namespace praxle::desktop {

using providers::ModelInfo;
using providers::ProviderEndpoint;
using namespace provider_calls;

namespace {

// How long one server's listing stays in the team's cache, an answer or a failure alike.
constexpr std::chrono::seconds kServerModelsFreshFor{60};

}  // namespace

Expected<ProviderEndpoint, CommandError> resolve_provider(AppState& state, std::string_view id) {
    storage::Provider provider;
    std::optional<std::string> account;
    {
        DatabaseLock lock = state.db.lock();
        storage::Connection& conn = lock.connection();
        auto stored = TRY(from_storage(storage::load_provider(conn, id)));
        if (!stored)
            return unexpected(provider_not_found());
        provider = std::move(*stored);
        account = TRY(from_storage(storage::load_credential_ref(conn, id)));
    }
    std::optional<std::string> key;
    if (account) {
        key = TRY(credential_call([&] { return credentials_of(state).read_credential(*account); }));
    }
    auto endpoint =
        providers::build_provider_endpoint(provider.kind, provider.base_url, std::move(key));
    if (!endpoint)
        return unexpected(providers::convert_provider_error(endpoint.error()));
    return std::move(*endpoint);
}

void forget_provider_windows(AppState& state, std::string_view provider_id) {
    state.model_windows.remove_if(
        [&](const auto& key, const ModelWindow&) { return key.first == provider_id; });
}

void save_learned_think_start(AppState& state, std::string_view provider_id,
                              const ProviderEndpoint& endpoint, std::string_view model_id) {
    std::optional<providers::ThinkStart> start =
        providers::take_learned_think_start(state.provider_client, endpoint, model_id);
    if (!start)
        return;
    DatabaseLock lock = state.db.lock();
    providers::store_learned_think_start(lock.connection(), provider_id, endpoint, model_id,
                                         *start);
}

Expected<std::vector<ModelInfo>, std::string> list_server_models(AppState& state,
                                                                 std::string_view provider_id) {
    auto endpoint = resolve_provider(state, provider_id);
    if (!endpoint)
        return unexpected(std::move(endpoint.error().message));
    const Deadline give_up_at =
        deadline_after(state.provider_client.limits().server_models_deadline);
    auto models = providers::list_models_with_details(state.provider_client, *endpoint,
                                                      CancellationToken(), give_up_at);
    if (!models) {
        if (providers::deadline_passed(give_up_at)) {
            return unexpected(std::string("its server did not answer in time"));
        }
        return unexpected("its server is unavailable (" +
                          providers::format_provider_error(models.error()) + ")");
    }
    (void)attach_stored_facts(state, provider_id, *models);
    return std::move(*models);
}

std::optional<std::vector<ModelInfo>> cached_server_models(AppState& state,
                                                           std::string_view provider_id) {
    if (std::optional<ServerModels> cached = state.server_models.get(std::string(provider_id))) {
        const Instant now = state.clock.now();
        // A stamp ahead of the clock counts as fresh.
        if (cached->stored_at > now || now - cached->stored_at < kServerModelsFreshFor)
            return std::move(cached->models);
    }
    std::optional<std::vector<ModelInfo>> models;
    if (auto listed = list_server_models(state, provider_id))
        models = std::move(*listed);
    (void)state.server_models.put(std::string(provider_id),
                                  ServerModels{state.clock.now(), models});
    return models;
}

void forget_server_models(AppState& state, std::string_view provider_id) {
    state.server_models.remove(std::string(provider_id));
}

Expected<void, CommandError> attach_stored_facts(AppState& state, std::string_view id,
                                                 std::vector<ModelInfo>& models) {
    DatabaseLock lock = state.db.lock();
    return from_storage(storage::attach_model_facts(
        lock.connection(), id, std::span<ModelInfo>(models),
        [](ModelInfo& model) { model.capabilities.reasoning = providers::Capability::Yes; }));
}

}  // namespace praxle::desktop
