#pragma once
// Host-name lookups that a caller can stop waiting for. Each lookup runs on a thread of its own
// that owns its state, so an abandoned lookup finishes on its own and never touches its caller.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "praxle/platform/net_adapters.hpp"

namespace praxle::discovery {

using platform::IpAddress;

// Blocking: the addresses of a name in the resolver's order, or none when it has none.
using Resolver = std::function<std::optional<std::vector<IpAddress>>(const std::string& host)>;

// getaddrinfo with the service "80", duplicates dropped.
std::optional<std::vector<IpAddress>> system_resolve(const std::string& host);

class PendingLookup {
  public:
    enum class Status { done, timed_out };
    struct Result {
        Status status = Status::timed_out;
        std::optional<std::vector<IpAddress>> addresses;  // done: none when the lookup failed
    };

    // Starts the lookup at once; a lookup that cannot be started ends as failed.
    PendingLookup(Resolver resolver, std::string host);
    // Waits until the lookup is done or the deadline has passed.
    Result wait_until(std::chrono::steady_clock::time_point deadline) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace praxle::discovery
