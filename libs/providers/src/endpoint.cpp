#include "praxle/providers/endpoint.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <vector>

#include "praxle/base/text.hpp"

namespace praxle::providers {

namespace {

// What the parser makes of a text before the checks of validation.
struct ParsedUrl {
    EndpointUrl url;
    bool has_credentials = false;
    bool has_query_or_fragment = false;
};

using ParseResult = Expected<ParsedUrl, std::string>;

// A text that is an absolute URL of another scheme gives the parse error "not http", which the
// caller words itself.
constexpr std::string_view kNotHttp = "not http";

ParseResult parse_http_url(std::string_view input) {
    auto parsed = parse_web_url(input);
    if (!parsed) {
        if (parsed.error().other_scheme)
            return unexpected(std::string(kNotHttp));
        return unexpected(std::move(parsed.error().text));
    }
    ParsedUrl out;
    out.url.scheme = std::move(parsed->scheme);
    out.url.host_kind = parsed->host_kind;
    out.url.host = std::move(parsed->host);
    out.url.address = parsed->address;
    out.url.port = parsed->port;
    out.url.path = std::move(parsed->path);
    out.has_credentials = parsed->has_credentials;
    out.has_query_or_fragment = parsed->query.has_value() || parsed->fragment.has_value();
    return out;
}

// libcurl must be able to use what we built; its refusal would be a gap in the rules above.
std::optional<std::string> curl_refusal(const std::string& text) {
    CURLU* handle = curl_url();
    if (handle == nullptr)
        return std::string("out of memory");
    CURLUcode rc = curl_url_set(handle, CURLUPART_URL, text.c_str(), 0);
    curl_url_cleanup(handle);
    if (rc == CURLUE_OK)
        return std::nullopt;
    return std::string(curl_url_strerror(rc));
}

EndpointScope classify_ipv4(const std::uint8_t* a) {
    if (a[0] == 127)
        return EndpointScope::Loopback;
    if (a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168) ||
        (a[0] == 169 && a[1] == 254)) {
        return EndpointScope::Private;
    }
    if (a[0] == 100 && a[1] >= 64 && a[1] <= 127)
        return EndpointScope::Tailscale;
    return EndpointScope::Public;
}

}  // namespace

std::uint16_t EndpointUrl::port_or_default() const {
    if (port)
        return *port;
    return scheme == "https" ? 443 : 80;
}

std::string EndpointUrl::text() const {
    WebUrl url;
    url.scheme = scheme;
    url.host_kind = host_kind;
    url.host = host;
    url.port = port;
    url.path = path;
    return url.text();
}

Expected<EndpointUrl, ProviderError> validate_endpoint_url(std::string_view text) {
    auto parsed = parse_http_url(trim_white_space(text));
    if (!parsed) {
        if (parsed.error() == kNotHttp) {
            return unexpected(ProviderError::invalid_url("use http:// or https://"));
        }
        return unexpected(ProviderError::invalid_url(parsed.error()));
    }
    if (parsed->has_credentials) {
        return unexpected(
            ProviderError::invalid_url("put credentials in the API key field, not the URL"));
    }
    if (parsed->has_query_or_fragment) {
        return unexpected(ProviderError::invalid_url("remove the ?query or #fragment"));
    }
    EndpointUrl url = std::move(parsed->url);
    while (url.path.size() > 1 && url.path.back() == '/')
        url.path.pop_back();
    if (auto refusal = curl_refusal(url.text())) {
        return unexpected(ProviderError::invalid_url(*refusal));
    }
    return url;
}

EndpointScope classify_endpoint_host(const EndpointUrl& url) {
    switch (url.host_kind) {
        case EndpointUrl::HostKind::Domain: {
            std::string_view name = url.host;
            while (!name.empty() && name.back() == '.')
                name.remove_suffix(1);
            std::string host = ascii_lower(name);
            if (host == "localhost" || host.ends_with(".localhost"))
                return EndpointScope::Loopback;
            if (host.ends_with(".ts.net"))
                return EndpointScope::Tailscale;
            if (host.find('.') == std::string::npos)
                return EndpointScope::Private;
            if (host.ends_with(".local") || host.ends_with(".lan") ||
                host.ends_with(".home.arpa")) {
                return EndpointScope::Private;
            }
            return EndpointScope::Public;
        }
        case EndpointUrl::HostKind::Ipv4:
            return classify_ipv4(url.address.data());
        case EndpointUrl::HostKind::Ipv6: {
            const auto& a = url.address;
            bool mapped =
                std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                a[10] == 0xFF && a[11] == 0xFF;
            if (mapped)
                return classify_ipv4(a.data() + 12);
            bool loopback =
                std::all_of(a.begin(), a.begin() + 15, [](std::uint8_t b) { return b == 0; }) &&
                a[15] == 1;
            if (loopback)
                return EndpointScope::Loopback;
            if (a[0] == 0xFD && a[1] == 0x7A && a[2] == 0x11 && a[3] == 0x5C && a[4] == 0xA1 &&
                a[5] == 0xE0) {
                return EndpointScope::Tailscale;
            }
            if ((a[0] & 0xFE) == 0xFC || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80)) {
                return EndpointScope::Private;
            }
            return EndpointScope::Public;
        }
    }
    return EndpointScope::Public;
}

bool same_server(const EndpointUrl& a, const EndpointUrl& b) {
    return a.scheme == b.scheme && a.host_kind == b.host_kind && a.host == b.host &&
           a.port_or_default() == b.port_or_default();
}

bool same_server(std::string_view stored_base_url, const EndpointUrl& url) {
    auto parsed = parse_http_url(stored_base_url);
    return parsed && same_server(parsed->url, url);
}

Expected<ProviderEndpoint, ProviderError> build_provider_endpoint(
    ProviderKind kind, std::string_view base_url, std::optional<std::string> api_key) {
    ProviderEndpoint endpoint;
    endpoint.base_url = TRY(validate_endpoint_url(base_url));
    if (api_key && !api_key->empty())
        endpoint.api_key = std::move(api_key);
    endpoint.kind = kind;
    return endpoint;
}

std::string server_key(std::string_view base_url) {
    while (!base_url.empty() && base_url.back() == '/')
        base_url.remove_suffix(1);
    std::string key(base_url);
    key.push_back('/');
    return key;
}

}  // namespace praxle::providers
