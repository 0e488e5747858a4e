#include "praxle/platform/credential_store.hpp"

namespace praxle::platform {

std::string CredentialError::display() const {
    switch (kind) {
        case Kind::Unavailable:
            return "the OS credential store is unavailable: " + detail;
        case Kind::AccessDenied:
            return "the OS credential store refused access: " + detail;
    }
    return detail;
}

std::optional<CredentialError> MemoryCredentialStore::take_failure() {
    if (failures_left_ == 0)
        return std::nullopt;
    --failures_left_;
    return failure_;
}

CredentialResult<std::optional<std::string>> MemoryCredentialStore::read(std::string_view account) {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        ++reads_;
        hook = read_hook_;
    }
    if (hook)
        hook();
    std::lock_guard lock(mutex_);
    if (auto failure = take_failure())
        return unexpected(*failure);
    auto it = entries_.find(account);
    if (it == entries_.end())
        return std::nullopt;
    return it->second;
}

CredentialResult<void> MemoryCredentialStore::write(std::string_view account,
                                                    std::string_view secret) {
    std::lock_guard lock(mutex_);
    ++writes_;
    if (auto failure = take_failure())
        return unexpected(*failure);
    entries_.insert_or_assign(std::string(account), std::string(secret));
    return {};
}

CredentialResult<void> MemoryCredentialStore::remove(std::string_view account) {
    std::lock_guard lock(mutex_);
    ++removes_;
    if (auto failure = take_failure())
        return unexpected(*failure);
    if (auto it = entries_.find(account); it != entries_.end())
        entries_.erase(it);
    return {};
}

void MemoryCredentialStore::fail_next(std::size_t calls, CredentialError error) {
    std::lock_guard lock(mutex_);
    failures_left_ = calls;
    failure_ = std::move(error);
}

void MemoryCredentialStore::on_read(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    read_hook_ = std::move(hook);
}

std::size_t MemoryCredentialStore::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}
std::size_t MemoryCredentialStore::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}
std::size_t MemoryCredentialStore::removes() const {
    std::lock_guard lock(mutex_);
    return removes_;
}

std::optional<std::string> MemoryCredentialStore::peek(std::string_view account) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(account);
    if (it == entries_.end())
        return std::nullopt;
    return it->second;
}

void MemoryCredentialStore::put(std::string_view account, std::string_view secret) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(std::string(account), std::string(secret));
}

}  // namespace praxle::platform
