#include "praxle/discovery/run.hpp"

#include <gtest/gtest.h>

#include "discovery_fixture.hpp"
#include "praxle/test_support/fake_model_server.hpp"

namespace praxle::discovery {
namespace {

using test_support::BindAddress;
using test_support::FakeHttpServer;
using test_support::FakeModelServer;
using test_support::ServerFlavor;
using testing::port_of;

TEST(PortList, Rule) {
    using Ports = std::vector<std::uint16_t>;
    const Ports defaults{11434, 1234, 8000, 8080, 1337};
    Ports fifteen;
    for (std::uint16_t p = 9001; p <= 9015; ++p)
        fifteen.push_back(p);
    struct Case {
        Ports configured;
        Ports list;
    };
    const std::vector<Case> cases{
        {{0, 8080, 8080, 1234}, {8080, 1234}},
        {{}, defaults},
        {{0, 0}, defaults},
        {fifteen, Ports(fifteen.begin(), fifteen.begin() + 12)},
        {{5, 0, 4, 5, 4, 3}, {5, 4, 3}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(build_port_list(c.configured), c.list);
}

int closed_port() {
    FakeHttpServer server;
    int port = server.port();
    server.stop();
    return port;
}

TEST(ThisComputer, IPv6LoopbackOnlyOnPortsWithoutAnAnswer) {
    FakeModelServer server(ServerFlavor::LlamaCpp, {});
    int closed = closed_port();
    const std::vector<std::uint16_t> ports{port_of(closed), port_of(server.port())};
    providers::ProviderClient client;
    SourceResult result = scan_this_computer(ports, client, testing::loopback_env());
    EXPECT_EQ(result.summary,
              (SourceSummary{DiscoverySource::Localhost,
                             "127.0.0.1 and ::1, ports " + join_ports(ports), 3, 1, std::nullopt}));
    ASSERT_EQ(result.endpoints.size(), 1u);
    EXPECT_EQ(result.endpoints[0].host_label, "This computer");

    server.stop();
    result = scan_this_computer(ports, client, testing::loopback_env());
    EXPECT_EQ(result.summary.checked, 4u);
    EXPECT_EQ(result.summary.found, 0u);
}

TEST(EndpointKey, LoopbackHostsShareOneKey) {
    const std::string key = endpoint_key("http://127.0.0.1:8000/v1");
    for (std::string url : {"http://127.0.0.2:8000/v1", "http://[::1]:8000/v1",
                            "http://LOCALHOST.:8000/v1", "http://localhost..:8000/v1",
                            "http://x.localhost:8000/v1", "HTTP://Box.Localhost:8000/v1/"}) {
        EXPECT_EQ(endpoint_key(url), key) << url;
    }
    for (std::string url :
         {"http://127.0.0.1:8001/v1", "http://127.0.0.1:8000/", "https://127.0.0.1:8000/v1",
          "http://gpu-box:8000/v1", "http://localhostx:8000/v1"}) {
        EXPECT_NE(endpoint_key(url), key) << url;
    }
    EXPECT_EQ(endpoint_key("not a url"), "not a url");
}

TEST(DiscoverEndpoints, OnlyThisComputerWhenTheOthersAreOff) {
    FakeModelServer server(ServerFlavor::Vllm, {});
    DiscoverySettings settings;
    settings.ports = {port_of(server.port())};
    settings.scan_subnet = true;  // acts only with the local network on
    providers::ProviderClient client;
    DiscoveryReport report = discover_endpoints(settings, client, testing::loopback_env());
    ASSERT_EQ(report.sources.size(), 1u);
    EXPECT_EQ(report.sources[0].source, DiscoverySource::Localhost);
    ASSERT_EQ(report.endpoints.size(), 1u);
    std::string out;
    write_report_json(out, report);
    EXPECT_TRUE(
        out.starts_with(R"({"endpoints":[{"source":"localhost","host_label":"This computer",)"))
        << out;
    EXPECT_NE(
        out.find(R"(],"sources":[{"source":"localhost","scanned":"127.0.0.1 and ::1, ports )"),
        std::string::npos);
    EXPECT_NE(out.find(R"("note":null}],"duration_ms":)"), std::string::npos);
}

}  // namespace
}  // namespace praxle::discovery
