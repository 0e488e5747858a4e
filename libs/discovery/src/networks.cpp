#include "praxle/discovery/networks.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include "praxle/base/json_write.hpp"
#include "praxle/base/numbers.hpp"
#include "praxle/base/text.hpp"

namespace praxle::discovery {
namespace {

constexpr std::array<std::string_view, 22> kVirtualPrefixes{"docker",
                                                            "br-",
                                                            "virbr",
                                                            "vboxnet",
                                                            "vmnet",
                                                            "vethernet (wsl",
                                                            "vethernet (default switch",
                                                            "vethernet (nat",
                                                            "utun",
                                                            "tailscale",
                                                            "wsl",
                                                            "podman",
                                                            "cni",
                                                            "flannel",
                                                            "lxc",
                                                            "lxd",
                                                            "zt",
                                                            "tun",
                                                            "tap",
                                                            "wg",
                                                            "ppp",
                                                            "ipsec"};

// "bridge" followed by a number of 100 or more: digits with one optional leading "+", in 32 bits.
bool is_high_bridge(std::string_view lower) {
    if (!lower.starts_with("bridge"))
        return false;
    std::string_view rest = lower.substr(6);
    const std::optional<std::uint32_t> value = read_decimal<std::uint32_t>(rest);
    return value && *value >= 100;
}

bool is_private_v4(const IpAddress& a) {
    return a.bytes[0] == 10 || (a.bytes[0] == 172 && a.bytes[1] >= 16 && a.bytes[1] <= 31) ||
           (a.bytes[0] == 192 && a.bytes[1] == 168);
}

}  // namespace

bool is_virtual_adapter(std::string_view name) {
    if (name.size() < 2)
        return false;
    std::string lower = ascii_lower(name);
    for (std::string_view prefix : kVirtualPrefixes) {
        if (lower.starts_with(prefix))
            return true;
    }
    if (is_high_bridge(lower))
        return true;
    return lower.starts_with("veth") && !lower.starts_with("vethernet");
}

std::vector<ScanNetwork> private_scan_networks(const AdapterSource& adapters) {
    std::vector<ScanNetwork> networks;
    auto entries = adapters ? adapters() : std::nullopt;
    if (!entries)
        return networks;
    for (const AdapterEntry& entry : *entries) {
        const IpAddress& address = entry.address;
        if (address.v6 || address.bytes[0] == 127 || !is_private_v4(address) ||
            is_virtual_adapter(entry.name)) {
            continue;
        }
        std::uint32_t mask = entry.netmask ? entry.netmask->v4_value() : 0xffffffffu;
        std::uint32_t prefix = static_cast<std::uint32_t>(std::countl_one(mask));
        prefix = std::clamp<std::uint32_t>(prefix, 24, 30);
        std::uint32_t network = address.v4_value() & ~((std::uint32_t{1} << (32 - prefix)) - 1);
        bool seen = false;
        for (const ScanNetwork& kept : networks)
            seen = seen || (kept.network == network && kept.prefix == prefix);
        if (!seen)
            networks.push_back({address, network, prefix});
    }
    if (networks.size() > kMaxScanNetworks)
        networks.resize(kMaxScanNetworks);
    return networks;
}

AddressSet local_addresses(const AdapterSource& adapters) {
    AddressSet set;
    auto entries = adapters ? adapters() : std::nullopt;
    if (!entries)
        return set;
    for (const AdapterEntry& entry : *entries)
        set.insert(entry.address);
    return set;
}

std::vector<IpAddress> subnet_hosts(const std::vector<ScanNetwork>& networks,
                                    const AddressSet& skip) {
    std::vector<IpAddress> hosts;
    for (const ScanNetwork& net : networks) {
        std::uint32_t size = std::uint32_t{1} << (32 - net.prefix);
        for (std::uint32_t i = 1; i + 1 < size; ++i) {
            IpAddress candidate = IpAddress::v4_from(net.network + i);
            if (candidate == net.address || skip.contains(candidate))
                continue;
            hosts.push_back(candidate);
        }
    }
    return hosts;
}

std::string network_range_text(const ScanNetwork& network) {
    return IpAddress::v4_from(network.network).text() + "/" + std::to_string(network.prefix);
}

std::string subnet_ranges_json(const AdapterSource& adapters) {
    std::string out;
    json::ArrayWriter list(out);
    for (const ScanNetwork& network : private_scan_networks(adapters))
        json::write_string(list.next(), network_range_text(network));
    list.close();
    return out;
}

}  // namespace praxle::discovery
