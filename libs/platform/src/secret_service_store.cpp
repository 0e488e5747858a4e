// The credential store on the Secret Service (libsecret). Entries carry two attributes, service
// (com.praxle.desktop) and account, and the label "{account}.{service}"; secrets are stored as
// text/plain bytes in the default collection.

#include <libsecret/secret.h>

#include <string>

#include "praxle/base/text.hpp"
#include "praxle/base/version.hpp"
#include "praxle/platform/credential_store.hpp"

namespace praxle::platform {
namespace {

const SecretSchema& schema() {
    static const SecretSchema s = [] {
        SecretSchema value{};
        value.name = "com.praxle.desktop.Credential";
        value.flags = SECRET_SCHEMA_NONE;
        value.attributes[0].name = "service";
        value.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        value.attributes[1].name = "account";
        value.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return value;
    }();
    return s;
}

// A locked collection, or a prompt the user dismissed, is a refusal; anything else a failure.
CredentialError from_gerror(GError* error) {
    const std::string message = error->message != nullptr ? error->message : "unknown error";
    const bool refused = g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
                         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    if (refused)
        return CredentialError::access_denied("Couldn't access platform secure storage: " +
                                              message);
    return CredentialError::unavailable("Platform secure storage failure: " + message);
}

CredentialResult<std::string> account_text(std::string_view account) {
    if (account.find('\0') != std::string_view::npos) {
        return unexpected(
            CredentialError::unavailable("the account name contains a NUL character"));
    }
    return std::string(account);
}

class SecretServiceStore final : public CredentialStore {
  public:
    CredentialResult<std::optional<std::string>> read(std::string_view account) override {
        const std::string name = TRY(account_text(account));
        GError* error = nullptr;
        SecretValue* value =
            secret_password_lookup_binary_sync(&schema(), nullptr, &error, "service",
                                               kAppIdentifier, "account", name.c_str(), nullptr);
        if (error != nullptr) {
            if (value != nullptr)
                secret_value_unref(value);
            return unexpected(from_gerror(error));
        }
        if (value == nullptr)
            return std::nullopt;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::string secret(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
        secret_value_unref(value);
        if (!is_valid_utf8(secret))
            return unexpected(CredentialError::unavailable("Data is not UTF-8 encoded"));
        return secret;
    }

    CredentialResult<void> write(std::string_view account, std::string_view secret) override {
        const std::string name = TRY(account_text(account));
        if (std::size_t{utf16_len(secret)} * 2 > kMaxSecretUtf16Bytes) {
            return unexpected(CredentialError::unavailable(
                "the secret is longer than the platform limit of " +
                std::to_string(kMaxSecretUtf16Bytes) + " bytes in UTF-16"));
        }
        const std::string label = name + "." + kAppIdentifier;
        SecretValue* value =
            secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        GError* error = nullptr;
        secret_password_store_binary_sync(&schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                          value, nullptr, &error, "service", kAppIdentifier,
                                          "account", name.c_str(), nullptr);
        secret_value_unref(value);
        if (error != nullptr)
            return unexpected(from_gerror(error));
        return {};
    }

    CredentialResult<void> remove(std::string_view account) override {
        const std::string name = TRY(account_text(account));
        GError* error = nullptr;
        // FALSE without an error means there was nothing to delete, which counts as removed.
        secret_password_clear_sync(&schema(), nullptr, &error, "service", kAppIdentifier, "account",
                                   name.c_str(), nullptr);
        if (error != nullptr)
            return unexpected(from_gerror(error));
        return {};
    }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() {
    return std::make_unique<SecretServiceStore>();
}

}  // namespace praxle::platform
