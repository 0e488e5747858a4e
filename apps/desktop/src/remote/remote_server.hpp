#pragma once
// One instance of the remote-access HTTP server: the context its handlers share, the guard and
// the routes (command calls, the event stream, the web UI), and the listener that admits only
// this computer's user's untagged tailnet devices.
//
// Every request passes the guard first (own computer 403, unknown Host 421, another Tailscale
// user 403). Connections are served on threads of their own, never on the executor, so open
// event streams and long commands never hold back new requests.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/cancellation.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/base/time.hpp"
#include "praxle/discovery/tailscale.hpp"
#include "praxle/platform/net_adapters.hpp"
#include "remote/peer_admission.hpp"
#include "remote/remote.hpp"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace praxle::desktop {

inline constexpr std::size_t kInvokeBodyLimit = 16 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kRecheckPoll{200};

// The policy of every file the web UI is served with.
inline constexpr std::string_view REMOTE_CSP =
    "default-src 'self'; connect-src 'self'; img-src 'self' data: blob:; style-src 'self' "
    "'unsafe-inline'; font-src 'self' data:; worker-src 'self' blob:; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'none'";

inline constexpr std::string_view kOwnComputerRefusal =
    "Praxle doesn't take remote connections from its own computer. Use its window here.";
inline constexpr std::string_view kUnknownHost = "Unknown host";
inline constexpr std::string_view kOtherUserRefusal =
    "Only devices signed in to Tailscale as this computer's user can use Praxle remotely.";
inline constexpr std::string_view kCrossSiteRefusal = "Cross-site request refused";
inline constexpr std::string_view kWebUiNotBuilt = "Praxle's web UI is not built";
inline constexpr std::string_view kWindowClosed = "Praxle's window is closed";
inline constexpr std::string_view kNoAnswer = "the command gave no answer";
inline constexpr std::string_view kBodyTooLong =
    "Failed to buffer the request body: length limit exceeded";

// What one server instance's guard and handlers share.
struct RemoteContext {
    App* app = nullptr;
    std::shared_ptr<RemoteEventQueue> events;
    std::vector<std::string> allowed_hosts;  // "{address}:{port}", then "{name}:{port}"
    std::shared_ptr<PeerCache> peers;
    std::uint64_t user_id = 0;
    CancellationToken shutdown;  // this instance's own, a child of the lifecycle token
    platform::IpAddress own_address;
    std::shared_ptr<const RemoteServerOptions> options;
    std::shared_ptr<std::atomic<bool>> stopping;  // set once the shutdown token is cancelled

    bool check_peer(const platform::IpAddress& peer) const;
};

// Where an instance listens and what it answers, from this computer's tailnet identity.
struct RemoteAddressing {
    std::vector<std::string> allowed_hosts;
    std::string url;  // "http://{name or address}:{port}"
};
RemoteAddressing remote_addressing(const discovery::TailscaleStatus& status, std::uint16_t port);

// The admission range: the tailnet's addresses, plus what the options add.
bool remote_admits(const RemoteServerOptions& options, const platform::IpAddress& address);

// A listening TCP socket on exactly (address, port), with SO_REUSEADDR; the failure text
// "can't listen on {address}: {error}". An address outside the admission range is refused.
Expected<int, std::string> bind_remote_listener(const platform::IpAddress& address,
                                                std::uint16_t port,
                                                const RemoteServerOptions& options);

// ---- the request side (httplib types) ----

// True when the request was refused; `response` then holds the refusal.
bool guard_remote_access(const RemoteContext& context, const platform::IpAddress& peer,
                         const httplib::Request& request, httplib::Response& response);

// Exactly one of the allowed hosts, ASCII letters folded, nothing else normalised.
bool host_allowed(const RemoteContext& context, std::string_view host);

// A call's name as it came (decoded), its body once read; answers the command route's table from
// the marker header on.
void invoke_remote(const RemoteContext& context, std::string_view command,
                   const httplib::Request& request, std::string_view body,
                   httplib::Response& response);

// True for the names that only work in the desktop window.
bool is_desktop_only(std::string_view command);

void serve_web_ui(const RemoteContext& context, const httplib::Request& request,
                  httplib::Response& response);

// The items of one event stream, in the event-stream text format. `next` blocks until an item is
// due (an event, a resync after a lag, a keep-alive comment) and returns none once the stream is
// over (shutdown, a failed re-check, the queue closed). The re-check runs as an executor job
// started when it is due, so items keep flowing while the tool answers.
class EventStreamSource {
  public:
    EventStreamSource(RemoteContext context, platform::IpAddress peer,
                      BroadcastSubscription<std::string> subscription);
    ~EventStreamSource();
    EventStreamSource(const EventStreamSource&) = delete;
    EventStreamSource& operator=(const EventStreamSource&) = delete;

    std::optional<std::string> next();

  private:
    struct Recheck;
    void start_recheck_if_due(Instant now);
    bool recheck_running() const;

    RemoteContext context_;
    platform::IpAddress peer_;
    BroadcastSubscription<std::string> subscription_;
    CancellationToken ended_;  // child of the shutdown token; a failed re-check cancels it
    std::shared_ptr<Recheck> recheck_;
    Instant last_item_;
    Instant next_recheck_;
};

void stream_events(const RemoteContext& context, const platform::IpAddress& peer,
                   httplib::Response& response);

}  // namespace praxle::desktop
