#pragma once
// What the discovery sources, the batch probe and the discovery command hand to one another, and
// their JSON forms.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/json_write.hpp"
#include "praxle/base/words.hpp"
#include "praxle/platform/net_adapters.hpp"
#include "praxle/providers/model_info.hpp"

namespace praxle::discovery {

using platform::IpAddress;

enum class DiscoverySource : std::uint8_t { Localhost, Lan, Tailscale };

}  // namespace praxle::discovery

namespace praxle {
template <>
struct WordsOf<discovery::DiscoverySource> {
    static constexpr std::string_view name = "DiscoverySource";
    static constexpr std::array<std::string_view, 3> words{"localhost", "lan", "tailscale"};
};
}  // namespace praxle

namespace praxle::discovery {

// The whole time allowed to resolve and reach one target's port.
std::chrono::nanoseconds connect_budget(DiscoverySource source);

struct ProbeTarget {
    std::string label;
    std::string host;  // a name, a dotted IPv4 address, or an IPv6 address in brackets
    std::vector<IpAddress> addresses;
    std::uint16_t port = 0;
    DiscoverySource source = DiscoverySource::Localhost;
};

// A port that accepted a connection without a model server behind it.
struct OpenPort {
    std::string label;
    std::uint16_t port = 0;
    bool operator==(const OpenPort&) const = default;
};

struct DiscoveredEndpoint {
    DiscoverySource source = DiscoverySource::Localhost;
    std::string host_label;
    std::string base_url;
    ProviderKind kind = ProviderKind::OpenAiCompatible;
    std::string server;
    EndpointScope scope = EndpointScope::Loopback;
    std::uint32_t latency_ms = 0;
    bool requires_key = false;
    std::vector<providers::ModelInfo> models;
};

struct SourceSummary {
    DiscoverySource source = DiscoverySource::Localhost;
    std::string scanned;
    std::uint32_t checked = 0;
    std::uint32_t found = 0;
    std::optional<std::string> note;
    bool operator==(const SourceSummary&) const = default;
};

struct SourceResult {
    SourceSummary summary;
    std::vector<DiscoveredEndpoint> endpoints;
};

inline constexpr std::string_view kNoteSeparator = "; ";
inline constexpr std::string_view kListSeparator = ", ";

// The ports in decimal joined with ", ".
std::string join_ports(std::span<const std::uint16_t> ports);
// The texts joined with the separator.
std::string join_texts(std::span<const std::string> texts, std::string_view separator);
// The notes joined with "; ", none when there is none.
std::optional<std::string> join_notes(std::span<const std::string> notes);
// "s", or nothing for exactly one.
std::string_view plural(std::size_t count);

void write_source_entry(json::ObjectWriter& obj, DiscoverySource source);
void write_endpoint_json(std::string& out, const DiscoveredEndpoint& endpoint);
void write_summary_json(std::string& out, const SourceSummary& summary);

}  // namespace praxle::discovery
