#pragma once
// How the provider commands and services turn a storage or credential-store failure into a
// command error. Only the providers area includes this.

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "praxle/base/command_error.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/base/thrown.hpp"
#include "praxle/storage/credentials.hpp"
#include "praxle/storage/error.hpp"

namespace praxle::desktop::provider_calls {

// The error of a provider id that names no stored provider.
inline CommandError provider_not_found() {
    return CommandError{ErrorCode::NotFound, "provider not found"};
}

inline CommandError storage_command_error(const storage::StorageError& error) {
    return CommandError{ErrorCode::Storage, error.display()};
}

inline CommandError credential_error(const storage::CredentialError& error) {
    return CommandError{ErrorCode::Credentials, error.display()};
}

template <typename T>
Expected<T, CommandError> from_storage(storage::Result<T> result) {
    return map_error(std::move(result), storage_command_error);
}

// A credential-store call; an exception of the call is the blocking job's failure.
template <typename F>
auto credential_call(F&& call)
    -> Expected<typename std::invoke_result_t<F>::value_type, CommandError> {
    using Value = typename std::invoke_result_t<F>::value_type;
    using Result = Expected<Value, CommandError>;
    return catch_thrown([&]() -> Result { return map_error(call(), credential_error); },
                        [](std::optional<std::string_view> thrown) -> Result {
                            return unexpected(thrown_internal_error(thrown));
                        });
}

}  // namespace praxle::desktop::provider_calls
