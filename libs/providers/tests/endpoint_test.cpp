#include "praxle/providers/endpoint.hpp"

#include <gtest/gtest.h>

namespace praxle::providers {
namespace {

struct UrlCase {
    std::string_view input;
    std::string_view expected;  // the normalised text, or the error's display text
};

TEST(ValidateEndpointUrl, NormalisesWhatItAccepts) {
    const UrlCase cases[] = {
        {"  HTTPS://GPU-Box:443/v1/ \n", "https://gpu-box/v1"},
        {"http://LocalHost:80", "http://localhost/"},
        {"http://10.0.0.5:8080/v1//", "http://10.0.0.5:8080/v1"},
        {"http://10.0.0.5:08080/", "http://10.0.0.5:8080/"},
        {"http://[::FFFF:127.0.0.1]:11434", "http://[::ffff:7f00:1]:11434/"},
        {"http://[0:0:0:0:0:0:0:1]/v1", "http://[::1]/v1"},
        {"http://[2001:DB8:0:0:1:0:0:1]", "http://[2001:db8::1:0:0:1]/"},
        {"http://127.1:8000", "http://127.0.0.1:8000/"},
        {"http://0x7f.0.0.1", "http://127.0.0.1/"},
        {"http://@box/v1", "http://box/v1"},
        {"http:\\\\box\\v1\\", "http://box/v1"},
        {"http://box/a/./b/../v1", "http://box/a/v1"},
        {"http://box/my models", "http://box/my%20models"},
        {"http://ollama.local./", "http://ollama.local./"},
    };
    for (const UrlCase& c : cases) {
        auto url = validate_endpoint_url(c.input);
        ASSERT_TRUE(url) << c.input << ": " << format_provider_error(url.error());
        EXPECT_EQ(url->text(), c.expected) << c.input;
    }
}

TEST(ValidateEndpointUrl, RefusesWithTheTextUsersRead) {
    const UrlCase cases[] = {
        {"192.168.1.20:8080", "invalid endpoint URL: relative URL without a base"},
        {"localhost:11434", "invalid endpoint URL: use http:// or https://"},
        {"ftp://files.example.com", "invalid endpoint URL: use http:// or https://"},
        {"http://user:secret@box/v1",
         "invalid endpoint URL: put credentials in the API key field, not the URL"},
        {"http://user@box/v1",
         "invalid endpoint URL: put credentials in the API key field, not the URL"},
        {"http://:secret@box",
         "invalid endpoint URL: put credentials in the API key field, not the URL"},
        {"http://box/v1?", "invalid endpoint URL: remove the ?query or #fragment"},
        {"http://box/v1#", "invalid endpoint URL: remove the ?query or #fragment"},
        {"http://box/v1?model=x", "invalid endpoint URL: remove the ?query or #fragment"},
        {"http://", "invalid endpoint URL: empty host"},
        {"http://box:99999", "invalid endpoint URL: invalid port number"},
        {"http://box:80a", "invalid endpoint URL: invalid port number"},
        {"http://[::1", "invalid endpoint URL: invalid IPv6 address"},
        {"http://256.1.1.1", "invalid endpoint URL: invalid IPv4 address"},
        {"http://bad host", "invalid endpoint URL: invalid domain character"},
        {"http://bücher.example",
         "invalid endpoint URL: host names beyond ASCII are not supported"},
    };
    for (const UrlCase& c : cases) {
        auto url = validate_endpoint_url(c.input);
        ASSERT_FALSE(url) << c.input << " gave " << url->text();
        EXPECT_EQ(url.error().kind, ProviderError::Kind::InvalidUrl);
        EXPECT_EQ(format_provider_error(url.error()), c.expected) << c.input;
    }
}

TEST(ClassifyEndpointHost, FollowsTheHostRules) {
    struct Case {
        std::string_view url;
        EndpointScope scope;
    };
    const Case cases[] = {
        {"http://gpu-box", EndpointScope::Private},
        {"http://Studio.LOCAL.", EndpointScope::Private},
        {"http://nas.lan", EndpointScope::Private},
        {"http://pi.home.arpa", EndpointScope::Private},
        {"http://box.tail1234.ts.net", EndpointScope::Tailscale},
        {"http://LOCALHOST.", EndpointScope::Loopback},
        {"http://api.localhost", EndpointScope::Loopback},
        {"http://api.example.com", EndpointScope::Public},
        {"http://...", EndpointScope::Private},
        {"http://127.8.9.10", EndpointScope::Loopback},
        {"http://100.64.0.1", EndpointScope::Tailscale},
        {"http://100.127.255.255", EndpointScope::Tailscale},
        {"http://100.63.255.255", EndpointScope::Public},
        {"http://100.128.0.0", EndpointScope::Public},
        {"http://172.15.0.1", EndpointScope::Public},
        {"http://172.16.0.1", EndpointScope::Private},
        {"http://172.32.0.1", EndpointScope::Public},
        {"http://169.254.1.1", EndpointScope::Private},
        {"http://0.0.0.0", EndpointScope::Public},
        {"http://255.255.255.255", EndpointScope::Public},
        {"http://[::ffff:192.168.1.2]", EndpointScope::Private},
        {"http://[::ffff:127.0.0.1]", EndpointScope::Loopback},
        {"http://[::1]", EndpointScope::Loopback},
        {"http://[fd7a:115c:a1e0::1]", EndpointScope::Tailscale},
        {"http://[fd00::1]", EndpointScope::Private},
        {"http://[fe80::1]", EndpointScope::Private},
        {"http://[2001:db8::1]", EndpointScope::Public},
        {"http://[::]", EndpointScope::Public},
    };
    for (const Case& c : cases) {
        auto url = validate_endpoint_url(c.url);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(classify_endpoint_host(*url), c.scope) << c.url;
    }
}

TEST(SameServer, ComparesOriginsOnly) {
    auto url = *validate_endpoint_url("http://10.0.0.5:11434/v1");
    EXPECT_TRUE(same_server("http://10.0.0.5:11434", url));
    EXPECT_TRUE(same_server("HTTP://10.0.0.5:11434/other/", url));
    EXPECT_FALSE(same_server("https://10.0.0.5:11434/v1", url));
    EXPECT_FALSE(same_server("http://10.0.0.5:11435/v1", url));
    EXPECT_FALSE(same_server("http://10.0.0.6:11434/v1", url));
    EXPECT_FALSE(same_server("not a url", url));
    auto plain = *validate_endpoint_url("http://box/v1");
    EXPECT_TRUE(same_server("http://box:80", plain));
}

TEST(ProviderEndpoint, KeysAndServerKeys) {
    auto empty_key = build_provider_endpoint(ProviderKind::Ollama, "http://box:11434", "");
    ASSERT_TRUE(empty_key);
    EXPECT_FALSE(empty_key->api_key);
    auto blank_key = build_provider_endpoint(ProviderKind::Ollama, "http://box:11434", " ");
    ASSERT_TRUE(blank_key);
    EXPECT_EQ(blank_key->api_key, " ");
    EXPECT_FALSE(build_provider_endpoint(ProviderKind::Ollama, "box", "secret"));

    EXPECT_EQ(server_key("http://10.0.0.5:1/"), "http://10.0.0.5:1/");
    EXPECT_EQ(server_key("http://10.0.0.5:1"), "http://10.0.0.5:1/");
    EXPECT_EQ(server_key("http://10.0.0.5:8080/v1//"), "http://10.0.0.5:8080/v1/");
}

TEST(ProviderError, DisplayAndCommandCodes) {
    auto status = ProviderError::http_status(404, "model not found", false, false);
    CommandError converted = convert_provider_error(status);
    EXPECT_EQ(converted.code, ErrorCode::Provider);
    EXPECT_EQ(converted.message, "the server answered 404: model not found");
    EXPECT_EQ(convert_provider_error(ProviderError::invalid_url("x")).code,
              ErrorCode::InvalidInput);
    EXPECT_EQ(convert_provider_error(ProviderError::cancelled()),
              (CommandError{ErrorCode::Cancelled, "cancelled"}));
    EXPECT_EQ(format_provider_error(ProviderError::timeout()),
              "the server did not respond in time");
    EXPECT_EQ(format_provider_error(ProviderError::connection_lost()),
              "the connection to the server was lost");
}

}  // namespace
}  // namespace praxle::providers
