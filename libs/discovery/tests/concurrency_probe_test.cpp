// The batch probe's window under ThreadSanitizer too: never more than 48 targets at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "discovery_fixture.hpp"
#include "praxle/discovery/probe.hpp"
#include "praxle/test_support/fake_http_server.hpp"

namespace praxle::discovery {
namespace {

using test_support::RawTcpServer;

// Each HTTP request is held until 48 are in flight at once (or a second has passed), then
// answered 404; the connections the probe opens only to test the port send nothing.
TEST(ProbeEndpoint, NeverMoreThan48AtOnce) {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t in_flight = 0;
    std::size_t most = 0;
    RawTcpServer server([&](RawTcpServer::Connection& connection) {
        std::string request = connection.read_request();
        if (request.empty())
            return;
        {
            std::unique_lock lock(mutex);
            most = std::max(most, ++in_flight);
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(1), [&] { return in_flight >= 48; });
            --in_flight;
        }
        connection.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    std::vector<ProbeTarget> targets;
    for (int i = 0; i < 120; ++i)
        targets.push_back(ProbeTarget{"t" + std::to_string(1000 + i),
                                      "127.0.0.1",
                                      {},
                                      testing::port_of(server.port()),
                                      DiscoverySource::Localhost});
    providers::ProviderClient client;
    ProbeOptions options;
    options.resolve = testing::table_resolver({});
    ProbeOutput out = probe_endpoint(std::move(targets), client, options);
    EXPECT_EQ(out.open_ports.size(), 120u);
    EXPECT_EQ(most, 48u);
}

}  // namespace
}  // namespace praxle::discovery
