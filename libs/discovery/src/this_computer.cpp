#include <unordered_set>

#include "praxle/discovery/run.hpp"
#include "praxle/providers/endpoint.hpp"

namespace praxle::discovery {

std::vector<std::uint16_t> dedupe_ports(std::span<const std::uint16_t> ports) {
    std::vector<std::uint16_t> out;
    for (std::uint16_t port : ports) {
        if (port != 0 && std::find(out.begin(), out.end(), port) == out.end())
            out.push_back(port);
    }
    return out;
}

std::vector<std::uint16_t> build_port_list(std::span<const std::uint16_t> ports) {
    std::vector<std::uint16_t> list = dedupe_ports(ports);
    if (list.empty())
        return {11434, 1234, 8000, 8080, 1337};
    if (list.size() > kMaxPorts)
        list.resize(kMaxPorts);
    return list;
}

std::vector<ProbeTarget> loopback_targets(std::span<const std::uint16_t> ports,
                                          const std::string& host) {
    std::vector<ProbeTarget> targets;
    for (std::uint16_t port : ports)
        targets.push_back({"This computer", host, {}, port, DiscoverySource::Localhost});
    return targets;
}

SourceResult scan_this_computer(std::span<const std::uint16_t> ports,
                                const providers::ProviderClient& client, const DiscoveryEnv& env) {
    SourceResult result;
    std::vector<ProbeTarget> first = loopback_targets(ports, "127.0.0.1");
    std::size_t checked = first.size();
    result.endpoints = probe_endpoint(std::move(first), client, env.probe).endpoints;

    std::unordered_set<std::uint16_t> answered;
    for (const DiscoveredEndpoint& endpoint : result.endpoints) {
        if (auto url = providers::validate_endpoint_url(endpoint.base_url))
            answered.insert(url->port_or_default());
    }
    std::vector<ProbeTarget> second;
    for (ProbeTarget& target : loopback_targets(ports, "[::1]")) {
        if (!answered.contains(target.port))
            second.push_back(std::move(target));
    }
    checked += second.size();
    for (DiscoveredEndpoint& endpoint :
         probe_endpoint(std::move(second), client, env.probe).endpoints) {
        result.endpoints.push_back(std::move(endpoint));
    }

    result.summary.source = DiscoverySource::Localhost;
    result.summary.scanned = "127.0.0.1 and ::1, ports " + join_ports(ports);
    result.summary.checked = static_cast<std::uint32_t>(checked);
    result.summary.found = static_cast<std::uint32_t>(result.endpoints.size());
    return result;
}

}  // namespace praxle::discovery
