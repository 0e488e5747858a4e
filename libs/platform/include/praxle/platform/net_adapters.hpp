#pragma once
// IP addresses and this computer's network adapters (getifaddrs).

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace praxle::platform {

struct IpAddress {
    bool v6 = false;
    // IPv4: the first four bytes, in network order; IPv6: all sixteen.
    std::array<std::uint8_t, 16> bytes{};

    static IpAddress v4_from(std::uint32_t host_order);
    // The IPv4 address as a number in host byte order (0 for IPv6).
    std::uint32_t v4_value() const;
    // "192.168.1.5" or "fd00::5" (canonical, unbracketed).
    std::string text() const;
    // IPv4 dotted, IPv6 in square brackets.
    std::string host_text() const;

    bool operator==(const IpAddress&) const = default;
};

struct IpAddressHash {
    std::size_t operator()(const IpAddress& address) const noexcept;
};

// The whole text as an IPv4 address (four dotted decimal parts) or an IPv6 address; nothing
// else (no brackets, no zone, no port).
std::optional<IpAddress> parse_ip_address(std::string_view text);

// One address of one adapter.
struct AdapterEntry {
    std::string name;
    IpAddress address;
    std::optional<IpAddress> netmask;  // IPv4 entries only
};

// Every address of every adapter, in the system's order; none when the enumeration fails.
std::optional<std::vector<AdapterEntry>> list_adapter_entries();

using AdapterSource = std::function<std::optional<std::vector<AdapterEntry>>()>;

}  // namespace praxle::platform
