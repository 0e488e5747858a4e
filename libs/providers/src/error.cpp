#include "praxle/providers/error.hpp"

namespace praxle::providers {

std::string format_provider_error(const ProviderError& error) {
    using Kind = ProviderError::Kind;
    switch (error.kind) {
        case Kind::InvalidUrl:
            return "invalid endpoint URL: " + error.text;
        case Kind::Unreachable:
            return "could not reach the server: " + error.text;
        case Kind::Timeout:
            return "the server did not respond in time";
        case Kind::ConnectionLost:
            return "the connection to the server was lost";
        case Kind::Status:
            return "the server answered " + std::to_string(error.status) + ": " + error.text;
        case Kind::BadResponse:
            return "unexpected response from the server: " + error.text;
        case Kind::ServerError:
            return "the server reported an error: " + error.text;
        case Kind::Cancelled:
            return "cancelled";
    }
    return "cancelled";
}

std::optional<ErrorDetail> provider_error_detail(const ProviderError& error) {
    switch (error.kind) {
        case ProviderError::Kind::InvalidUrl:
            return ErrorDetail::InvalidEndpointUrl;
        case ProviderError::Kind::Unreachable:
            return ErrorDetail::ServerUnreachable;
        default:
            return std::nullopt;
    }
}

CommandError convert_provider_error(const ProviderError& error) {
    ErrorCode code = ErrorCode::Provider;
    if (error.kind == ProviderError::Kind::InvalidUrl)
        code = ErrorCode::InvalidInput;
    if (error.kind == ProviderError::Kind::Cancelled)
        code = ErrorCode::Cancelled;
    return CommandError{code, format_provider_error(error), provider_error_detail(error)};
}

}  // namespace praxle::providers
