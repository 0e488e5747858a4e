#include <limits>
#include <thread>
#include <unordered_set>

#include "praxle/base/text.hpp"
#include "praxle/base/thread_name.hpp"
#include "praxle/discovery/run.hpp"
#include "praxle/providers/endpoint.hpp"

namespace praxle::discovery {
namespace {

// Runs the source on a thread of its own, or in place when no thread can be started.
class SourceRun {
  public:
    template <typename F>
    explicit SourceRun(F work) {
        try {
            thread_ = std::thread([this, work] {
                set_current_thread_name("praxle-source");
                result_ = work();
            });
        } catch (...) {
            result_ = work();
        }
    }
    SourceResult take() {
        if (thread_.joinable())
            thread_.join();
        return std::move(result_);
    }

  private:
    SourceResult result_;
    std::thread thread_;
};

bool is_loopback_host(const providers::EndpointUrl& url) {
    switch (url.host_kind) {
        case providers::EndpointUrl::HostKind::Ipv4:
            return url.address[0] == 127;
        case providers::EndpointUrl::HostKind::Ipv6: {
            std::array<std::uint8_t, 16> one{};
            one[15] = 1;
            return url.address == one;
        }
        case providers::EndpointUrl::HostKind::Domain: {
            std::string name = trim_trailing_dots(ascii_lower(url.host));
            return name == "localhost" || name.ends_with(".localhost");
        }
    }
    return false;
}

std::uint32_t clamp_ms(std::chrono::steady_clock::duration elapsed) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    if (ms < 0)
        return 0;
    if (static_cast<std::uint64_t>(ms) > std::numeric_limits<std::uint32_t>::max())
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(ms);
}

}  // namespace

std::array<std::optional<SourceResult>, 3> discover_servers(const DiscoverySettings& settings,
                                                            std::span<const std::uint16_t> ports,
                                                            const providers::ProviderClient& client,
                                                            const DiscoveryEnv& env) {
    std::optional<SourceRun> lan;
    std::optional<SourceRun> tailnet;
    if (settings.lan_enabled)
        lan.emplace([&] { return scan_local_network(settings, ports, client, env); });
    if (settings.tailscale_enabled)
        tailnet.emplace([&] { return scan_tailnet(ports, client, env); });
    std::array<std::optional<SourceResult>, 3> results;
    results[0] = scan_this_computer(ports, client, env);
    if (lan)
        results[1] = lan->take();
    if (tailnet)
        results[2] = tailnet->take();
    return results;
}

std::string endpoint_key(const std::string& base_url) {
    auto url = providers::validate_endpoint_url(base_url);
    if (!url)
        return base_url;
    if (is_loopback_host(*url)) {
        url->host_kind = providers::EndpointUrl::HostKind::Ipv4;
        url->host = "127.0.0.1";
        url->address = {127, 0, 0, 1};
    }
    return url->text();
}

DiscoveryReport discover_endpoints(const DiscoverySettings& settings,
                                   const providers::ProviderClient& client,
                                   const DiscoveryEnv& env) {
    auto started = std::chrono::steady_clock::now();
    std::vector<std::uint16_t> ports = build_port_list(settings.ports);
    auto results = discover_servers(settings, ports, client, env);
    DiscoveryReport report;
    std::unordered_set<std::string> seen;
    for (std::optional<SourceResult>& result : results) {
        if (!result)
            continue;
        report.sources.push_back(std::move(result->summary));
        for (DiscoveredEndpoint& endpoint : result->endpoints) {
            if (seen.insert(endpoint_key(endpoint.base_url)).second)
                report.endpoints.push_back(std::move(endpoint));
        }
    }
    report.duration_ms = clamp_ms(std::chrono::steady_clock::now() - started);
    return report;
}

void write_report_json(std::string& out, const DiscoveryReport& report) {
    json::ObjectWriter obj(out);
    json::ArrayWriter endpoints = json::write_array_field(obj, "endpoints");
    for (const DiscoveredEndpoint& endpoint : report.endpoints)
        write_endpoint_json(endpoints.next(), endpoint);
    endpoints.close();
    json::ArrayWriter sources = json::write_array_field(obj, "sources");
    for (const SourceSummary& summary : report.sources)
        write_summary_json(sources.next(), summary);
    sources.close();
    json::write_u32_field(obj, "duration_ms", report.duration_ms);
    obj.close();
}

}  // namespace praxle::discovery
