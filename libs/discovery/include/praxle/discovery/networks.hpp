#pragma once
// Which private IPv4 networks this computer is on, which addresses are its own, and the host
// addresses a subnet scan probes. Runs on the calling thread and never fails: a failed adapter
// enumeration gives empty results.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "praxle/platform/net_adapters.hpp"

namespace praxle::discovery {

using platform::AdapterEntry;
using platform::AdapterSource;
using platform::IpAddress;
using platform::IpAddressHash;
using AddressSet = std::unordered_set<IpAddress, IpAddressHash>;

struct ScanNetwork {
    IpAddress address;          // this computer's own address on the adapter
    std::uint32_t network = 0;  // host byte order
    std::uint32_t prefix = 24;  // 24 to 30
    bool operator==(const ScanNetwork&) const = default;
};

inline constexpr std::size_t kMaxScanNetworks = 4;

// Docker, VPN, VM and container adapters (by name) whose networks are never scanned.
bool is_virtual_adapter(std::string_view name);

// At most four private IPv4 networks of non-virtual adapters, each as a /24 to /30.
std::vector<ScanNetwork> private_scan_networks(const AdapterSource& adapters);
// Every address of every adapter, loopback included.
AddressSet local_addresses(const AdapterSource& adapters);
// The host addresses of the networks, in order, without each network's own address and those
// of the skip set.
std::vector<IpAddress> subnet_hosts(const std::vector<ScanNetwork>& networks,
                                    const AddressSet& skip);
// "192.168.1.0/24".
std::string network_range_text(const ScanNetwork& network);
// The answer of subnet_ranges: a JSON array of the range texts.
std::string subnet_ranges_json(const AdapterSource& adapters);

}  // namespace praxle::discovery
