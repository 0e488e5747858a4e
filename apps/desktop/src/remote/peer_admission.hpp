#pragma once
// Who may talk to the remote-access server: a pure test of the peer's address against the
// tailnet's ranges, and the Tailscale tool's word on who the peer is (an untagged node of this
// computer's user), kept per address for a minute.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/lock_order.hpp"
#include "praxle/base/checked_mutex.hpp"
#include "praxle/base/time.hpp"
#include "praxle/discovery/tailscale.hpp"
#include "praxle/platform/net_adapters.hpp"

namespace praxle::desktop {

inline constexpr std::chrono::seconds kPeerCacheAge{60};
inline constexpr std::chrono::seconds kFailedCheckAge{10};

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

// One server instance's identity answers per peer address: a readable answer is kept for a
// minute, a failed check (the tool missing, failing or past its time limit) as a refusal for
// ten seconds. Entries are overwritten, never removed. One check per address runs at a time:
// the others for that address wait for its answer, checks of different addresses run at once.
// The lock is held only to look up and to store, never while the tool runs.
class PeerCache {
  public:
    explicit PeerCache(const Clock& clock = real_clock()) : clock_(clock) {}

    // The stored answer while it is fresh (or the clock reads earlier than it).
    std::optional<bool> fresh(const platform::IpAddress& address) const;
    // The fresh answer, after waiting for a check of `address` that is running; none when there
    // is none, and then the caller's check runs and must end with store() or store_failure().
    std::optional<bool> fresh_or_begin_check(const platform::IpAddress& address);
    void store(const platform::IpAddress& address, bool allowed);
    void store_failure(const platform::IpAddress& address);

  private:
    struct Entry {
        Instant checked;
        bool allowed;
        std::chrono::seconds age;
    };
    std::optional<bool> fresh_locked(const platform::IpAddress& address) const;
    void put(const platform::IpAddress& address, Entry entry);

    const Clock& clock_;
    mutable CheckedMutex mutex_{locks::kPeerCache};
    std::condition_variable_any answered_;
    std::unordered_map<platform::IpAddress, Entry, platform::IpAddressHash> entries_;
    std::unordered_set<platform::IpAddress, platform::IpAddressHash> checking_;
};

// Whether a whois answer names an untagged node of user `user_id` (0 never matches).
bool whois_allows(const nlohmann::json& whois, std::uint64_t user_id);

// The cached answer, else "tailscale whois --json ADDR" under the tool's time limit (one run
// per address at a time): a readable answer is stored, a failure refuses and is stored as a
// short refusal. Never fails.
bool check_peer(PeerCache& cache, std::uint64_t user_id, const platform::IpAddress& address,
                const discovery::TailscaleOptions& tailscale);

}  // namespace praxle::desktop
