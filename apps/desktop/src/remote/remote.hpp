#pragma once
// Remote access: the process-wide state `Remote` and the lifecycle of the
// server task. The task is turned on and off as the settings say, restarted
// when the port changes, and retries a failed start every 15 s; `RemoteStatus`
// is what the Settings page shows.
//
// The lifecycle token is the only handle on a server task: cancelling it stops
// the task, and only the task whose token is live may publish a status (checked
// under the server-slot lock, which apply_remote_access also holds while it
// cancels and writes the next status).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/events.hpp"
#include "core/lock_order.hpp"
#include "praxle/base/broadcast_queue.hpp"
#include "praxle/base/cancellation.hpp"
#include "praxle/base/checked_mutex.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/base/time.hpp"
#include "praxle/discovery/tailscale.hpp"
#include "praxle/platform/net_adapters.hpp"

namespace praxle::desktop {

class App;
struct AssetTable;

// What a server instance is given besides the port: where the Tailscale tool is, the front end
// it serves, the clock of its peer cache and its intervals (tests shorten them). Fixed before
// the first apply_remote_access.
struct RemoteServerOptions {
    discovery::TailscaleOptions tailscale;
    // The embedded front end; none: every page answers that the web UI is not built.
    const AssetTable* assets = nullptr;
    const Clock* clock = &real_clock();
    // Peers admitted besides the tailnet's addresses (automated runs over loopback only).
    std::function<bool(const platform::IpAddress&)> extra_admitted;
    std::chrono::milliseconds identity_interval{std::chrono::seconds(30)};
    std::chrono::milliseconds identity_drain{std::chrono::seconds(5)};
    std::chrono::milliseconds keep_alive{std::chrono::seconds(15)};
    std::chrono::milliseconds recheck{std::chrono::seconds(60)};
    // A request's head must be in within this time of its first byte being awaited; a kept-alive
    // connection is closed after this long without a new request.
    std::chrono::milliseconds head_deadline{std::chrono::seconds(10)};
    std::chrono::milliseconds idle_keep_alive{std::chrono::seconds(5)};
    // Open connections in all and per peer address (admitted or still being checked); one
    // beyond either is closed at once. Each open connection has one thread.
    std::size_t max_connections = 128;
    std::size_t max_connections_per_peer = 32;
};

inline constexpr std::chrono::seconds kRemoteRetryDelay{15};
inline constexpr std::string_view kRemoteNoTask =
    "remote access could not start: no thread was free to run it";

struct RemoteStatus {
    bool enabled = false;
    bool starting = false;
    std::optional<std::string> url;
    std::optional<std::string> error;
    bool operator==(const RemoteStatus&) const = default;
};
// {"enabled":…,"starting":…,"url":…,"error":…}
std::string serialize_remote_status(const RemoteStatus& status);

// One server instance: listens on the port and serves until the token is
// cancelled (success) or the instance ends on its own (success: it is started
// again at once); the failure text otherwise.
using RemoteServerStart = std::function<Expected<void, std::string>(
    App& app, const CancellationToken& token, std::uint16_t port)>;

// One instance of the remote-access server (remote_server.cpp): reads this computer's tailnet
// identity, listens on its address, publishes the URL and serves until the token is cancelled or
// the identity changes.
Expected<void, std::string> start_remote_server(App& app, const CancellationToken& token,
                                                std::uint16_t port);

class Remote {
  public:
    Remote();

    // App events as envelope texts for the remote event streams (events.hpp).
    const std::shared_ptr<RemoteEventQueue> events =
        std::make_shared<RemoteEventQueue>(kRemoteEventQueueCapacity);

    RemoteStatus status() const;
    void set_status(RemoteStatus status);
    // Replaces the status only while `token` is not cancelled.
    void publish_status(const CancellationToken& token, RemoteStatus status);

    // Seams, fixed before the first apply_remote_access: how one instance is
    // started and how the task waits before a retry (true when cancelled
    // meanwhile).
    RemoteServerStart start_server = start_remote_server;
    std::function<bool(const CancellationToken&)> wait_before_retry;
    RemoteServerOptions server_options;

  private:
    friend void apply_remote_access(App& app, std::uint16_t port, bool enabled);

    CheckedMutex slot_mutex_{locks::kRemoteSlot};
    std::optional<CancellationToken> slot_token_;
    std::uint16_t slot_port_ = 0;

    mutable CheckedMutex status_mutex_{locks::kRemoteStatus};
    RemoteStatus status_;
};

// Registers the remote-access state and its event queue among the application's managed states.
void manage_remote(App& app, std::shared_ptr<Remote> remote);

// Turns remote access on or off for `port`, at once and without waiting for a
// task. Keeps a running task for the same port; does nothing before start-up
// has registered Remote.
void apply_remote_access(App& app, std::uint16_t port, bool enabled);

// The body of the server task: start instances until the token is cancelled,
// publishing each failure with its retry note and waiting between attempts.
void run_remote_server(App& app, const std::shared_ptr<Remote>& remote, CancellationToken lifecycle,
                       std::uint16_t port);

}  // namespace praxle::desktop
