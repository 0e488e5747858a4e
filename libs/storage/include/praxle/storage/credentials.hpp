#pragma once
// The cache in front of the credential store: the program's only access to API keys and the
// GitHub token. One slot per account remembers a known secret or that there is no entry, so a
// provider without a key is not looked up again and again. Failures are never cached.
//
// Account names: "provider:" + the provider id, and "github:token". All operations block on the
// store (call them from the blocking pool); operations on one account run one after another,
// operations on different accounts in parallel.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "praxle/base/checked_mutex.hpp"
#include "praxle/platform/credential_store.hpp"

namespace praxle::storage {

using platform::CredentialError;
using platform::CredentialResult;

inline constexpr std::string_view kGithubTokenAccount = "github:token";
inline constexpr std::string_view kProviderAccountPrefix = "provider:";

std::string provider_account(std::string_view provider_id);

// The cache's two locks are each taken alone: the slot table only to find or create a slot, a
// slot for the whole of one operation on its account.
inline constexpr LockClass kCredentialSlotsLock{"credential_slots"};
inline constexpr LockClass kCredentialLock{"credential"};

class CredentialCache {
  public:
    explicit CredentialCache(platform::CredentialStore& store) : store_(&store) {}
    CredentialCache(const CredentialCache&) = delete;
    CredentialCache& operator=(const CredentialCache&) = delete;

    // The secret, or none when the store has no entry for the account.
    CredentialResult<std::optional<std::string>> read_credential(std::string_view account);
    CredentialResult<void> store_credential(std::string_view account, std::string_view secret);
    // Forgets the cached value first, whatever the store answers; a missing entry counts as
    // removed.
    CredentialResult<void> remove_credential(std::string_view account);

    struct Slot {
        enum class State { Unchecked, Absent, Known };
        CheckedMutex mutex{kCredentialLock};  // held for a whole operation, store call included
        State state = State::Unchecked;
        std::string secret;
    };
    // The account's slot, created Unchecked on first use.
    std::shared_ptr<Slot> credential_slot(std::string_view account);

  private:
    platform::CredentialStore* store_;
    CheckedMutex map_mutex_{kCredentialSlotsLock};  // held only while a slot is found or created
    std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots_;
};

// The process-wide cache over the session's Secret Service, made on first use.
CredentialCache& process_credentials();
CredentialResult<std::optional<std::string>> read_credential(std::string_view account);
CredentialResult<void> store_credential(std::string_view account, std::string_view secret);
CredentialResult<void> remove_credential(std::string_view account);

}  // namespace praxle::storage
