#include <gtest/gtest.h>

#include <filesystem>

#include "discovery_fixture.hpp"
#include "praxle/test_support/fake_model_server.hpp"
#include "praxle/test_support/scoped_env.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::discovery {
namespace {

using nlohmann::json;
using test_support::BindAddress;
using test_support::FakeModel;
using test_support::FakeModelServer;
using test_support::ServerFlavor;
using testing::port_of;

json peer(std::string host, std::vector<std::string> ips, bool online = true) {
    json p = {{"TailscaleIPs", ips}, {"Online", online}};
    if (!host.empty())
        p["HostName"] = host;
    return p;
}

std::vector<std::string> names(const TailnetPeers& peers) {
    std::vector<std::string> out;
    for (const TailnetPeer& p : peers.kept)
        out.push_back(p.name + "@" + p.address.text());
    return out;
}

TEST(TailnetPeers, Selection) {
    json shared = peer("friend", {"100.64.0.20"}, false);
    shared["ShareeNode"] = true;
    json rented = peer("exit", {"100.64.0.21"});
    rented["ExitNodeOption"] = true;
    rented["Location"] = {{"City", "Oslo"}};
    json plain_exit = peer("exit-no-location", {"100.64.0.22"});
    plain_exit["ExitNodeOption"] = true;
    json status = {{"BackendState", "Running"},
                   {"Peer",
                    {{"k09", peer("Beta", {"100.64.0.9"})},
                     {"k01", peer("beta", {"100.64.0.1"})},  // equal key: Peer key order decides
                     {"k02", peer("", {"fd7a:115c:a1e0::2", "nonsense"})},
                     {"k03", peer("alpha", {"fd7a:115c:a1e0::3", "100.64.0.3"})},
                     {"k04", peer("gone", {"100.64.0.4"}, false)},
                     {"k05", shared},
                     {"k06", rented},
                     {"k07", plain_exit},
                     {"k08", peer("no-address", {"bad"})},
                     {"k10", 7},
                     {"k11", peer("Émile", {"100.64.0.11"})},
                     {"k12", peer("zed", {"100.64.0.12"})}}}};
    TailnetPeers peers = select_tailnet_peers(status);
    EXPECT_EQ(names(peers),
              (std::vector<std::string>{"alpha@100.64.0.3", "beta@100.64.0.1", "Beta@100.64.0.9",
                                        "exit-no-location@100.64.0.22",
                                        "fd7a:115c:a1e0::2@fd7a:115c:a1e0::2", "zed@100.64.0.12",
                                        "Émile@100.64.0.11"}));
    EXPECT_EQ(peers.offline, 2u);  // "gone" and the value that is no object
    EXPECT_EQ(peers.shared_or_rented, 2u);
    EXPECT_EQ(peers.past_limit, 0u);
    const std::vector<std::uint16_t> ports{8000};
    auto targets = peer_port_targets(peers.kept, ports);
    EXPECT_EQ(targets[4].host, "[fd7a:115c:a1e0::2]");
    EXPECT_EQ(targets[4].source, DiscoverySource::Tailscale);
    EXPECT_TRUE(targets[4].addresses.empty());
}

TEST(TailnetPeers, LimitAndNotes) {
    json map = json::object();
    for (int i = 0; i < 70; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "peer%02d", 69 - i);
        map["k" + std::to_string(100 + i)] = peer(name, {"100.64.1." + std::to_string(i + 1)});
    }
    TailnetPeers peers = select_tailnet_peers({{"BackendState", "Running"}, {"Peer", map}});
    ASSERT_EQ(peers.kept.size(), 64u);
    EXPECT_EQ(peers.kept.front().name, "peer00");
    EXPECT_EQ(peers.kept.back().name, "peer63");
    EXPECT_EQ(tailnet_notes(peers),
              std::vector<std::string>{"6 online peers not checked, past the limit of 64"});

