// The credential store on the Secret Service (libsecret). Entries carry two attributes, service
// (com.praxle.desktop) and account, and the label "{account}.{service}"; secrets are stored as
// text/plain bytes in the default collection.

#include <libsecret/secret.h>

#include <optional>
#include <string>
#include <string_view>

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

// What the user reads after "the OS credential store is unavailable: " when no program offers
// the Secret Service in the session, and when the keyring has no collection to keep keys in.
constexpr std::string_view kNoKeyring =
    "no keyring is running in this desktop session. Praxle keeps API keys in a keyring that "
    "offers the Secret Service, such as GNOME Keyring, or KeePassXC with its Secret Service "
    "integration turned on: start one, then try again";
constexpr std::string_view kNoCollection =
    "the keyring has no default collection to keep the key in, and Praxle could not create one. "
    "Open your keyring (Passwords and Keys for GNOME Keyring, or KeePassXC), create or unlock a "
    "default keyring, then try again";
constexpr std::string_view kDismissed =
    "the keyring asked to be unlocked or set up and the request was dismissed; try again and "
    "answer the keyring's prompt";
constexpr std::string_view kStillLocked = "the keyring is locked: unlock it, then try again";
constexpr std::string_view kNoAnswer =
    "the keyring is running but did not answer in time. If it shows a prompt, answer it; "
    "otherwise restart the keyring, then try again";

struct GErrorText {
    std::string message;
    bool refused = false;     // a locked collection or a dismissed prompt
    bool no_service = false;  // nothing on the bus answers for the Secret Service
    bool timed_out = false;   // a keyring is there but let the call run out of time
};

// Whether this process can reach a session bus at all. Without one no keyring can be running;
// with one, an I/O error came from a keyring that is there.
bool session_bus_reachable() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        if (error != nullptr)
            g_error_free(error);
        return false;
    }
    g_object_unref(bus);
    return true;
}

// Reads and frees the error.
GErrorText take_error(GError* error) {
    GErrorText text;
    text.message = error->message != nullptr ? error->message : "unknown error";
    text.refused = g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
                   g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    text.timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                     g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                     g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
    // A bus where no program owns or can start the service's name; or no session bus at all,
    // which gio reports as an I/O error of connecting (no address, no socket, refused) — any
    // other I/O error, a timeout among them, is the running keyring's.
    text.no_service = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_EXEC_FAILED) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_FAILED) ||
                      (error->domain == G_IO_ERROR && !text.refused && !text.timed_out &&
                       !session_bus_reachable());
    g_error_free(error);
    return text;
}

// A locked collection, or a prompt the user dismissed, is a refusal; anything else a failure,
// told in plain words when the cause is known. The library's own words follow in brackets.
CredentialError from_error(const GErrorText& error) {
    if (error.refused)
        return CredentialError::access_denied(std::string(kStillLocked) + " (" + error.message +
                                              ")");
    if (error.no_service)
        return CredentialError::unavailable(std::string(kNoKeyring) + " (" + error.message + ")");
    if (error.timed_out)
        return CredentialError::unavailable(std::string(kNoAnswer) + " (" + error.message + ")");
    return CredentialError::unavailable("the keyring could not keep or read the key (" +
                                        error.message + ")");
}

CredentialError from_gerror(GError* error) {
    return from_error(take_error(error));
}

// Makes sure the default collection exists and is unlocked: gnome-keyring answers a store into
// a missing one with "Object does not exist at path …/collection/login" (a desktop where the
// login keyring was never made). A missing collection is created under the default alias, a
// locked one unlocked; either may show the keyring's own prompt.
CredentialResult<void> prepare_default_collection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (service == nullptr) {
        if (error == nullptr)
            return unexpected(CredentialError::unavailable(std::string(kNoKeyring)));
        return unexpected(from_gerror(error));
    }
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (error != nullptr) {
        GErrorText text = take_error(error);
        error = nullptr;
        if (text.no_service || text.timed_out) {
            g_object_unref(service);
            return unexpected(from_error(text));
        }
        // Any other failure to read the alias: the collection it names is not there.
        if (collection != nullptr) {
            g_object_unref(collection);
            collection = nullptr;
        }
    }
    CredentialResult<void> result;
    if (collection == nullptr) {
        collection = secret_collection_create_sync(service, "Login", SECRET_COLLECTION_DEFAULT,
                                                   SECRET_COLLECTION_CREATE_NONE, nullptr, &error);
        if (collection == nullptr) {
            if (error == nullptr) {
                result = unexpected(CredentialError::access_denied(std::string(kDismissed)));
            } else {
                GErrorText text = take_error(error);
                if (text.refused)
                    result = unexpected(CredentialError::access_denied(std::string(kDismissed)));
                else if (text.no_service)
                    result = unexpected(from_error(text));
                else
                    result = unexpected(CredentialError::unavailable(std::string(kNoCollection) +
                                                                     " (" + text.message + ")"));
            }
        }
    } else if (secret_collection_get_locked(collection)) {
        GList* objects = g_list_append(nullptr, collection);
        GList* unlocked = nullptr;
        const gint count = secret_service_unlock_sync(service, objects, nullptr, &unlocked, &error);
        g_list_free(objects);
        g_list_free_full(unlocked, g_object_unref);
        if (error != nullptr) {
            GErrorText text = take_error(error);
            result =
                unexpected(text.refused ? CredentialError::access_denied(std::string(kDismissed))
                                        : from_error(text));
        } else if (count < 1) {
            result = unexpected(CredentialError::access_denied(std::string(kStillLocked)));
        }
    }
    if (collection != nullptr)
        g_object_unref(collection);
    g_object_unref(service);
    return result;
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
        auto store = [&]() -> std::optional<GErrorText> {
            GError* error = nullptr;
            secret_password_store_binary_sync(&schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                              value, nullptr, &error, "service", kAppIdentifier,
                                              "account", name.c_str(), nullptr);
            if (error == nullptr)
                return std::nullopt;
            return take_error(error);
        };
        std::optional<GErrorText> failed = store();
        // Without a session keyring there is nothing to set up, and one that does not answer
        // would only be asked again; otherwise the default collection may be missing or
        // locked: set it up, then store once more.
        if (failed && !failed->no_service && !failed->timed_out) {
            if (CredentialResult<void> prepared = prepare_default_collection(); !prepared) {
                secret_value_unref(value);
                return unexpected(prepared.error());
            }
            failed = store();
        }
        secret_value_unref(value);
        if (failed)
            return unexpected(from_error(*failed));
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
