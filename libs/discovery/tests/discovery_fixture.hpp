#pragma once
// What the discovery tests share: an environment that reaches nothing outside loopback (no
// adapters with private networks, names answered from a table, a Tailscale program that is
// never installed unless a test names the fake), and small lookups over the records.

#include <map>
#include <string>
#include <vector>

#include "praxle/discovery/run.hpp"

namespace praxle::discovery::testing {

// Names looked up through this table only; a name it lacks does not resolve.
inline Resolver table_resolver(std::map<std::string, std::vector<std::string>> table) {
    return [table = std::move(table)](
               const std::string& host) -> std::optional<std::vector<IpAddress>> {
        auto it = table.find(host);
        if (it == table.end())
            return std::nullopt;
        std::vector<IpAddress> out;
        for (const std::string& text : it->second)
            out.push_back(*platform::parse_ip_address(text));
        return out;
    };
}

inline AdapterEntry adapter(std::string name, std::string address, std::string mask = "") {
    AdapterEntry entry{std::move(name), *platform::parse_ip_address(address), std::nullopt};
    if (!mask.empty())
        entry.netmask = platform::parse_ip_address(mask);
    return entry;
}

inline AdapterSource adapters(std::vector<AdapterEntry> entries) {
    return [entries = std::move(entries)] {
        return std::optional<std::vector<AdapterEntry>>(entries);
    };
}

inline DiscoveryEnv loopback_env() {
    DiscoveryEnv env;
    env.adapters = adapters({adapter("lo", "127.0.0.1", "255.0.0.0"), adapter("lo", "::1")});
    env.resolve = table_resolver({});
    env.probe.resolve = table_resolver({});
    env.tailscale.candidates = {"/nonexistent/praxle-test/tailscale"};
    return env;
}

inline std::vector<std::string> labels_and_urls(const std::vector<DiscoveredEndpoint>& found) {
    std::vector<std::string> out;
    for (const DiscoveredEndpoint& endpoint : found)
        out.push_back(endpoint.host_label + " " + endpoint.base_url);
    return out;
}

inline std::uint16_t port_of(int port) {
    return static_cast<std::uint16_t>(port);
}

}  // namespace praxle::discovery::testing
