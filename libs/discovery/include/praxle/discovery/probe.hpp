#pragma once
// The batch probe: for each host and port, is a model server listening there, and which one.
// A port is first reached over TCP within its source's budget; only an open port is asked over
// HTTP, as Ollama and as an OpenAI-compatible server in an order chosen by the port.

#include <chrono>
#include <cstddef>
#include <vector>

#include "praxle/discovery/lookup.hpp"
#include "praxle/discovery/records.hpp"
#include "praxle/providers/client.hpp"

namespace praxle::discovery {

inline constexpr std::size_t kMaxProbesInFlight = 48;
inline constexpr std::chrono::seconds kListingTimeLimit{6};
// The Ollama version check asked of a server that listed as plain OpenAI-compatible.
inline constexpr std::chrono::seconds kOllamaCheckDeadline{300};

struct ProbeOptions {
    std::size_t max_in_flight = kMaxProbesInFlight;
    std::chrono::nanoseconds listing_time_limit = kListingTimeLimit;
    // Looks up a target's host when it has no addresses and is no literal address.
    Resolver resolve = system_resolve;
};

struct ProbeOutput {
    std::vector<DiscoveredEndpoint> endpoints;  // by host_label, then base_url
    std::vector<OpenPort> open_ports;           // by label, then port
};

// Probes every target, at most `max_in_flight` at once, started in the order given. Never fails.
ProbeOutput probe_endpoint(std::vector<ProbeTarget> targets,
                           const providers::ProviderClient& client,
                           const ProbeOptions& options = {});

// Opens a TCP connection to the address and port within the time and closes it at once.
bool try_connect(const IpAddress& address, std::uint16_t port, std::chrono::nanoseconds within);

// The text without every leading and trailing "[" and "]".
std::string_view trim_host_brackets(std::string_view text);

}  // namespace praxle::discovery
