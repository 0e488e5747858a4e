#include "praxle/platform/net_adapters.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace praxle::platform {

IpAddress IpAddress::v4_from(std::uint32_t host_order) {
    IpAddress address;
    address.bytes[0] = static_cast<std::uint8_t>(host_order >> 24);
    address.bytes[1] = static_cast<std::uint8_t>(host_order >> 16);
    address.bytes[2] = static_cast<std::uint8_t>(host_order >> 8);
    address.bytes[3] = static_cast<std::uint8_t>(host_order);
    return address;
}

std::uint32_t IpAddress::v4_value() const {
    if (v6)
        return 0;
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

std::string IpAddress::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer) == nullptr)
        return {};
    return buffer;
}

std::string IpAddress::host_text() const {
    return v6 ? "[" + text() + "]" : text();
}

std::size_t IpAddressHash::operator()(const IpAddress& address) const noexcept {
    std::size_t h = address.v6 ? 0x9e3779b97f4a7c15u : 0;
    for (std::uint8_t b : address.bytes)
        h = (h ^ b) * 0x100000001b3u;
    return h;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN)
        return std::nullopt;
    std::string copy(text);
    IpAddress address;
    // inet_pton takes only the four-part dotted form for IPv4 (no "127.1", no octal or hex).
    if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1)
        return address;
    address.v6 = true;
    if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1)
        return address;
    return std::nullopt;
}

namespace {

std::optional<IpAddress> from_sockaddr(const sockaddr* sa) {
    if (sa == nullptr)
        return std::nullopt;
    IpAddress address;
    if (sa->sa_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, sa, sizeof in);
        std::memcpy(address.bytes.data(), &in.sin_addr, 4);
        return address;
    }
    if (sa->sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, sa, sizeof in6);
        address.v6 = true;
        std::memcpy(address.bytes.data(), &in6.sin6_addr, 16);
        return address;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<AdapterEntry>> list_adapter_entries() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::nullopt;
    std::vector<AdapterEntry> entries;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        std::optional<IpAddress> address = from_sockaddr(it->ifa_addr);
        if (!address)
            continue;
        AdapterEntry entry;
        entry.name = it->ifa_name != nullptr ? it->ifa_name : "";
        entry.address = *address;
        if (!address->v6)
            entry.netmask = from_sockaddr(it->ifa_netmask);
        entries.push_back(std::move(entry));
    }
    freeifaddrs(list);
    return entries;
}

}  // namespace praxle::platform
