#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "discovery_fixture.hpp"
#include "praxle/test_support/fake_model_server.hpp"
#include "praxle/test_support/hang_bound.hpp"

namespace praxle::discovery {
namespace {

using test_support::BindAddress;
using test_support::FakeHttpServer;
using test_support::FakeModel;
using test_support::FakeModelServer;
using test_support::ServerFlavor;
using testing::port_of;

TEST(HostCheck, EntriesAcceptedAndRefused) {
    DiscoveryEnv env = testing::loopback_env();
    env.resolve = testing::table_resolver({
        {"gpu-box", {"192.168.1.40"}},
        {"mixed.example", {"8.8.8.8", "10.0.0.9"}},
        {"public.example", {"8.8.4.4"}},
        {"nowhere.example", {}},
    });
    struct Case {
        std::string entry;
        std::string refusal;  // empty: accepted
        std::string host = {};
        std::vector<std::string> addresses = {};
    };
    const std::vector<Case> cases{
        {"gpu-box:8080", "enter just a host name or IP address"},
        {"gpu-box/v1", "enter just a host name or IP address"},
        {"http://gpu-box/", "", "gpu-box", {"192.168.1.40"}},
        {"http://http://https://gpu-box//", "", "gpu-box", {"192.168.1.40"}},
        {"8.8.8.8", "it is a public address; add it as a provider instead"},
        {"public.example", "it is a public address; add it as a provider instead"},
        {"mixed.example", "", "mixed.example", {"10.0.0.9"}},
        {"unknown.example", "could not resolve the name"},
        {"nowhere.example", "could not resolve the name"},
        // The port stays attached to the bracketed address, which is then no address.
        {"[::1]:8080", "could not resolve the name"},
        {"::1", "", "[::1]", {"::1"}},
        {"[fd00:0::5]", "", "[fd00::5]", {"fd00::5"}},
        {"127.0.0.2", "", "127.0.0.2", {"127.0.0.2"}},
        {"100.101.1.2", "", "100.101.1.2", {"100.101.1.2"}},
    };
    for (const Case& c : cases) {
        HostCheck check = check_host_entry(c.entry, env);
        if (!c.refusal.empty()) {
            EXPECT_FALSE(check.candidate) << c.entry;
            EXPECT_EQ(check.refusal, c.refusal) << c.entry;
            continue;
        }
        ASSERT_TRUE(check.candidate) << c.entry << ": " << check.refusal;
        EXPECT_EQ(check.candidate->label, c.entry);
        EXPECT_EQ(check.candidate->host, c.host) << c.entry;
        std::vector<std::string> addresses;
        for (const IpAddress& address : check.candidate->addresses)
            addresses.push_back(address.text());
        EXPECT_EQ(addresses, c.addresses) << c.entry;
    }
}

TEST(HostCheck, SlowLookupIsGivenUpAndTheRestGoesOn) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    DiscoveryEnv env = testing::loopback_env();
    // Long enough that the fast lookup never runs out of time on a busy machine.
    env.lookup_time_limit = std::chrono::milliseconds(1500);
    auto fast = testing::table_resolver({{"fast.lan", {"127.0.0.9"}}});
    env.resolve = [release, fast](const std::string& host) {
        if (host == "slow.lan") {
            (void)test_support::poll_until([&] { return release->load(); });
        }
        return fast(host);
    };
    DiscoverySettings settings;
    settings.lan_enabled = true;
    settings.lan_hosts = {"slow.lan", "fast.lan"};
    FakeHttpServer nothing;
    const std::vector<std::uint16_t> ports{port_of(nothing.port())};
    providers::ProviderClient client;
    SourceResult result = scan_local_network(settings, ports, client, env);
    release->store(true);
    EXPECT_EQ(result.summary.note,
              "skipped slow.lan: looking up the name took too long; "
              "fast.lan: nothing answered on these ports");
    EXPECT_EQ(result.summary.scanned, "fast.lan, ports " + std::to_string(nothing.port()));
}

TEST(LocalNetwork, TypedHostsWithoutServersGetNotes) {
    FakeHttpServer two_a(BindAddress{"127.0.82.11", 0});
    FakeHttpServer two_b(BindAddress{"127.0.82.11", 0});
    FakeHttpServer one(BindAddress{"127.0.82.10", two_a.port()});
    FakeModelServer server(ServerFlavor::Vllm, {}, BindAddress{"127.0.82.12", two_b.port()});
    FakeHttpServer also_open(BindAddress{"127.0.82.12", two_a.port()});
    DiscoveryEnv env = testing::loopback_env();
    DiscoverySettings settings;
    settings.lan_enabled = true;
    settings.lan_hosts = {"127.0.82.9", "127.0.82.10", "127.0.82.11", "bad:1", "127.0.82.12"};
    std::uint16_t low = port_of(std::min(two_a.port(), two_b.port()));
    std::uint16_t high = port_of(std::max(two_a.port(), two_b.port()));
    const std::vector<std::uint16_t> ports{port_of(two_a.port()), port_of(two_b.port())};
    providers::ProviderClient client;
    SourceResult result = scan_local_network(settings, ports, client, env);
    EXPECT_EQ(result.summary.scanned,
              "127.0.82.9, 127.0.82.10, 127.0.82.11, 127.0.82.12, ports " + join_ports(ports));
    EXPECT_EQ(result.summary.note,
              "skipped bad:1: enter just a host name or IP address; "
              "127.0.82.9: nothing answered on these ports; "
              "127.0.82.10: port " +
                  std::to_string(two_a.port()) +
                  " is open, but no model server answered; "
                  "127.0.82.11: ports " +
                  std::to_string(low) + ", " + std::to_string(high) +
                  " are open, but no model server answered");
    EXPECT_EQ(result.summary.checked, 8u);
    EXPECT_EQ(result.summary.found, 1u);
    ASSERT_EQ(result.endpoints.size(), 1u);
    EXPECT_EQ(result.endpoints[0].host_label, "127.0.82.12");
    EXPECT_EQ(result.endpoints[0].source, DiscoverySource::Lan);
    EXPECT_EQ(result.endpoints[0].scope, EndpointScope::Loopback);
}

TEST(LocalNetwork, NothingToScan) {
    DiscoveryEnv env = testing::loopback_env();
    providers::ProviderClient client;
    const std::vector<std::uint16_t> ports{9};
    struct Case {
        std::vector<std::string> hosts;
        bool subnet;
        std::string note;
    };
    const std::vector<Case> cases{
        {{}, false, "add hosts to check, or turn on subnet scanning"},
        {{" ", "\u00a0\t"}, false, "add hosts to check, or turn on subnet scanning"},
        {{}, true, "no private IPv4 network found to scan"},
        {{"8.8.8.8"},
         false,
         "skipped 8.8.8.8: it is a public address; add it as a provider instead"},
    };
    for (const Case& c : cases) {
        DiscoverySettings settings;
        settings.lan_enabled = true;
        settings.lan_hosts = c.hosts;
        settings.scan_subnet = c.subnet;
        SourceResult result = scan_local_network(settings, ports, client, env);
        EXPECT_EQ(result.summary.scanned, "nothing");
        EXPECT_EQ(result.summary.note, c.note);
        EXPECT_EQ(result.summary.checked, 0u);
        EXPECT_EQ(result.summary.found, 0u);
    }
}

TEST(LocalNetwork, EntriesTrimmedCutAndDeduplicated) {
    std::map<std::string, std::vector<std::string>> names;
    std::vector<std::string> hosts{"", "  "};
    for (int i = 0; i < 40; ++i) {
        std::string name = "host" + std::to_string(i) + ".lan";
        names[name] = {"127.0.83." + std::to_string(i + 1)};
        hosts.push_back("\u3000" + name + "\u2003");
    }
    hosts.insert(hosts.begin() + 3, "HOST0.LAN");  // a case-only repeat of the first
    names["HOST0.LAN"] = {"127.0.83.1"};
    std::atomic<int> lookups{0};
    DiscoveryEnv env = testing::loopback_env();
    auto table = testing::table_resolver(names);
    env.resolve = [&lookups, table](const std::string& host) {
        ++lookups;
        return table(host);
    };
    DiscoverySettings settings;
    settings.lan_enabled = true;
    settings.lan_hosts = hosts;
    FakeHttpServer nothing;
    const std::vector<std::uint16_t> ports{port_of(nothing.port())};
    providers::ProviderClient client;
    SourceResult result = scan_local_network(settings, ports, client, env);
    EXPECT_EQ(lookups.load(), 32);
    std::string expected;
    for (int i = 0; i < 31; ++i)
        expected += "host" + std::to_string(i) + ".lan, ";
    EXPECT_EQ(result.summary.scanned, expected + "ports " + std::to_string(nothing.port()));
    EXPECT_EQ(result.summary.checked, 31u);
    EXPECT_EQ(result.summary.note->find("HOST0.LAN"), std::string::npos);
    EXPECT_EQ(result.summary.note->find("host31.lan"), std::string::npos);
}

}  // namespace
}  // namespace praxle::discovery
