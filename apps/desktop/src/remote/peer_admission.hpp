#pragma once
// Who may talk to the remote-access server: a pure test of the peer's address against the
// tailnet's ranges, and the Tailscale tool's word on who the peer is (an untagged node of this
// computer's user), kept per address for a minute.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/lock_order.hpp"
#include "praxle/base/checked_mutex.hpp"
#include "praxle/base/time.hpp"
#include "praxle/discovery/tailscale.hpp"
#include "praxle/platform/net_adapters.hpp"

namespace praxle::desktop {

inline constexpr std::chrono::seconds kPeerCacheAge{60};

// 100.64.0.0/10, fd7a:115c:a1e0::/48, and IPv4-mapped forms of the first.
bool is_tailnet_address(const platform::IpAddress& address);

// An IPv4 network written "a.b.c.d/len"; none for anything else.
struct Ipv4Network {
    std::uint32_t base = 0;  // host order, host bits cleared
    std::uint32_t prefix = 32;
    bool contains(const platform::IpAddress& address) const;
};
std::optional<Ipv4Network> parse_ipv4_network(std::string_view text);

// The admission range of one server: the tailnet's, plus networks a test build adds.
using AddressRange = std::function<bool(const platform::IpAddress&)>;

// One server instance's identity answers per peer address. Entries are overwritten, never
// removed. Its lock is taken alone, or inside the admission lock of the listener.
class PeerCache {
  public:
    explicit PeerCache(const Clock& clock = real_clock()) : clock_(clock) {}

    // The stored answer while it is younger than a minute (or the clock reads earlier than it).
    std::optional<bool> fresh(const platform::IpAddress& address) const;
    void store(const platform::IpAddress& address, bool allowed);

  private:
    struct Entry {
        Instant checked;
        bool allowed;
    };
    const Clock& clock_;
    mutable CheckedMutex mutex_{locks::kPeerCache};
    std::unordered_map<platform::IpAddress, Entry, platform::IpAddressHash> entries_;
};

// Whether a whois answer names an untagged node of user `user_id` (0 never matches).
bool whois_allows(const nlohmann::json& whois, std::uint64_t user_id);

// The cached answer, else "tailscale whois --json ADDR": a readable answer is stored, a failure
// of the tool refuses and is not stored. Never fails.
bool check_peer(PeerCache& cache, std::uint64_t user_id, const platform::IpAddress& address,
                const discovery::TailscaleOptions& tailscale);

}  // namespace praxle::desktop
