#include "praxle/base/text.hpp"
#include "praxle/discovery/run.hpp"

namespace praxle::discovery {
namespace {

bool is_true(const nlohmann::json& peer, std::string_view key) {
    auto it = peer.find(key);
    return it != peer.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

TailnetPeers select_tailnet_peers(const nlohmann::json& status) {
    TailnetPeers out;
    std::vector<TailnetPeer> peers;
    const nlohmann::json* map = nullptr;
    if (status.is_object()) {
        auto it = status.find("Peer");
        if (it != status.end() && it->is_object())
            map = &*it;
    }
    if (map != nullptr) {
        // A generic object keeps its keys in byte order.
        for (const auto& [key, peer] : map->items()) {
            if (!peer.is_object()) {
                ++out.offline;
                continue;
            }
            auto location = peer.find("Location");
            bool has_location = location != peer.end() && location->is_object();
            if (is_true(peer, "ShareeNode") || (is_true(peer, "ExitNodeOption") && has_location)) {
                ++out.shared_or_rented;
                continue;
            }
            if (!is_true(peer, "Online")) {
                ++out.offline;
                continue;
            }
            std::optional<IpAddress> v4, v6;
            auto ips = peer.find("TailscaleIPs");
            if (ips != peer.end() && ips->is_array()) {
                for (const nlohmann::json& entry : *ips) {
                    if (!entry.is_string())
                        continue;
                    auto address = platform::parse_ip_address(entry.get_ref<const std::string&>());
                    if (!address)
                        continue;
                    if (!address->v6 && !v4)
                        v4 = address;
                    if (address->v6 && !v6)
                        v6 = address;
                }
            }
            std::optional<IpAddress> address = v4 ? v4 : v6;
            if (!address)
                continue;
            std::string name;
            auto host = peer.find("HostName");
            if (host != peer.end() && host->is_string() &&
                !host->get_ref<const std::string&>().empty())
                name = host->get<std::string>();
            else
                name = address->text();
            peers.push_back({std::move(name), *address});
        }
    }
    std::vector<std::pair<std::string, TailnetPeer>> keyed;
    keyed.reserve(peers.size());
    for (TailnetPeer& peer : peers)
        keyed.emplace_back(lower_full(peer.name), std::move(peer));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [key, peer] : keyed) {
        if (out.kept.size() < kMaxTailnetPeers)
            out.kept.push_back(std::move(peer));
        else
            ++out.past_limit;
    }
    return out;
}

std::string tailnet_scanned(const TailnetPeers& peers, std::span<const std::uint16_t> ports) {
    if (peers.kept.empty())
        return "no online peers";
    std::vector<std::string> names;
    for (const TailnetPeer& peer : peers.kept)
        names.push_back(peer.name);
    return std::to_string(peers.kept.size()) + " online peer" +
           std::string(plural(peers.kept.size())) + " (" + join_texts(names, kListSeparator) +
           "), ports " + join_ports(ports);
}

std::vector<std::string> tailnet_notes(const TailnetPeers& peers) {
    std::vector<std::string> notes;
    if (peers.offline > 0) {
        notes.push_back(std::to_string(peers.offline) + " offline peer" +
                        std::string(plural(peers.offline)) + " skipped");
    }
    if (peers.shared_or_rented > 0) {
        notes.push_back(std::to_string(peers.shared_or_rented) + " shared or rented node" +
                        std::string(plural(peers.shared_or_rented)) + " skipped");
    }
    if (peers.past_limit > 0) {
        notes.push_back(std::to_string(peers.past_limit) + " online peer" +
                        std::string(plural(peers.past_limit)) + " not checked, past the limit of " +
                        std::to_string(kMaxTailnetPeers));
    }
    return notes;
}

std::vector<ProbeTarget> peer_port_targets(const std::vector<TailnetPeer>& peers,
                                           std::span<const std::uint16_t> ports) {
    std::vector<ProbeTarget> targets;
    for (const TailnetPeer& peer : peers) {
        for (std::uint16_t port : ports) {
            targets.push_back(
                {peer.name, peer.address.host_text(), {}, port, DiscoverySource::Tailscale});
        }
    }
    return targets;
}

SourceResult scan_tailnet(std::span<const std::uint16_t> ports,
                          const providers::ProviderClient& client, const DiscoveryEnv& env) {
    SourceResult result;
    result.summary.source = DiscoverySource::Tailscale;
    result.summary.scanned = "nothing";
    const std::vector<std::string> args{"status", "--json"};
    auto status = run_tailscale_cli(args, env.tailscale);
    if (!status) {
        result.summary.note = status.error().kind == TailscaleCliError::Kind::NotInstalled
                                  ? std::string("Tailscale is not installed")
                                  : "could not read Tailscale status: " + status.error().text;
        return result;
    }
    std::string state = tailscale_backend_state(*status);
    if (state != "Running") {
        result.summary.note = "Tailscale is not connected (" + state + ")";
        return result;
    }
    TailnetPeers peers = select_tailnet_peers(*status);
    std::vector<ProbeTarget> targets = peer_port_targets(peers.kept, ports);
    result.summary.checked = static_cast<std::uint32_t>(targets.size());
    result.endpoints = probe_endpoint(std::move(targets), client, env.probe).endpoints;
    result.summary.scanned = tailnet_scanned(peers, ports);
    result.summary.found = static_cast<std::uint32_t>(result.endpoints.size());
    result.summary.note = join_notes(tailnet_notes(peers));
    return result;
}

}  // namespace praxle::discovery
