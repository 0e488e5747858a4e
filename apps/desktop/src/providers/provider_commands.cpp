#include "providers/provider_commands.hpp"

#include <chrono>
#include <exception>
#include <map>
#include <mutex>

#include "core/app.hpp"
#include "core/events.hpp"
#include "core/state.hpp"
#include "core/storage_log.hpp"
#include "dispatch/command_args.hpp"
#include "dispatch/command_table.hpp"
#include "praxle/base/ids.hpp"
#include "praxle/base/json_read.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/base/numbers.hpp"
#include "praxle/base/text.hpp"
#include "praxle/base/thrown.hpp"
#include "praxle/base/time.hpp"
#include "praxle/providers/listing.hpp"
#include "praxle/providers/probes.hpp"
#include "praxle/providers/stored.hpp"
#include "praxle/providers/think.hpp"
#include "praxle/storage/credentials.hpp"
#include "praxle/storage/provider.hpp"
#include "providers/provider_calls.hpp"
#include "providers/provider_service.hpp"

namespace praxle::desktop {

using providers::ModelInfo;
using providers::ProviderEndpoint;
using providers::ProviderError;
using namespace provider_calls;

namespace {

constexpr std::string_view kNoName = "give the provider a name";
constexpr std::string_view kNotLocal =
    "this address is not on this computer, your network or your tailnet";
constexpr std::string_view kMovedDuringCheck =
    "the provider moved to another server during the check, so its results were dropped";

// ---- The form the user filled in --------------------------------------------------------------

struct ProviderInput {
    std::string name;
    ProviderKind kind = ProviderKind::OpenAiCompatible;
    std::string base_url;
    std::optional<std::string> api_key;  // null: no key given / keep the stored one
    bool allow_public = false;
};
constexpr json::Field kInputFields[] = {{"name", json::kRequired},
                                        {"kind", json::kRequired},
                                        {"base_url", json::kRequired},
                                        {"api_key", json::kOptional},
                                        {"allow_public", json::kRequired}};
constexpr json::Record kInputRecord{"struct ProviderInput", kInputFields};
void read_json(json::Reader& r, ProviderInput& v) {
    r.read_fields(kInputRecord, v.name, v.kind, v.base_url, v.api_key, v.allow_public);
}

struct CheckedInput {
    std::string name;  // trimmed
    providers::EndpointUrl url;
    EndpointScope scope = EndpointScope::Public;
};

// ---- Errors -----------------------------------------------------------------------------------

CommandFailure failure(const CommandError& error) {
    return command_failure(error);
}

// ---- JSON forms -------------------------------------------------------------------------------

void write_provider_json(const storage::Provider& provider, std::string& out) {
    json::ObjectWriter obj(out);
    json::write_str_field(obj, "id", provider.id);
    json::write_str_field(obj, "name", provider.name);
    providers::write_kind_entry(obj, provider.kind);
    json::write_str_field(obj, "base_url", provider.base_url);
    providers::write_scope_entry(obj, provider.scope);
    json::write_bool_field(obj, "has_api_key", provider.has_api_key);
    json::write_str_field(obj, "created_at", provider.created_at);
    json::write_str_field(obj, "updated_at", provider.updated_at);
    obj.close();
}

std::string provider_json(const storage::Provider& provider) {
    std::string out;
    write_provider_json(provider, out);
    return out;
}

// ---- Steps shared by the commands -------------------------------------------------------------

Expected<CheckedInput, CommandError> validate_provider_input(const ProviderInput& input) {
    std::string_view name = trim_white_space(input.name);
    if (name.empty())
        return unexpected(CommandError{ErrorCode::InvalidInput, std::string(kNoName)});
    auto url = providers::validate_endpoint_url(input.base_url);
    if (!url)
        return unexpected(providers::convert_provider_error(url.error()));
    EndpointScope scope = providers::classify_endpoint_host(*url);
    if (scope == EndpointScope::Public && !input.allow_public) {
        return unexpected(CommandError{ErrorCode::NeedsConfirmation, std::string(kNotLocal)});
    }
    return CheckedInput{std::string(name), std::move(*url), scope};
}

Expected<void, CommandError> remove_provider_key(AppState& state, std::string_view account) {
    return credential_call([&] { return credentials_of(state).remove_credential(account); });
}

Expected<void, CommandError> store_provider_key(AppState& state, std::string_view id,
                                                std::string_view key) {
    const std::string account = storage::provider_account(id);
    TRY(credential_call([&] { return credentials_of(state).store_credential(account, key); }));
    DatabaseLock lock = state.db.lock();
    return from_storage(storage::update_credential_ref(lock.connection(), id, account));
}

Expected<storage::Provider, CommandError> reload_provider(AppState& state, std::string_view id) {
    DatabaseLock lock = state.db.lock();
    auto provider = TRY(from_storage(storage::load_provider(lock.connection(), id)));
    if (!provider)
        return unexpected(provider_not_found());
    return std::move(*provider);
}

// ---- The commands -----------------------------------------------------------------------------

CommandResult list_providers(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::vector<storage::Provider> providers;
    {
        DatabaseLock lock = state.db.lock();
        auto loaded = storage::load_providers(lock.connection());
        if (!loaded)
            return unexpected(failure(storage_command_error(loaded.error())));
        providers = std::move(*loaded);
    }
    std::string out;
    json::ArrayWriter list(out);
    for (const storage::Provider& p : providers)
        write_provider_json(p, list.next());
    list.close();
    return out;
}

Expected<storage::Provider, CommandError> create(App& app, AppState& state,
                                                 const ProviderInput& input) {
    CheckedInput checked = TRY(validate_provider_input(input));
    const std::string id = new_uuid_v4();
    {
        DatabaseLock lock = state.db.lock();
        storage::Connection& conn = lock.connection();
        TRY(from_storage(storage::insert_provider(conn, id, checked.name, input.kind,
                                                  checked.url.text(), checked.scope)));
    }
    if (input.api_key && !input.api_key->empty()) {
        if (auto stored = store_provider_key(state, id, *input.api_key); !stored) {
            // Take the new provider back: no row without its key, no key without its row.
            (void)remove_provider_key(state, storage::provider_account(id));
            DatabaseLock lock = state.db.lock();
            log_unstored("the removal of a provider whose key failed",
                         storage::delete_provider_record(lock.connection(), id));
            return unexpected(stored.error());
        }
    }
    emit_app_event(app, ProvidersChanged{});
    return reload_provider(state, id);
}

CommandResult create_provider(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    ProviderInput input = TRY(args.required<ProviderInput>("input"));
    auto provider = create(app, state, input);
    if (!provider)
        return unexpected(failure(provider.error()));
    return provider_json(*provider);
}

Expected<storage::Provider, CommandError> update(App& app, AppState& state, std::string_view id,
                                                 const ProviderInput& input) {
    CheckedInput checked = TRY(validate_provider_input(input));
    storage::Provider old;
    {
        DatabaseLock lock = state.db.lock();
        auto stored = TRY(from_storage(storage::load_provider(lock.connection(), id)));
        if (!stored)
            return unexpected(provider_not_found());
        old = std::move(*stored);
    }
    const bool moves = !providers::same_server(old.base_url, checked.url);
    const bool new_key = input.api_key && !input.api_key->empty();
    // A key is never carried over to another server; "" removes it on the same one.
    const bool drops_key = !new_key && old.has_api_key && (moves || input.api_key);
    const std::string account = storage::provider_account(id);

    // The key changes before the record, so that a credential store that cannot keep or remove
    // it leaves the provider as it was. A new key replaces the old one under the same account.
    // The old key is read first, to be put back when the record cannot follow.
    std::optional<std::string> old_key;
    if ((new_key || drops_key) && old.has_api_key)
        old_key =
            TRY(credential_call([&] { return credentials_of(state).read_credential(account); }));
    if (new_key) {
        TRY(credential_call(
            [&] { return credentials_of(state).store_credential(account, *input.api_key); }));
    } else if (drops_key) {
        TRY(remove_provider_key(state, account));
    }

    storage::CredentialRefChange ref;
    if (drops_key)
        ref = {true, std::nullopt};
    else if (new_key && !old.has_api_key)
        ref = {true, account};
    const bool forget = moves || input.kind != old.kind;
    storage::Result<void> updated;
    {
        DatabaseLock lock = state.db.lock();
        updated = storage::update_provider_record(lock.connection(), id, checked.name, input.kind,
                                                  checked.url.text(), checked.scope, forget, ref);
        if (updated && forget) {
            if (auto old_endpoint =
                    providers::build_provider_endpoint(old.kind, old.base_url, std::nullopt)) {
                providers::forget_think_starts(state.provider_client.think_starts(),
                                               old_endpoint->base_url.text());
            }
            forget_provider_windows(state, id);
        }
    }
    if (!updated) {
        // The record is as it was, so the key goes back too (as well as the store lets it).
        if (new_key || drops_key) {
            if (old_key)
                (void)credential_call(
                    [&] { return credentials_of(state).store_credential(account, *old_key); });
            else
                (void)remove_provider_key(state, account);
        }
        return unexpected(storage_command_error(updated.error()));
    }
    emit_app_event(app, ProvidersChanged{});
    return reload_provider(state, id);
}

CommandResult update_provider(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::string id = TRY(args.required<std::string>("id"));
    ProviderInput input = TRY(args.required<ProviderInput>("input"));
    auto provider = update(app, state, id, input);
    if (!provider)
        return unexpected(failure(provider.error()));
    return provider_json(*provider);
}

Expected<void, CommandError> remove(App& app, AppState& state, std::string_view id) {
    std::optional<std::string> account;
    {
        DatabaseLock lock = state.db.lock();
        account = TRY(from_storage(storage::load_credential_ref(lock.connection(), id)));
    }
    // A key is never left behind without its record: the record stays when the key does.
    if (account)
        TRY(remove_provider_key(state, *account));
    {
        DatabaseLock lock = state.db.lock();
        TRY(from_storage(storage::delete_provider_record(lock.connection(), id)));
    }
    emit_app_event(app, ProvidersChanged{});
    return {};
}

CommandResult delete_provider(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::string id = TRY(args.required<std::string>("id"));
    if (auto removed = remove(app, state, id); !removed)
        return unexpected(failure(removed.error()));
    return std::string("null");
}

CommandResult test_provider(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::string id = TRY(args.required<std::string>("id"));
    auto endpoint = resolve_provider(state, id);
    if (!endpoint)
        return unexpected(failure(endpoint.error()));
    // A test makes the context windows of the provider's models be learned again.
    forget_provider_windows(state, id);

    const providers::ProviderClient& client = state.provider_client;
    const auto start = std::chrono::steady_clock::now();
    const Deadline give_up_at = deadline_after(client.limits().provider_test_deadline, start);
    auto listing = providers::fetch_model_list(client, *endpoint, CancellationToken(), give_up_at);
    std::optional<std::uint32_t> latency_ms;
    std::vector<ModelInfo> models;
    std::optional<std::string> error;
    std::optional<ErrorDetail> error_detail;
    if (listing) {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        latency_ms = clamp_to_u32(elapsed.count());
        models = std::move(listing->models);
        providers::fetch_ollama_model_details(client, *endpoint, models);
    } else {
        error = providers::format_provider_error(listing.error());
        error_detail = providers::provider_error_detail(listing.error());
    }
    if (auto attached = attach_stored_facts(state, id, models); !attached) {
        return unexpected(failure(attached.error()));
    }
    std::string out;
    json::ObjectWriter obj(out);
    json::write_bool_field(obj, "ok", !error);
    json::write_opt_u32_field(obj, "latency_ms", latency_ms);
    providers::write_model_list_json(obj.key("models"), models);
    json::write_opt_str_field(obj, "error",
                              error ? std::optional<std::string_view>(*error) : std::nullopt);
    json::write_opt_word_field(obj, "error_detail", error_detail);
    obj.close();
    return out;
}

CommandResult list_models(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::string id = TRY(args.required<std::string>("providerId"));
    auto endpoint = resolve_provider(state, id);
    if (!endpoint)
        return unexpected(failure(endpoint.error()));
    auto models = providers::list_models_with_details(state.provider_client, *endpoint);
    if (!models)
        return unexpected(failure(providers::convert_provider_error(models.error())));
    if (auto attached = attach_stored_facts(state, id, *models); !attached) {
        return unexpected(failure(attached.error()));
    }
    return providers::encode_model_list(*models);
}

CommandResult test_model_tools(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::string id = TRY(args.required<std::string>("providerId"));
    std::string model = TRY(args.required<std::string>("modelId"));
    auto endpoint = resolve_provider(state, id);
    if (!endpoint)
        return unexpected(failure(endpoint.error()));
    auto verdict = providers::probe_tool_call(state.provider_client, *endpoint, model);
    save_learned_think_start(state, id, *endpoint, model);
    providers::ToolVerdict outcome;
    if (verdict) {
        outcome = std::move(*verdict);
    } else if (verdict.error().kind == ProviderError::Kind::Status ||
               verdict.error().kind == ProviderError::Kind::ServerError) {
        outcome = {false,
                   "the server refused: " + providers::format_provider_error(verdict.error())};
    } else {
        return unexpected(failure(providers::convert_provider_error(verdict.error())));
    }
    storage::ModelCheck check;
    {
        DatabaseLock lock = state.db.lock();
        storage::Connection& conn = lock.connection();
        auto same = providers::provider_on_same_server(conn, id, *endpoint);
        if (!same)
            return unexpected(failure(storage_command_error(same.error())));
        if (!*same) {
            return unexpected(
                failure(CommandError{ErrorCode::Conflict, std::string(kMovedDuringCheck)}));
        }
        auto saved = storage::save_model_check(conn, id, model, outcome.passed, outcome.detail);
        if (!saved)
            return unexpected(failure(storage_command_error(saved.error())));
        check = std::move(*saved);
    }
    // The cached listing carries the previous verdict; the next roster lists the server again.
    forget_server_models(state, id);
    std::string out;
    providers::write_tool_test_json(check, out);
    return out;
}

CommandResult team_models(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    std::string id = TRY(args.required<std::string>("providerId"));
    auto models = list_server_models(state, id);
    if (!models)
        return error_result(ErrorCode::InvalidInput, models.error());
    return providers::encode_model_list(*models);
}

}  // namespace

void add_provider_commands(CommandTable& table) {
    add_command(table, "list_providers", Runs::ordered, list_providers);
    add_command(table, "create_provider", Runs::async, create_provider);
    add_command(table, "update_provider", Runs::async, update_provider);
    add_command(table, "delete_provider", Runs::async, delete_provider);
    add_command(table, "test_provider", Runs::async, test_provider);
    add_command(table, "list_models", Runs::async, list_models);
    add_command(table, "test_model_tools", Runs::async, test_model_tools);
    add_command(table, "team_models", Runs::async, team_models);
}

}  // namespace praxle::desktop
