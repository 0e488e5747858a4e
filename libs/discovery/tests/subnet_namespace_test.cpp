// The subnet scan over a real private network: two network namespaces made by the test and
// joined by a veth pair, none of the machine's own interfaces in either. The scanner runs in
// the first (its adapters read by getifaddrs there), the fake servers in the second.
#include <gtest/gtest.h>

#include <memory>

#include "discovery_fixture.hpp"
#include "praxle/test_support/fake_model_server.hpp"
#include "praxle/test_support/net_namespace.hpp"

namespace praxle::discovery {
namespace {

using test_support::BindAddress;
using test_support::FakeModelServer;
using test_support::ServerFlavor;
using Namespace = test_support::NetNamespace;

TEST(SubnetScan, FindsTheServersOfAPrivateNetworkAndNeverItself) {
    Namespace scanner;
    Namespace peers;
    if (!scanner.ready() || !peers.ready())
        GTEST_SKIP() << "network namespaces cannot be made here";
    std::string peer_pid = std::to_string(peers.pid());
    bool wired = scanner.run("ip link add sc0 type veth peer name pe0") &&
                 scanner.run("ip link set pe0 netns " + peer_pid) &&
                 scanner.run("ip addr add 10.250.0.1/24 dev sc0") &&
                 scanner.run("ip link set sc0 up") && scanner.run("ip link set lo up") &&
                 peers.run("ip addr add 10.250.0.2/24 dev pe0") &&
                 peers.run("ip addr add 10.250.0.3/24 dev pe0") &&
                 peers.run("ip link set pe0 up") && peers.run("ip link set lo up");
    if (!wired)
        GTEST_SKIP() << "a veth pair cannot be set up between the namespaces here";

    std::unique_ptr<FakeModelServer> subnet_server, typed_server, own_server;
    int port = 0;
    ASSERT_TRUE(peers.on_thread([&] {
        subnet_server = std::make_unique<FakeModelServer>(ServerFlavor::Vllm,
                                                          std::vector<test_support::FakeModel>{},
                                                          BindAddress{"10.250.0.2", 0});
        port = subnet_server->port();
        typed_server = std::make_unique<FakeModelServer>(ServerFlavor::LlamaCpp,
                                                         std::vector<test_support::FakeModel>{},
                                                         BindAddress{"10.250.0.3", port});
    }));
    ASSERT_GT(port, 0);

    SourceResult result;
    ASSERT_TRUE(scanner.on_thread([&] {
        // A server on the scanner's own address: a scan that probed it would find it.
        own_server = std::make_unique<FakeModelServer>(ServerFlavor::Vllm,
                                                       std::vector<test_support::FakeModel>{},
                                                       BindAddress{"10.250.0.1", port});
        DiscoveryEnv env = testing::loopback_env();
        env.adapters = platform::list_adapter_entries;
        DiscoverySettings settings;
        settings.lan_enabled = true;
        settings.scan_subnet = true;
        settings.lan_hosts = {"10.250.0.3"};
        const std::vector<std::uint16_t> ports{testing::port_of(port)};
        providers::ProviderClient client;
        result = scan_local_network(settings, ports, client, env);
    }));

    const std::string p = std::to_string(port);
    EXPECT_EQ(testing::labels_and_urls(result.endpoints),
              (std::vector<std::string>{"10.250.0.2 http://10.250.0.2:" + p + "/v1",
                                        "10.250.0.3 http://10.250.0.3:" + p + "/v1"}));
    EXPECT_EQ(result.endpoints[0].scope, EndpointScope::Private);
    EXPECT_EQ(result.summary.scanned, "10.250.0.3, 10.250.0.0/24, ports " + p);
    EXPECT_EQ(result.summary.checked, 1u + 252u);  // the typed host, then 254 less it and .1
    EXPECT_EQ(result.summary.found, 2u);
    EXPECT_EQ(result.summary.note, std::nullopt);
    EXPECT_EQ(own_server->requests().size(), 0u);
    EXPECT_EQ(typed_server->count("/v1/models"), 1u);  // probed once, as the typed host
}

}  // namespace
}  // namespace praxle::discovery
