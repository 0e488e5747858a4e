#include "praxle/discovery/probe.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "discovery_fixture.hpp"
#include "praxle/test_support/fake_model_server.hpp"

namespace praxle::discovery {
namespace {

using test_support::BindAddress;
using test_support::FakeHttpServer;
using test_support::FakeModel;
using test_support::FakeModelServer;
using test_support::Reply;
using test_support::ServerFlavor;
using testing::port_of;

ProbeTarget target(std::string label, std::string host, int port,
                   DiscoverySource source = DiscoverySource::Localhost) {
    return {std::move(label), std::move(host), {}, port_of(port), source};
}

ProbeOptions options() {
    ProbeOptions out;
    out.resolve = testing::table_resolver({});
    return out;
}

// A port of 127.0.0.1 that nothing listens on.
int closed_port() {
    FakeHttpServer server;
    int port = server.port();
    server.stop();
    return port;
}

FakeModel model(std::string id, std::optional<std::uint32_t> context = std::nullopt,
                std::vector<std::string> capabilities = {}) {
    FakeModel m;
    m.id = std::move(id);
    m.context_length = context;
    m.capabilities = std::move(capabilities);
    return m;
}

const std::string kOpenAiKeyError =
    R"({"object":"error","message":"Invalid API key","type":"invalid_request_error"})";

TEST(ProbeEndpoint, EmptyBatch) {
    providers::ProviderClient client;
    ProbeOutput out = probe_endpoint({}, client, options());
    EXPECT_TRUE(out.endpoints.empty());
    EXPECT_TRUE(out.open_ports.empty());
}

TEST(ProbeEndpoint, OllamaOnItsOwnPort) {
    FakeModelServer ollama(ServerFlavor::Ollama, {model("qwen3:8b", std::nullopt, {"tools"})},
                           BindAddress{"127.0.81.1", 11434});
    providers::ProviderClient client;
    ProbeOutput out =
        probe_endpoint({target("This computer", "127.0.81.1", 11434)}, client, options());
    ASSERT_EQ(out.endpoints.size(), 1u);
    const DiscoveredEndpoint& found = out.endpoints[0];
    EXPECT_EQ(found.base_url, "http://127.0.81.1:11434/");
    EXPECT_EQ(found.kind, ProviderKind::Ollama);
    EXPECT_EQ(found.server, "Ollama");
    EXPECT_EQ(found.scope, EndpointScope::Loopback);
    EXPECT_FALSE(found.requires_key);
    ASSERT_EQ(found.models.size(), 1u);
    EXPECT_EQ(found.models[0].id, "qwen3:8b");
    EXPECT_EQ(found.models[0].capabilities.tools, providers::Capability::Yes);
    // The Ollama listing answered first: the OpenAI-compatible one was never asked.
    EXPECT_EQ(ollama.count("/v1/models"), 0u);
    for (const auto& request : ollama.requests())
        EXPECT_FALSE(request.header("Authorization")) << request.path;
}

TEST(ProbeEndpoint, OllamaOnAnotherPortThroughTheFallback) {
    FakeModelServer ollama(ServerFlavor::Ollama, {model("llama3")});
    ollama.on("GET", "/v1/models", [](const auto&) {
        return Reply::json(R"({"object":"list","data":[{"id":"llama3","object":"model"}]})");
    });
    providers::ProviderClient client;
    std::string root = "http://127.0.0.1:" + std::to_string(ollama.port());

    ProbeOutput out = probe_endpoint({target("x", "127.0.0.1", ollama.port())}, client, options());
    ASSERT_EQ(out.endpoints.size(), 1u);
    EXPECT_EQ(out.endpoints[0].kind, ProviderKind::Ollama);
    EXPECT_EQ(out.endpoints[0].base_url, root + "/");
    EXPECT_EQ(out.endpoints[0].server, "Ollama");
    EXPECT_EQ(ollama.count("/api/version"), 1u);

    // The Ollama listing fails: the OpenAI-compatible answer that was held back is the result.
    ollama.script("GET", "/api/tags", {Reply::json(R"({"error":"broken"})", 500)});
    out = probe_endpoint({target("x", "127.0.0.1", ollama.port())}, client, options());
    ASSERT_EQ(out.endpoints.size(), 1u);
    EXPECT_EQ(out.endpoints[0].kind, ProviderKind::OpenAiCompatible);
    EXPECT_EQ(out.endpoints[0].base_url, root + "/v1");
    EXPECT_EQ(out.endpoints[0].server, "OpenAI-compatible");
    ASSERT_EQ(out.endpoints[0].models.size(), 1u);
    EXPECT_TRUE(out.open_ports.empty());
}

TEST(ProbeEndpoint, KnownServerSoftwareNeedsNoVersionCheck) {
    FakeModelServer vllm(ServerFlavor::Vllm, {model("Qwen/Qwen3-8B", 32768)});
    providers::ProviderClient client;
    ProbeOutput out = probe_endpoint({target("x", "127.0.0.1", vllm.port())}, client, options());
    ASSERT_EQ(out.endpoints.size(), 1u);
    EXPECT_EQ(out.endpoints[0].server, "vLLM");
    EXPECT_EQ(out.endpoints[0].kind, ProviderKind::OpenAiCompatible);
    EXPECT_EQ(out.endpoints[0].models.at(0).context_length, 32768u);
    EXPECT_EQ(vllm.count("/api/version"), 0u);
}

TEST(ProbeEndpoint, KeyRefusalsInTheOpenAiStyle) {
    FakeHttpServer openai;
    openai.script("GET", "/v1/models", {Reply::json(kOpenAiKeyError, 401)});
    FakeHttpServer ollama_port(BindAddress{"127.0.81.2", 11434});
    ollama_port.script("GET", "/api/tags",
                       {Reply::json(R"({"error":{"message":"no key","type":"auth"}})", 403)});
    providers::ProviderClient client;
    ProbeOutput out =
        probe_endpoint({target("a", "127.0.0.1", openai.port()), target("b", "127.0.81.2", 11434)},
                       client, options());
    ASSERT_EQ(out.endpoints.size(), 2u);
    EXPECT_EQ(out.endpoints[0].kind, ProviderKind::OpenAiCompatible);
    EXPECT_EQ(out.endpoints[0].server, "OpenAI-compatible");
    EXPECT_TRUE(out.endpoints[0].requires_key);
    EXPECT_TRUE(out.endpoints[0].models.empty());
    EXPECT_EQ(out.endpoints[1].kind, ProviderKind::Ollama);
    EXPECT_EQ(out.endpoints[1].server, "Ollama");
    EXPECT_TRUE(out.endpoints[1].requires_key);
}

TEST(ProbeEndpoint, StringErrorRefusalAsksForHealth) {
    FakeHttpServer server;
    server.script("GET", "/v1/models", {Reply::json(R"({"error":"Unauthorized"})", 401)});
    server.script("GET", "/health", {Reply::json(R"({"status":"ok"})")});
    providers::ProviderClient client;
    ProbeOutput out = probe_endpoint({target("a", "127.0.0.1", server.port())}, client, options());
    ASSERT_EQ(out.endpoints.size(), 1u);
    EXPECT_TRUE(out.endpoints[0].requires_key);
    EXPECT_EQ(out.endpoints[0].server, "OpenAI-compatible");
    EXPECT_EQ(server.count("/api/tags"), 0u);

    // "/health" refuses too: the next kind is tried, and "/" is never asked.
    server.script("GET", "/health", {Reply::json(R"({"error":"Unauthorized"})", 401)});
    out = probe_endpoint({target("a", "127.0.0.1", server.port())}, client, options());
    EXPECT_TRUE(out.endpoints.empty());
    EXPECT_EQ(out.open_ports, (std::vector<OpenPort>{{"a", port_of(server.port())}}));
    EXPECT_EQ(server.count("/api/tags"), 1u);
    EXPECT_EQ(server.count("/"), 0u);
}

TEST(ProbeEndpoint, OpenClosedAndSorted) {
    FakeHttpServer web_a;  // answers 404 to both listings
    FakeHttpServer web_b;
    FakeModelServer llama(ServerFlavor::LlamaCpp, {model("m")});
    int closed = closed_port();
    providers::ProviderClient client;
    ProbeOutput out = probe_endpoint(
        {target("web", "127.0.0.1", std::max(web_a.port(), web_b.port())),
         target("zeta", "127.0.0.1", llama.port()), target("closed", "127.0.0.1", closed),
         target("web", "127.0.0.1", std::min(web_a.port(), web_b.port())),
         target("alpha", "127.0.0.1", llama.port())},
        client, options());
    EXPECT_EQ(testing::labels_and_urls(out.endpoints),
              (std::vector<std::string>{
                  "alpha http://127.0.0.1:" + std::to_string(llama.port()) + "/v1",
                  "zeta http://127.0.0.1:" + std::to_string(llama.port()) + "/v1"}));
    EXPECT_EQ(out.endpoints[0].server, "llama.cpp");
    EXPECT_EQ(out.open_ports,
              (std::vector<OpenPort>{{"web", port_of(std::min(web_a.port(), web_b.port()))},
                                     {"web", port_of(std::max(web_a.port(), web_b.port()))}}));
}

TEST(ProbeEndpoint, AddressesTriedIPv4FirstAndNamePinned) {
    // A name reached at an address: the requests go to that address under the name.
    FakeModelServer server(ServerFlavor::LmStudio, {model("m")}, BindAddress{"127.0.81.3", 0});
    ProbeTarget pinned{
        "gpu-box",
        "gpu-box.invalid",
        {*platform::parse_ip_address("::1"), *platform::parse_ip_address("127.0.81.3")},
        port_of(server.port()),
        DiscoverySource::Lan};
    providers::ProviderClient client;
    ProbeOutput out = probe_endpoint({pinned}, client, options());
    ASSERT_EQ(out.endpoints.size(), 1u);
    EXPECT_EQ(out.endpoints[0].base_url,
              "http://gpu-box.invalid:" + std::to_string(server.port()) + "/v1");
    EXPECT_EQ(out.endpoints[0].server, "LM Studio");
    EXPECT_EQ(out.endpoints[0].scope, EndpointScope::Public);
    EXPECT_EQ(server.requests_to("/v1/models").at(0).header("Host"),
              "gpu-box.invalid:" + std::to_string(server.port()));
}

TEST(ProbeEndpoint, IPv6LoopbackBaseUrl) {
    std::unique_ptr<FakeModelServer> server;
    try {
        server = std::make_unique<FakeModelServer>(
            ServerFlavor::OpenAi, std::vector<FakeModel>{model("m")}, BindAddress{"::1", 0});
    } catch (...) {
    }
    if (!server || server->port() <= 0)
        GTEST_SKIP() << "no IPv6 loopback here";
    providers::ProviderClient client;
    ProbeOutput out =
        probe_endpoint({target("This computer", "[::1]", server->port())}, client, options());
    ASSERT_EQ(out.endpoints.size(), 1u);
    EXPECT_EQ(out.endpoints[0].base_url, "http://[::1]:" + std::to_string(server->port()) + "/v1");
}

}  // namespace
}  // namespace praxle::discovery
