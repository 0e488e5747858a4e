#pragma once
// The one reader of http and https URLs, by the WHATWG URL rules in the parts this program relies
// on: scheme and host lower-cased, tabs and line breaks dropped, "\" read as "/" before the query,
// the default port dropped, IPv6 addresses in their canonical form ([::ffff:7f00:1]), IPv4
// addresses in any of the WHATWG forms ("127.1", "0x7f.1") written dotted, "." and ".." path
// segments resolved, and the path, query and fragment percent-encoded. Host names beyond ASCII
// (IDNA) are refused. Callers add their own checks on top (model-server addresses, skill packs).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "praxle/base/expected.hpp"

namespace praxle {

struct WebUrl {
    enum class HostKind : std::uint8_t { Domain, Ipv4, Ipv6 };

    std::string scheme;  // "http" or "https"
    HostKind host_kind = HostKind::Domain;
    std::string host;  // a lower-case name, a dotted IPv4 address, or an IPv6 address unbracketed
    std::array<std::uint8_t, 16> address{};  // the IPv4 (first four bytes) or IPv6 address
    std::optional<std::uint16_t> port;       // absent for the scheme's default port
    std::string path;                        // percent-encoded, at least "/"
    std::optional<std::string> query;        // after "?", percent-encoded
    std::optional<std::string> fragment;     // after "#", percent-encoded
    // A user name or a password that is not empty was given.
    bool has_credentials = false;

    // The serialised URL without credentials: "https://gpu-box/v1", "http://[::1]:8080/?a#b".
    std::string text() const;
};

struct WebUrlError {
    // True when the text is an absolute URL of a scheme other than http and https; the text is
    // then the scheme.
    bool other_scheme = false;
    // The parser's description of the fault ("relative URL without a base", "invalid port
    // number", …).
    std::string text;
};

// Reads `text` as it is (callers trim it first where they should).
Expected<WebUrl, WebUrlError> parse_web_url(std::string_view text);

}  // namespace praxle
