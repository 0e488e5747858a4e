#include <deque>
#include <unordered_set>

#include "praxle/base/text.hpp"
#include "praxle/discovery/run.hpp"
#include "praxle/providers/endpoint.hpp"

namespace praxle::discovery {
namespace {

constexpr std::string_view kNotBareHost = "enter just a host name or IP address";
constexpr std::string_view kLookupTooLong = "looking up the name took too long";
constexpr std::string_view kNotResolved = "could not resolve the name";
constexpr std::string_view kPublicOnly = "it is a public address; add it as a provider instead";

// A typed entry without its scheme and trailing slashes: the bare host (and the address it
// spells, if any), or the refusal of an entry that is more than a host.
struct Prepared {
    std::string bare;
    std::optional<IpAddress> literal;
    std::string refusal;
};

Prepared prepare(std::string_view entry) {
    while (entry.starts_with("http://"))
        entry.remove_prefix(7);
    while (entry.starts_with("https://"))
        entry.remove_prefix(8);
    while (entry.ends_with('/'))
        entry.remove_suffix(1);
    if (entry.find('/') != std::string_view::npos)
        return {{}, std::nullopt, std::string(kNotBareHost)};
    if (entry.find(':') != std::string_view::npos && !entry.starts_with('[') &&
        !platform::parse_ip_address(entry)) {
        return {{}, std::nullopt, std::string(kNotBareHost)};
    }
    std::string bare(trim_host_brackets(entry));
    auto literal = platform::parse_ip_address(bare);
    return {bare, literal, {}};
}

// Keeps the entry's addresses that are not public and makes the candidate of them; an entry
// with only public addresses is refused.
HostCheck accept(const std::string& entry, const Prepared& prepared,
                 const std::vector<IpAddress>& addresses) {
    std::vector<IpAddress> kept;
    for (const IpAddress& address : addresses) {
        auto url = providers::validate_endpoint_url("http://" + address.host_text() + "/");
        if (url && providers::classify_endpoint_host(*url) != EndpointScope::Public)
            kept.push_back(address);
    }
    if (kept.empty())
        return {std::nullopt, std::string(kPublicOnly)};
    if (prepared.literal)
        return {host_candidate_from_ip(entry, *prepared.literal), {}};
    return {HostCandidate{entry, prepared.bare, std::move(kept)}, {}};
}

// One entry's check in flight: done at once, or waiting on its lookup.
struct Check {
    std::string entry;
    Prepared prepared;
    std::optional<HostCheck> done;
    std::optional<PendingLookup> lookup;
    std::chrono::steady_clock::time_point deadline;
};

Check start_check(const std::string& entry, const DiscoveryEnv& env) {
    Check check{entry, prepare(entry), std::nullopt, std::nullopt, {}};
    if (!check.prepared.refusal.empty()) {
        check.done = HostCheck{std::nullopt, check.prepared.refusal};
    } else if (check.prepared.literal) {
        check.done = accept(entry, check.prepared, {*check.prepared.literal});
    } else {
        check.deadline = std::chrono::steady_clock::now() + env.lookup_time_limit;
        check.lookup.emplace(env.resolve, check.prepared.bare);
    }
    return check;
}

HostCheck take_check(Check& check) {
    if (check.done)
        return std::move(*check.done);
    PendingLookup::Result result = check.lookup->wait_until(check.deadline);
    if (result.status == PendingLookup::Status::timed_out)
        return {std::nullopt, std::string(kLookupTooLong)};
    if (!result.addresses || result.addresses->empty())
        return {std::nullopt, std::string(kNotResolved)};
    return accept(check.entry, check.prepared, *result.addresses);
}

}  // namespace

HostCandidate host_candidate_from_ip(const std::string& label, const IpAddress& address) {
    return {label, address.host_text(), {address}};
}

HostCheck check_host_entry(const std::string& entry, const DiscoveryEnv& env) {
    Check check = start_check(entry, env);
    return take_check(check);
}

std::vector<ProbeTarget> host_port_targets(const std::vector<HostCandidate>& candidates,
                                           std::span<const std::uint16_t> ports) {
    std::vector<ProbeTarget> targets;
    targets.reserve(candidates.size() * ports.size());
    for (const HostCandidate& candidate : candidates) {
        for (std::uint16_t port : ports) {
            targets.push_back(
                {candidate.label, candidate.host, candidate.addresses, port, DiscoverySource::Lan});
        }
    }
    return targets;
}

std::vector<std::string> unanswered_host_notes(const std::vector<HostCandidate>& typed,
                                               const std::vector<DiscoveredEndpoint>& endpoints,
                                               const std::vector<OpenPort>& open_ports) {
    std::vector<std::string> notes;
    for (const HostCandidate& candidate : typed) {
        bool answered = std::any_of(endpoints.begin(), endpoints.end(),
                                    [&](const DiscoveredEndpoint& endpoint) {
                                        return endpoint.host_label == candidate.label;
                                    });
        if (answered)
            continue;
        std::vector<std::uint16_t> open;
        for (const OpenPort& port : open_ports) {
            if (port.label == candidate.label)
                open.push_back(port.port);
        }
        if (open.empty()) {
            notes.push_back(candidate.label + ": nothing answered on these ports");
        } else if (open.size() == 1) {
            notes.push_back(candidate.label + ": port " + std::to_string(open[0]) +
                            " is open, but no model server answered");
        } else {
            notes.push_back(candidate.label + ": ports " + join_ports(open) +
                            " are open, but no model server answered");
        }
    }
    return notes;
}

SourceResult scan_local_network(const DiscoverySettings& settings,
                                std::span<const std::uint16_t> ports,
                                const providers::ProviderClient& client, const DiscoveryEnv& env) {
    std::vector<std::string> entries;
    for (const std::string& host : settings.lan_hosts) {
        std::string_view trimmed = trim_white_space(host);
        if (trimmed.empty())
            continue;
        entries.emplace_back(trimmed);
        if (entries.size() == kMaxLanHosts)
            break;
    }

    std::vector<std::string> notes;
    std::vector<std::string> scanned;
    std::vector<HostCandidate> typed;
    std::unordered_set<std::string> keys;
    // At most 8 checks pending: entry i + 8 starts once entry i's result has been taken.
    std::deque<Check> window;
    std::size_t started = 0;
    while (started < entries.size() && window.size() < kHostChecksPending)
        window.push_back(start_check(entries[started++], env));
    while (!window.empty()) {
        HostCheck check = take_check(window.front());
        std::string label = window.front().entry;
        window.pop_front();
        if (started < entries.size())
            window.push_back(start_check(entries[started++], env));
        if (!check.candidate) {
            notes.push_back("skipped " + label + ": " + check.refusal);
            continue;
        }
        if (!keys.insert(ascii_lower(check.candidate->host)).second)
            continue;
        scanned.push_back(check.candidate->label);
        typed.push_back(std::move(*check.candidate));
    }

    std::vector<HostCandidate> candidates = typed;
    if (settings.scan_subnet) {
        std::vector<ScanNetwork> networks = private_scan_networks(env.adapters);
        if (networks.empty())
            notes.push_back("no private IPv4 network found to scan");
        AddressSet skip = local_addresses(env.adapters);
        for (const HostCandidate& candidate : typed)
            skip.insert(candidate.addresses.begin(), candidate.addresses.end());
        for (const ScanNetwork& network : networks)
            scanned.push_back(network_range_text(network));
        for (const IpAddress& address : subnet_hosts(networks, skip))
            candidates.push_back(host_candidate_from_ip(address.text(), address));
    }

    std::vector<ProbeTarget> targets = host_port_targets(candidates, ports);
    std::size_t checked = targets.size();
    ProbeOutput probed = probe_endpoint(std::move(targets), client, env.probe);
    for (std::string& note : unanswered_host_notes(typed, probed.endpoints, probed.open_ports))
        notes.push_back(std::move(note));

    SourceResult result;
    result.summary.source = DiscoverySource::Lan;
    if (!scanned.empty()) {
        result.summary.scanned =
            join_texts(scanned, kListSeparator) + ", ports " + join_ports(ports);
    } else {
        result.summary.scanned = "nothing";
        if (notes.empty())
            notes.push_back("add hosts to check, or turn on subnet scanning");
    }
    result.summary.checked = static_cast<std::uint32_t>(checked);
    result.summary.found = static_cast<std::uint32_t>(probed.endpoints.size());
    result.summary.note = join_notes(notes);
    result.endpoints = std::move(probed.endpoints);
    return result;
}

}  // namespace praxle::discovery
