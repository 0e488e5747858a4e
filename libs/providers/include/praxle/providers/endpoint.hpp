#pragma once
// Where a model server is and how to reach it: the checked base URL, the classification of its
// host, and the endpoint (URL, key, server kind) every request is built from.
//
// URLs are read by the shared reader of http and https URLs (praxle/base/web_url.hpp), so the
// host, port and path here are in its canonical forms.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "praxle/base/expected.hpp"
#include "praxle/base/web_url.hpp"
#include "praxle/base/words.hpp"
#include "praxle/providers/error.hpp"

namespace praxle::providers {

struct EndpointUrl {
    using HostKind = WebUrl::HostKind;

    std::string scheme;  // "http" or "https"
    HostKind host_kind = HostKind::Domain;
    std::string host;  // a lower-case name, a dotted IPv4 address, or an IPv6 address unbracketed
    std::array<std::uint8_t, 16> address{};  // the IPv4 (first four bytes) or IPv6 address
    std::optional<std::uint16_t> port;       // absent for the scheme's default port
    std::string path;                        // "/" or a path without a trailing "/"

    std::uint16_t port_or_default() const;
    // The URL's text, "https://gpu-box/v1" or "http://[::1]:8080/".
    std::string text() const;

    bool operator==(const EndpointUrl&) const = default;
};

// Checks a base URL typed by the user: trimmed of white space, an absolute http or https URL
// with a host, no credentials, no query or fragment; every trailing "/" removed from the path.
// Every failure is InvalidUrl.
Expected<EndpointUrl, ProviderError> validate_endpoint_url(std::string_view text);

EndpointScope classify_endpoint_host(const EndpointUrl& url);

// Server identity: the same scheme, host and port (default ports filled in); the path does not
// count. A text that does not parse as an http or https URL names no server.
bool same_server(const EndpointUrl& a, const EndpointUrl& b);
bool same_server(std::string_view stored_base_url, const EndpointUrl& url);

struct ProviderEndpoint {
    EndpointUrl base_url;
    std::optional<std::string> api_key;  // never empty when present
    ProviderKind kind = ProviderKind::OpenAiCompatible;
};

// Validates the URL (its failure discards the key); an empty key becomes no key, a key of
// blanks stays a key.
Expected<ProviderEndpoint, ProviderError> build_provider_endpoint(
    ProviderKind kind, std::string_view base_url, std::optional<std::string> api_key);

// The base URL with every trailing "/" removed, then one "/".
std::string server_key(std::string_view base_url);

}  // namespace praxle::providers
