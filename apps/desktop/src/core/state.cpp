#include "core/state.hpp"

namespace praxle::desktop {

AppState::AppState(platform::LockFile lock, storage::Database database,
                   std::filesystem::path data_folder, const Clock& time,
                   providers::ProviderClient client)
    : lock_file(std::move(lock)),
      db(std::move(database)),
      data_dir(std::move(data_folder)),
      provider_client(std::move(client)),
      clock(time) {}

storage::CredentialCache& credentials_of(AppState& state) {
    return state.credentials != nullptr ? *state.credentials : storage::process_credentials();
}

}  // namespace praxle::desktop