    struct Case {
        TailnetPeers peers;
        std::vector<std::string> notes;
    };
    const std::vector<Case> cases{
        {{{}, 1, 1, 1},
         {"1 offline peer skipped", "1 shared or rented node skipped",
          "1 online peer not checked, past the limit of 64"}},
        {{{}, 2, 3, 0}, {"2 offline peers skipped", "3 shared or rented nodes skipped"}},
        {{{}, 0, 0, 0}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tailnet_notes(c.peers), c.notes);
    const std::vector<std::uint16_t> ports{11434, 8000};
    EXPECT_EQ(tailnet_scanned({}, ports), "no online peers");
    TailnetPeers one{{{"gpu", *platform::parse_ip_address("100.64.0.1")}}, 0, 0, 0};
    EXPECT_EQ(tailnet_scanned(one, ports), "1 online peer (gpu), ports 11434, 8000");
}

struct FakeProgram {
    test_support::TempDir dir{"praxle-tailnet"};
    test_support::ScopedEnv env;
    FakeProgram(std::string mode, const std::optional<json>& status) {
        env.set("FAKE_TAILSCALE_MODE", mode);
        env.unset("FAKE_TAILSCALE_LOG");
        if (status) {
            test_support::write_file(dir / "status.json", status->dump());
            env.set("FAKE_TAILSCALE_STATUS", (dir / "status.json").string());
        } else {
            env.unset("FAKE_TAILSCALE_STATUS");
        }
    }
};

TEST(Tailnet, FailuresEndTheSource) {
    struct Case {
        std::string mode;
        std::optional<json> status;
        bool installed;
        std::string note;
    };
    const std::vector<Case> cases{
        {"ok", std::nullopt, false, "Tailscale is not installed"},
        {"stderr", std::nullopt, true,
         "could not read Tailscale status: failed to connect to local tailscaled; it doesn't "
         "appear to be running"},
        {"ok", json{{"BackendState", "Stopped"}}, true, "Tailscale is not connected (Stopped)"},
        {"ok", json{{"Peer", json::object()}}, true, "Tailscale is not connected (Unknown)"},
    };
    providers::ProviderClient client;
    const std::vector<std::uint16_t> ports{9};
    for (const Case& c : cases) {
        FakeProgram program(c.mode, c.status);
        DiscoveryEnv env = testing::loopback_env();
        if (c.installed)
            env.tailscale.candidates = {PRAXLE_FAKE_TAILSCALE};
        SourceResult result = scan_tailnet(ports, client, env);
        EXPECT_EQ(result.summary,
                  (SourceSummary{DiscoverySource::Tailscale, "nothing", 0, 0, c.note}));
        EXPECT_TRUE(result.endpoints.empty());
    }
    FakeProgram program("ok", json{{"BackendState", "Running"}});
    DiscoveryEnv env = testing::loopback_env();
    env.tailscale.candidates = {PRAXLE_FAKE_TAILSCALE};
    EXPECT_EQ(scan_tailnet(ports, client, env).summary,
              (SourceSummary{DiscoverySource::Tailscale, "no online peers", 0, 0, std::nullopt}));
}

TEST(Tailnet, RecordedStatusFindsPeersAtLoopback) {
    FakeModelServer gpu(ServerFlavor::Vllm, {}, BindAddress{"127.0.0.4", 0});
    FakeProgram program("ok", std::nullopt);
    DiscoveryEnv env = testing::loopback_env();
    env.tailscale.candidates = {PRAXLE_FAKE_TAILSCALE};
    providers::ProviderClient client;
    const std::vector<std::uint16_t> ports{port_of(gpu.port())};
    SourceResult result = scan_tailnet(ports, client, env);
    EXPECT_EQ(
        result.summary,
        (SourceSummary{DiscoverySource::Tailscale,
                       "2 online peers (gpu-box, laptop), ports " + std::to_string(gpu.port()), 2,
                       1, "1 offline peer skipped; 2 shared or rented nodes skipped"}));
    ASSERT_EQ(result.endpoints.size(), 1u);
    EXPECT_EQ(result.endpoints[0].host_label, "gpu-box");
    EXPECT_EQ(result.endpoints[0].base_url,
              "http://127.0.0.4:" + std::to_string(gpu.port()) + "/v1");
}

}  // namespace
}  // namespace praxle::discovery
