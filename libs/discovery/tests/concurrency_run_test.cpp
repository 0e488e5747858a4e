// A discovery run with its sources side by side, lookups left behind when they take too long,
// and fake servers answering from their own threads: under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "discovery_fixture.hpp"
#include "praxle/test_support/fake_model_server.hpp"
#include "praxle/test_support/hang_bound.hpp"

namespace praxle::discovery {
namespace {

using test_support::BindAddress;
using test_support::FakeModelServer;
using test_support::ServerFlavor;

TEST(DiscoveryRun, SourcesSideBySideWithAbandonedLookups) {
    FakeModelServer mine(ServerFlavor::Vllm, {});
    FakeModelServer lan(ServerFlavor::LlamaCpp, {}, BindAddress{"127.0.85.1", mine.port()});
    auto release = std::make_shared<std::atomic<bool>>(false);
    DiscoveryEnv env = testing::loopback_env();
    env.lookup_time_limit = std::chrono::milliseconds(100);
    auto table = testing::table_resolver({{"box.lan", {"127.0.85.1"}}});
    env.resolve = [release, table](const std::string& host) {
        if (host.starts_with("slow")) {
            (void)test_support::poll_until([&] { return release->load(); });
        }
        return table(host);
    };
    DiscoverySettings settings;
    settings.ports = {testing::port_of(mine.port())};
    settings.lan_enabled = true;
    for (int i = 0; i < 10; ++i)
        settings.lan_hosts.push_back("slow" + std::to_string(i) + ".lan");
    settings.lan_hosts.push_back("box.lan");
    providers::ProviderClient client;
    DiscoveryReport report = discover_endpoints(settings, client, env);
    release->store(true);
    ASSERT_EQ(report.sources.size(), 2u);
    EXPECT_EQ(report.sources[0].found, 1u);
    EXPECT_EQ(report.sources[1].found, 1u);
    EXPECT_EQ(report.sources[1].scanned, "box.lan, ports " + std::to_string(mine.port()));
    EXPECT_EQ(testing::labels_and_urls(report.endpoints),
              (std::vector<std::string>{
                  "This computer http://127.0.0.1:" + std::to_string(mine.port()) + "/v1",
                  "box.lan http://box.lan:" + std::to_string(mine.port()) + "/v1"}));
}

}  // namespace
}  // namespace praxle::discovery
