#include "praxle/discovery/networks.hpp"

#include <gtest/gtest.h>

#include "discovery_fixture.hpp"

namespace praxle::discovery {
namespace {

using testing::adapter;
using testing::adapters;

TEST(ScanNetworks, VirtualAdapterNames) {
    struct Case {
        std::string name;
        bool is_virtual;
    };
    const std::vector<Case> cases{
        {"bridge100", true},
        {"Bridge101", true},
        {"bridge+250", true},
        {"bridge4294967296", false},
        {"bridge99", false},
        {"bridge0", false},
        {"bridge", false},
        {"bridge+", false},
        {"bridge-1", false},
        {"veth0a1b", true},
        {"vethernet 2", false},
        {"vEthernet (WSL)", true},
        {"vethernet (Default Switch)", true},
        {"DoCkEr0", true},
        {"br-1a2b", true},
        {"tailscale0", true},
        {"wg0", true},
        {"eth0", false},
        {"enp3s0", false},
        {"wlan0", false},
        {"", false},
        {"z", false},
        {"zt12", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_virtual_adapter(c.name), c.is_virtual) << c.name;
}

TEST(ScanNetworks, PrivateNetworksClampedDeduplicatedAndCut) {
    auto networks = private_scan_networks(adapters({
        adapter("lo", "127.0.0.1", "255.0.0.0"), adapter("eth0", "fd00::5"),
        adapter("eth0", "10.1.2.3", "255.0.0.0"),           // /8 scanned as its /24
        adapter("eth1", "192.168.7.9", "255.255.255.254"),  // /31 scanned as its /30
        adapter("eth2", "10.1.2.200", "255.255.255.0"),     // same /24: dropped
        adapter("docker0", "172.17.0.1", "255.255.0.0"),    // virtual
        adapter("eth3", "8.8.8.8", "255.255.255.0"),        // public
        adapter("eth4", "169.254.3.4", "255.255.0.0"),      // link-local
        adapter("eth5", "172.16.5.5", "255.255.255.0"),
        adapter("eth6", "192.168.50.1", "255.255.255.0"),
        adapter("eth7", "192.168.60.1", "255.255.255.0"),  // fifth: cut
    }));
    std::vector<std::string> texts;
    for (const ScanNetwork& network : networks)
        texts.push_back(network.address.text() + " " + network_range_text(network));
    EXPECT_EQ(texts, (std::vector<std::string>{"10.1.2.3 10.1.2.0/24", "192.168.7.9 192.168.7.8/30",
                                               "172.16.5.5 172.16.5.0/24",
                                               "192.168.50.1 192.168.50.0/24"}));
}

TEST(ScanNetworks, SubnetHostsLeaveOutOwnAndSkippedAddresses) {
    ScanNetwork slash30{*platform::parse_ip_address("192.168.7.9"), 0xC0A80708u, 30};
    auto hosts = subnet_hosts({slash30}, {});
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0].text(), "192.168.7.10");

    ScanNetwork slash24{*platform::parse_ip_address("10.0.0.1"), 0x0A000000u, 24};
    AddressSet skip{*platform::parse_ip_address("10.0.0.7"),
                    *platform::parse_ip_address("fd00::7")};
    hosts = subnet_hosts({slash24, slash30}, skip);
    ASSERT_EQ(hosts.size(), 252u + 1u);
    EXPECT_EQ(hosts.front().text(), "10.0.0.2");
    EXPECT_EQ(hosts[252 - 1].text(), "10.0.0.254");
    EXPECT_EQ(hosts.back().text(), "192.168.7.10");
    for (const IpAddress& host : hosts)
        EXPECT_NE(host.text(), "10.0.0.7");

    std::vector<ScanNetwork> four(4, slash24);
    EXPECT_EQ(subnet_hosts(four, {}).size(), 4u * 253u);
}

TEST(ScanNetworks, FailedEnumerationGivesNothing) {
    AdapterSource failing = [] { return std::optional<std::vector<AdapterEntry>>(); };
    EXPECT_TRUE(private_scan_networks(failing).empty());
    EXPECT_TRUE(local_addresses(failing).empty());
    EXPECT_EQ(subnet_ranges_json(failing), "[]");
}

TEST(ScanNetworks, LocalAddressesAndRangesFromAdapters) {
    auto source =
        adapters({adapter("lo", "127.0.0.1", "255.0.0.0"), adapter("lo", "::1"),
                  adapter("eth0", "192.168.1.20", "255.255.255.0"), adapter("eth0", "fe80::1")});
    AddressSet local = local_addresses(source);
    EXPECT_EQ(local.size(), 4u);
    EXPECT_TRUE(local.contains(*platform::parse_ip_address("::1")));
    EXPECT_EQ(subnet_ranges_json(source), R"(["192.168.1.0/24"])");
}

TEST(ScanNetworks, RealAdaptersAnswerAnArray) {
    std::string ranges = subnet_ranges_json(platform::list_adapter_entries);
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.front(), '[');
    EXPECT_EQ(ranges.back(), ']');
}

}  // namespace
}  // namespace praxle::discovery
