#pragma once
// The platform's store of secrets (API keys, the GitHub token), keyed by account name under the
// service com.praxle.desktop. On Linux it is the Secret Service of the desktop session (libsecret);
// there is no plaintext fallback. An in-memory store stands in for it in tests.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "praxle/base/expected.hpp"

namespace praxle::platform {

// The largest secret the store takes, measured in its UTF-16 form.
inline constexpr std::size_t kMaxSecretUtf16Bytes = 2560;

struct CredentialError {
    enum class Kind {
        Unavailable,   // any failure of the store but a refusal
        AccessDenied,  // the store refused access (a locked collection, a dismissed prompt)
    };
    Kind kind = Kind::Unavailable;
    // What failed, in words: "Platform secure storage failure: …", "Couldn't access platform
    // secure storage: …", "Data is not UTF-8 encoded", or the size limit.
    std::string detail;

    static CredentialError unavailable(std::string detail) {
        return {Kind::Unavailable, std::move(detail)};
    }
    static CredentialError access_denied(std::string detail) {
        return {Kind::AccessDenied, std::move(detail)};
    }

    // "the OS credential store is unavailable: {detail}" or "… refused access: {detail}".
    std::string display() const;
    bool operator==(const CredentialError&) const = default;
};

template <typename T>
using CredentialResult = Expected<T, CredentialError>;

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;
    // The secret stored for the account; none when the store has no entry for it.
    virtual CredentialResult<std::optional<std::string>> read(std::string_view account) = 0;
    // Creates or replaces the account's entry.
    virtual CredentialResult<void> write(std::string_view account, std::string_view secret) = 0;
    // Deletes the account's entry; an account without one counts as removed.
    virtual CredentialResult<void> remove(std::string_view account) = 0;
};

// The Secret Service of the session bus. Each call blocks until the service answers.
std::unique_ptr<CredentialStore> make_secret_service_store();

// Keeps secrets in memory. Counts the calls made on it and can be told to fail, for tests.
class MemoryCredentialStore final : public CredentialStore {
  public:
    CredentialResult<std::optional<std::string>> read(std::string_view account) override;
    CredentialResult<void> write(std::string_view account, std::string_view secret) override;
    CredentialResult<void> remove(std::string_view account) override;

    // The next `calls` operations fail with `error` (and change nothing).
    void fail_next(std::size_t calls, CredentialError error);
    // Called inside every read, before it answers, with no lock of the store held.
    void on_read(std::function<void()> hook);

    std::size_t reads() const;
    std::size_t writes() const;
    std::size_t removes() const;
    // The entry as another program would see it (bypassing the counters).
    std::optional<std::string> peek(std::string_view account) const;
    void put(std::string_view account, std::string_view secret);

  private:
    std::optional<CredentialError> take_failure();

    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> entries_;
    std::size_t reads_ = 0, writes_ = 0, removes_ = 0;
    std::size_t failures_left_ = 0;
    CredentialError failure_;
    std::function<void()> read_hook_;
};

}  // namespace praxle::platform
