#include "remote/peer_admission.hpp"

#include <arpa/inet.h>

#include <mutex>
#include <string>
#include <vector>

#include "praxle/base/numbers.hpp"

namespace praxle::desktop {
namespace {

bool ipv4_in_tailnet(std::uint8_t first, std::uint8_t second) {
    return first == 100 && second >= 64 && second <= 127;
}

bool is_v4_mapped(const platform::IpAddress& address) {
    for (std::size_t i = 0; i < 10; ++i) {
        if (address.bytes[i] != 0)
            return false;
    }
    return address.bytes[10] == 0xff && address.bytes[11] == 0xff;
}

}  // namespace

bool is_tailnet_address(const platform::IpAddress& address) {
    if (!address.v6)
        return ipv4_in_tailnet(address.bytes[0], address.bytes[1]);
    if (is_v4_mapped(address))
        return ipv4_in_tailnet(address.bytes[12], address.bytes[13]);
    static constexpr std::uint8_t kPrefix[] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
    for (std::size_t i = 0; i < sizeof kPrefix; ++i) {
        if (address.bytes[i] != kPrefix[i])
            return false;
    }
    return true;
}

bool Ipv4Network::contains(const platform::IpAddress& address) const {
    if (address.v6)
        return false;
    std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (address.v4_value() & mask) == base;
}

std::optional<Ipv4Network> parse_ipv4_network(std::string_view text) {
    std::size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    auto address = platform::parse_ip_address(text.substr(0, slash));
    std::string_view length = text.substr(slash + 1);
    const std::optional<std::uint32_t> prefix =
        read_decimal<std::uint32_t>(length, {.plus_sign = false});
    if (!address || address->v6 || !prefix || *prefix > 32)
        return std::nullopt;
    std::uint32_t mask = *prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - *prefix);
    return Ipv4Network{address->v4_value() & mask, *prefix};
}

std::optional<bool> PeerCache::fresh_locked(const platform::IpAddress& address) const {
    auto found = entries_.find(address);
    if (found == entries_.end())
        return std::nullopt;
    Instant now = clock_.now();
    if (now < found->second.checked || std::chrono::duration_cast<std::chrono::seconds>(
                                           now - found->second.checked) < found->second.age)
        return found->second.allowed;
    return std::nullopt;
}

std::optional<bool> PeerCache::fresh(const platform::IpAddress& address) const {
    std::lock_guard lock(mutex_);
    return fresh_locked(address);
}

std::optional<bool> PeerCache::fresh_or_begin_check(const platform::IpAddress& address) {
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [&] { return !checking_.contains(address); });
    if (std::optional<bool> answer = fresh_locked(address))
        return answer;
    checking_.insert(address);
    return std::nullopt;
}

void PeerCache::put(const platform::IpAddress& address, Entry entry) {
    {
        std::lock_guard lock(mutex_);
        entries_.insert_or_assign(address, entry);
        checking_.erase(address);
    }
    answered_.notify_all();
}

void PeerCache::store(const platform::IpAddress& address, bool allowed) {
    put(address, Entry{clock_.now(), allowed, kPeerCacheAge});
}

void PeerCache::store_failure(const platform::IpAddress& address) {
    put(address, Entry{clock_.now(), false, kFailedCheckAge});
}

bool whois_allows(const nlohmann::json& whois, std::uint64_t user_id) {
    bool tagged = false;
    if (whois.is_object()) {
        auto node = whois.find("Node");
        if (node != whois.end() && node->is_object()) {
            auto tags = node->find("Tags");
            tagged = tags != node->end() && tags->is_array() && !tags->empty();
        }
    }
    std::uint64_t owner = 0;
    if (whois.is_object()) {
        auto profile = whois.find("UserProfile");
        if (profile != whois.end() && profile->is_object()) {
            auto id = profile->find("ID");
            // Whole non-negative numbers only: a negative or fractional id counts as none.
            if (id != profile->end() && id->is_number_unsigned())
                owner = id->get<std::uint64_t>();
        }
    }
    return !tagged && owner != 0 && owner == user_id;
}

bool check_peer(PeerCache& cache, std::uint64_t user_id, const platform::IpAddress& address,
                const discovery::TailscaleOptions& tailscale) {
    if (std::optional<bool> cached = cache.fresh_or_begin_check(address))
        return *cached;
    // This thread's check now runs; whatever happens, it ends with a stored answer.
    std::optional<bool> allowed;
    struct EndCheck {
        PeerCache& cache;
        const platform::IpAddress& address;
        std::optional<bool>& allowed;
        ~EndCheck() {
            if (allowed)
                cache.store(address, *allowed);
            else
                cache.store_failure(address);
        }
    } end{cache, address, allowed};
    const std::vector<std::string> args = {"whois", "--json", address.text()};
    auto answer = discovery::run_tailscale_cli(args, tailscale);
    if (answer)
        allowed = whois_allows(*answer, user_id);
    return allowed.value_or(false);
}

}  // namespace praxle::desktop
