#pragma once
// The discovery run: this computer, the local network and the tailnet scanned at the same time,
// and the report of the discovery command.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "praxle/discovery/lookup.hpp"
#include "praxle/discovery/networks.hpp"
#include "praxle/discovery/probe.hpp"
#include "praxle/discovery/records.hpp"
#include "praxle/discovery/tailscale.hpp"
#include "praxle/providers/client.hpp"
#include "praxle/storage/settings.hpp"

namespace praxle::discovery {

using storage::DiscoverySettings;

inline constexpr std::size_t kMaxPorts = 12;
inline constexpr std::size_t kMaxLanHosts = 32;
inline constexpr std::size_t kHostChecksPending = 8;
inline constexpr std::chrono::seconds kNameLookupTimeLimit{3};
inline constexpr std::size_t kMaxTailnetPeers = 64;

// What the run reaches outside itself: the adapters, name lookups, the Tailscale program and the
// probe's limits. Tests replace them.
struct DiscoveryEnv {
    AdapterSource adapters = platform::list_adapter_entries;
    // Looks up the names of typed local-network hosts.
    Resolver resolve = system_resolve;
    std::chrono::nanoseconds lookup_time_limit = kNameLookupTimeLimit;
    ProbeOptions probe;
    TailscaleOptions tailscale;
};

// The ports in order without 0 and repeats.
std::vector<std::uint16_t> dedupe_ports(std::span<const std::uint16_t> ports);
// dedupe_ports cut to 12, or 11434, 1234, 8000, 8080, 1337 when nothing is left.
std::vector<std::uint16_t> build_port_list(std::span<const std::uint16_t> ports);

std::vector<ProbeTarget> loopback_targets(std::span<const std::uint16_t> ports,
                                          const std::string& host);

SourceResult scan_this_computer(std::span<const std::uint16_t> ports,
                                const providers::ProviderClient& client,
                                const DiscoveryEnv& env = {});

// ---- The local network ------------------------------------------------------------------------

struct HostCandidate {
    std::string label;
    std::string host;
    std::vector<IpAddress> addresses;
};

// The host text (IPv4 dotted, IPv6 in brackets) and the one address of a literal address.
HostCandidate host_candidate_from_ip(const std::string& label, const IpAddress& address);

// Either the candidate or why the entry was refused.
struct HostCheck {
    std::optional<HostCandidate> candidate;
    std::string refusal;
};

// The host check of one entry; names are looked up with the resolver within the time limit.
HostCheck check_host_entry(const std::string& entry, const DiscoveryEnv& env);

std::vector<ProbeTarget> host_port_targets(const std::vector<HostCandidate>& candidates,
                                           std::span<const std::uint16_t> ports);
std::vector<std::string> unanswered_host_notes(const std::vector<HostCandidate>& typed,
                                               const std::vector<DiscoveredEndpoint>& endpoints,
                                               const std::vector<OpenPort>& open_ports);

SourceResult scan_local_network(const DiscoverySettings& settings,
                                std::span<const std::uint16_t> ports,
                                const providers::ProviderClient& client,
                                const DiscoveryEnv& env = {});

// ---- The tailnet ------------------------------------------------------------------------------

struct TailnetPeer {
    std::string name;
    IpAddress address;
    bool operator==(const TailnetPeer&) const = default;
};

struct TailnetPeers {
    std::vector<TailnetPeer> kept;  // sorted, at most 64
    std::size_t offline = 0;
    std::size_t shared_or_rented = 0;
    std::size_t past_limit = 0;
};

// The online peers of a status document to probe, and how many were skipped and why.
TailnetPeers select_tailnet_peers(const nlohmann::json& status);
// The summary texts of a selection: scanned and the notes.
std::string tailnet_scanned(const TailnetPeers& peers, std::span<const std::uint16_t> ports);
std::vector<std::string> tailnet_notes(const TailnetPeers& peers);

std::vector<ProbeTarget> peer_port_targets(const std::vector<TailnetPeer>& peers,
                                           std::span<const std::uint16_t> ports);

SourceResult scan_tailnet(std::span<const std::uint16_t> ports,
                          const providers::ProviderClient& client, const DiscoveryEnv& env = {});

// ---- The run and its report -------------------------------------------------------------------

// This computer (always), the local network and the tailnet (each when turned on), in that order.
std::array<std::optional<SourceResult>, 3> discover_servers(const DiscoverySettings& settings,
                                                            std::span<const std::uint16_t> ports,
                                                            const providers::ProviderClient& client,
                                                            const DiscoveryEnv& env = {});

// The duplicate key of a server: its base URL with a loopback host written 127.0.0.1.
std::string endpoint_key(const std::string& base_url);

struct DiscoveryReport {
    std::vector<DiscoveredEndpoint> endpoints;
    std::vector<SourceSummary> sources;
    std::uint32_t duration_ms = 0;
};

// The port list, the run, the merge without duplicates, and the time it took.
DiscoveryReport discover_endpoints(const DiscoverySettings& settings,
                                   const providers::ProviderClient& client,
                                   const DiscoveryEnv& env = {});

void write_report_json(std::string& out, const DiscoveryReport& report);

}  // namespace praxle::discovery
