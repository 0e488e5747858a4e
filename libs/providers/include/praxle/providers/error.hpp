#pragma once
// The error of every provider operation, with the texts users read.

#include <cstdint>
#include <optional>
#include <string>

#include "praxle/base/command_error.hpp"

namespace praxle::providers {

struct ProviderError {
    enum class Kind : std::uint8_t {
        InvalidUrl,
        Unreachable,
        Timeout,
        ConnectionLost,
        Status,
        BadResponse,
        ServerError,
        Cancelled,
    };

    Kind kind = Kind::ConnectionLost;
    // The text of InvalidUrl, Unreachable, Status, BadResponse and ServerError.
    std::string text;
    // Status only: the HTTP status and the shape of the error body.
    std::uint16_t status = 0;
    bool openai_error_shape = false;
    bool string_error_shape = false;

    static ProviderError invalid_url(std::string text) {
        return {Kind::InvalidUrl, std::move(text)};
    }
    static ProviderError unreachable(std::string text) {
        return {Kind::Unreachable, std::move(text)};
    }
    static ProviderError timeout() { return {Kind::Timeout, {}}; }
    static ProviderError connection_lost() { return {Kind::ConnectionLost, {}}; }
    static ProviderError bad_response(std::string text) {
        return {Kind::BadResponse, std::move(text)};
    }
    static ProviderError server_error(std::string text) {
        return {Kind::ServerError, std::move(text)};
    }
    static ProviderError cancelled() { return {Kind::Cancelled, {}}; }
    static ProviderError http_status(std::uint16_t status, std::string text, bool openai_shape,
                                     bool string_shape) {
        return {Kind::Status, std::move(text), status, openai_shape, string_shape};
    }

    bool operator==(const ProviderError&) const = default;
};

// The display text: "invalid endpoint URL: …", "the server did not respond in time", …
std::string format_provider_error(const ProviderError& error);

// The detail the front end words itself: an invalid endpoint URL or an unreachable server.
std::optional<ErrorDetail> provider_error_detail(const ProviderError& error);

// invalid_input for InvalidUrl, cancelled for Cancelled, provider otherwise; the display text
// and the detail.
CommandError convert_provider_error(const ProviderError& error);

}  // namespace praxle::providers
