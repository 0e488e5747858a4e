#include "praxle/storage/credentials.hpp"

namespace praxle::storage {

std::string provider_account(std::string_view provider_id) {
    return std::string(kProviderAccountPrefix) + std::string(provider_id);
}

std::shared_ptr<CredentialCache::Slot> CredentialCache::credential_slot(std::string_view account) {
    std::lock_guard lock(map_mutex_);
    auto it = slots_.find(account);
    if (it == slots_.end())
        it = slots_.emplace(std::string(account), std::make_shared<Slot>()).first;
    return it->second;
}

CredentialResult<std::optional<std::string>> CredentialCache::read_credential(
    std::string_view account) {
    auto slot = credential_slot(account);
    std::lock_guard lock(slot->mutex);
    switch (slot->state) {
        case Slot::State::Absent:
            return std::nullopt;
        case Slot::State::Known:
            return slot->secret;
        case Slot::State::Unchecked:
            break;
    }
    auto found = TRY(store_->read(account));
    if (found) {
        slot->state = Slot::State::Known;
        slot->secret = *found;
    } else {
        slot->state = Slot::State::Absent;
    }
    return found;
}

CredentialResult<void> CredentialCache::store_credential(std::string_view account,
                                                         std::string_view secret) {
    auto slot = credential_slot(account);
    std::lock_guard lock(slot->mutex);
    TRY(store_->write(account, secret));
    slot->state = Slot::State::Known;
    slot->secret.assign(secret);
    return {};
}

CredentialResult<void> CredentialCache::remove_credential(std::string_view account) {
    auto slot = credential_slot(account);
    std::lock_guard lock(slot->mutex);
    slot->state = Slot::State::Unchecked;
    slot->secret.clear();
    return store_->remove(account);
}

CredentialCache& process_credentials() {
    // Never destroyed: detached threads may still use it while the process ends.
    static auto* store = platform::make_secret_service_store().release();
    static auto* cache = new CredentialCache(*store);
    return *cache;
}

CredentialResult<std::optional<std::string>> read_credential(std::string_view account) {
    return process_credentials().read_credential(account);
}
CredentialResult<void> store_credential(std::string_view account, std::string_view secret) {
    return process_credentials().store_credential(account, secret);
}
CredentialResult<void> remove_credential(std::string_view account) {
    return process_credentials().remove_credential(account);
}

}  // namespace praxle::storage
