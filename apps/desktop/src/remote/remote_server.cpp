// One remote-access server instance: binding, the filtering listener, the per-connection serve
// loop and the identity watch.
#include "remote/remote_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "core/app.hpp"
#include "praxle/base/text.hpp"
#include "praxle/base/thread_name.hpp"
#include "remote/request_framing.hpp"

namespace praxle::desktop {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReadTimeoutMs = 5000;
constexpr int kWriteTimeoutMs = 5000;
constexpr std::size_t kKeepAliveMaxRequests = 100000;
// After an accept error the listener cannot recover from at once (out of descriptors), it waits
// this long before it accepts again.
constexpr std::chrono::seconds kAcceptRetryPause{1};
// How long an answer given with its request's body unread waits for the client to stop sending
// before the connection closes (closing on unread bytes would reset it and lose the answer).
constexpr std::chrono::seconds kUnreadBodyDrain{1};

std::string os_error_text(int error) {
    return fmt::format("{} (os error {})", std::strerror(error), error);
}

std::string socket_address_text(const platform::IpAddress& address, std::uint16_t port) {
    return address.host_text() + ":" + std::to_string(port);
}

std::optional<platform::IpAddress> address_of(const sockaddr_storage& storage, int& port) {
    platform::IpAddress address;
    if (storage.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
        std::memcpy(address.bytes.data(), &v4->sin_addr, 4);
        port = ntohs(v4->sin_port);
        return address;
    }
    if (storage.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        address.v6 = true;
        std::memcpy(address.bytes.data(), &v6->sin6_addr, 16);
        port = ntohs(v6->sin6_port);
        return address;
    }
    return std::nullopt;
}

// Waits until `fd` is ready for `events` or `wake_fd` is readable; 1 when ready, 0 on time-out
// or wake, -1 on failure.
int wait_fd(int fd, short events, int wake_fd, int timeout_ms) {
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int count = wake_fd >= 0 ? 2 : 1;
    for (;;) {
        int ready = ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return -1;
        if (ready == 0)
            return 0;
        if (fds[0].revents != 0)
            return 1;
        return 0;
    }
}

// A connection's socket as httplib reads and writes it, with a read buffer (httplib reads
// request lines a byte at a time).
class ConnectionStream final : public httplib::Stream {
  public:
    ConnectionStream(int fd, std::string peer_text, int peer_port)
        : fd_(fd), peer_text_(std::move(peer_text)), peer_port_(peer_port) {}

    bool is_readable() const override {
        if (buffered() > 0)
            return true;
        int timeout_ms = kReadTimeoutMs;
        if (head_deadline_ != kNoDeadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(head_deadline_ - Clock::now());
            if (left.count() <= 0)
                return false;
            timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), timeout_ms));
        }
        return wait_fd(fd_, POLLIN, -1, timeout_ms) > 0;
    }
    bool is_writable() const override { return wait_fd(fd_, POLLOUT, -1, kWriteTimeoutMs) > 0; }

    ssize_t read(char* ptr, size_t size) override {
        if (buffered() == 0) {
            if (!is_readable())
                return -1;
            ssize_t got;
            do {
                got = ::recv(fd_, buffer_, sizeof buffer_, 0);
            } while (got < 0 && errno == EINTR);
            if (got <= 0)
                return got;
            begin_ = 0;
            end_ = static_cast<std::size_t>(got);
        }
        std::size_t n = std::min(size, buffered());
        std::memcpy(ptr, buffer_ + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable())
            return -1;
        ssize_t sent;
        do {
            sent = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        return sent;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = peer_text_;
        port = peer_port_;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage storage{};
        socklen_t length = sizeof storage;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
            if (auto address = address_of(storage, port))
                ip = address->text();
        }
    }
    socket_t socket() const override { return fd_; }

    std::size_t buffered() const { return end_ - begin_; }
    // Reads of the head in progress fail once this passes; kNoDeadline while no head is read.
    void set_head_deadline(Deadline deadline) { head_deadline_ = deadline; }

  private:
    int fd_;
    std::string peer_text_;
    int peer_port_;
    char buffer_[4096];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    Deadline head_deadline_ = kNoDeadline;
};

// What the serve loop learns of the request in progress on this connection's thread.
struct ConnectionState {
    platform::IpAddress peer;
    bool has_body = false;
    bool body_read = false;
    bool head_read = false;
    // Why the request's framing was refused; its answer is 400 and the connection closes.
    std::optional<std::string> framing_refused;
};

// The answer to a request whose framing was refused, when it was.
bool refuse_framing(const ConnectionState& connection, httplib::Response& response) {
    if (!connection.framing_refused)
        return false;
    response.status = 400;
    response.set_content("Bad request framing: " + *connection.framing_refused,
                         "text/plain; charset=utf-8");
    return true;
}
thread_local ConnectionState* t_connection = nullptr;

bool request_has_body(const httplib::Request& request) {
    if (request.has_header("Transfer-Encoding"))
        return true;
    std::string length = request.get_header_value("Content-Length");
    return !length.empty() && length != "0";
}

// The raw path of the request, without the query.
std::string_view raw_path(const httplib::Request& request) {
    std::string_view path = request.target;
    if (std::size_t query = path.find('?'); query != std::string_view::npos)
        path = path.substr(0, query);
    return path;
}

constexpr std::string_view kInvokePrefix = "/api/invoke/";

// The command segment of "/api/invoke/{segment}" (one non-empty segment), still encoded.
std::optional<std::string_view> invoke_segment(std::string_view path) {
    if (!path.starts_with(kInvokePrefix))
        return std::nullopt;
    std::string_view segment = path.substr(kInvokePrefix.size());
    if (segment.empty() || segment.find('/') != std::string_view::npos)
        return std::nullopt;
    return segment;
}

std::string percent_decode_segment(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] == '%' && i + 2 < segment.size()) {
            int high = hex_value(segment[i + 1]);
            int low = hex_value(segment[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(segment[i]);
    }
    return out;
}

void method_not_allowed(httplib::Response& response, const char* allow) {
    response.status = 405;
    response.set_header("Allow", allow);
}

// The methods a path takes, for the 405 answers.
const char* allowed_methods(std::string_view path) {
    if (invoke_segment(path))
        return "POST";
    return "GET,HEAD";
}

}  // namespace

RemoteAddressing remote_addressing(const discovery::TailscaleStatus& status, std::uint16_t port) {
    RemoteAddressing out;
    std::string port_text = std::to_string(port);
    std::string address = status.address.host_text();
    out.allowed_hosts.push_back(address + ":" + port_text);
    if (status.dns_name)
        out.allowed_hosts.push_back(*status.dns_name + ":" + port_text);
    out.url = "http://" + (status.dns_name ? *status.dns_name : address) + ":" + port_text;
    return out;
}

bool remote_admits(const RemoteServerOptions& options, const platform::IpAddress& address) {
    return is_tailnet_address(address) ||
           (options.extra_admitted && options.extra_admitted(address));
}

Expected<int, std::string> bind_remote_listener(const platform::IpAddress& address,
                                                std::uint16_t port,
                                                const RemoteServerOptions& options) {
    std::string where = socket_address_text(address, port);
    if (!remote_admits(options, address))
        return unexpected(fmt::format("can't listen on {}: not a Tailscale address", where));
    int fd = ::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return unexpected(fmt::format("can't listen on {}: {}", where, os_error_text(errno)));
    // Rebinding right after server-closed connections must work; SO_REUSEPORT is never set.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage storage{};
    socklen_t length;
    if (address.v6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        std::memcpy(&v6->sin6_addr, address.bytes.data(), 16);
        length = sizeof(sockaddr_in6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        std::memcpy(&v4->sin_addr, address.bytes.data(), 4);
        length = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 1024) != 0) {
        int error = errno;
        ::close(fd);
        return unexpected(fmt::format("can't listen on {}: {}", where, os_error_text(error)));
    }
    return fd;
}

// The router, the guard and the filtering listener of one instance. Shared by the instance and
// its connection threads, so it outlives an instance that stopped waiting for them.
class RemoteHttpServer final : public httplib::Server,
                               public std::enable_shared_from_this<RemoteHttpServer> {
  public:
    explicit RemoteHttpServer(RemoteContext context) : context_(std::move(context)) {
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        set_payload_max_length(kInvokeBodyLimit);
        set_pre_routing_handler(
            [this](const httplib::Request& request, httplib::Response& response) {
                ConnectionState* connection = t_connection;
                if (connection == nullptr || refuse_framing(*connection, response) ||
                    guard_remote_access(context_, connection->peer, request, response))
                    return HandlerResponse::Handled;
                return HandlerResponse::Unhandled;
            });
        // A client waiting for "100 Continue" meets the guard first, not an invitation to send.
        set_expect_100_continue_handler(
            [this](const httplib::Request& request, httplib::Response& response) {
                ConnectionState* connection = t_connection;
                if (connection == nullptr || refuse_framing(*connection, response) ||
                    guard_remote_access(context_, connection->peer, request, response))
                    return response.status;
                return 100;
            });
        set_error_handler(
            HandlerWithResponse([](const httplib::Request&, httplib::Response& response) {
                if (response.status != 413)
                    return HandlerResponse::Unhandled;
                response.set_content(std::string(kBodyTooLong), "text/plain; charset=utf-8");
                return HandlerResponse::Handled;
            }));
        Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            route_get(request, response);
        });
        auto with_body = [this](const httplib::Request& request, httplib::Response& response,
                                const httplib::ContentReader& reader) {
            route_with_body(request, response, reader);
        };
        Post(".*", with_body);
        Put(".*", with_body);
        Patch(".*", with_body);
        Delete(".*", with_body);
        Options(".*", [](const httplib::Request& request, httplib::Response& response) {
            method_not_allowed(response, allowed_methods(raw_path(request)));
        });
    }
    ~RemoteHttpServer() override {
        if (wake_fd_ >= 0)
            ::close(wake_fd_);
    }

    // Accepts until the shutdown token is cancelled; the listener is closed at once then. An
    // I/O failure of the listener itself is the only error.
    Expected<void, std::string> accept_loop(int listen_fd) {
        svr_sock_ = listen_fd;  // httplib reads it as "not shutting down" while it is set
        CancelRegistration wake = context_.shutdown.on_cancel([this] {
            std::uint64_t one = 1;
            [[maybe_unused]] ssize_t written = ::write(wake_fd_, &one, sizeof one);
        });
        Expected<void, std::string> outcome;
        while (!context_.shutdown.is_cancelled()) {
            int ready = wait_fd(listen_fd, POLLIN, wake_fd_, -1);
            if (ready < 0) {
                outcome = unexpected(os_error_text(errno));
                break;
            }
            if (ready == 0)
                continue;
            sockaddr_storage storage{};
            socklen_t length = sizeof storage;
            int fd =
                ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == ECONNREFUSED || errno == ECONNABORTED || errno == ECONNRESET ||
                    errno == EINTR || errno == EAGAIN || errno == EPROTO)
                    continue;
                context_.shutdown.wait_for(kAcceptRetryPause);
                continue;
            }
            admit_connection(fd, storage);
        }
        ::close(listen_fd);
        {
            std::lock_guard lock(mutex_);
            accepting_ = false;
        }
        drained_.notify_all();
        return outcome;
    }

    // True once the listener and every connection have ended.
    bool wait_drained(Deadline deadline) {
        std::unique_lock lock(mutex_);
        return detail::wait_until(drained_, lock, deadline,
                                  [&] { return !accepting_ && connections_ == 0; });
    }

  private:
    // The connection filter's first half, on the listener's thread: a peer outside the admission
    // range, one refused a moment ago, and one past the caps are closed at once without a
    // thread; the others get a thread of their own, where the identity check runs.
    void admit_connection(int fd, const sockaddr_storage& storage) {
        int port = 0;
        std::optional<platform::IpAddress> peer = address_of(storage, port);
        if (!peer || !remote_admits(*context_.options, *peer) ||
            context_.peers->fresh(*peer) == false) {
            ::close(fd);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            std::size_t& from_peer = per_peer_[*peer];
            if (connections_ >= context_.options->max_connections ||
                from_peer >= context_.options->max_connections_per_peer) {
                if (from_peer == 0)
                    per_peer_.erase(*peer);
                ::close(fd);
                return;
            }
            ++connections_;
            ++from_peer;
        }
        try {
            std::thread([self = shared_from_this(), fd, peer = *peer, port] {
                set_current_thread_name("praxle-remote");
                self->process_connection(fd, peer, port);
                self->connection_ended(peer);
            }).detach();
        } catch (const std::system_error&) {
            ::close(fd);
            connection_ended(*peer);
        }
    }
    void connection_ended(const platform::IpAddress& peer) {
        {
            std::lock_guard lock(mutex_);
            --connections_;
            auto found = per_peer_.find(peer);
            if (found != per_peer_.end() && --found->second == 0)
                per_peer_.erase(found);
        }
        drained_.notify_all();
    }

    // The connection filter's second half: a peer the identity check refuses is closed before
    // any byte. Checks of different peers run at once (PeerCache keeps one per address).
    // Admitted ones are served until they close.
    void process_connection(int fd, const platform::IpAddress& peer, int port) {
        if (!context_.check_peer(peer)) {
            ::close(fd);
            return;
        }
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        serve_connection(fd, peer, port);
    }

    void serve_connection(int fd, const platform::IpAddress& peer, int port) {
        ConnectionStream stream(fd, peer.text(), port);
        ConnectionState state;
        state.peer = peer;
        t_connection = &state;
        const RemoteServerOptions& options = *context_.options;
        auto idle_ms = static_cast<int>(options.idle_keep_alive.count());
        bool body_left = false;
        for (std::size_t count = 0; count < kKeepAliveMaxRequests; ++count) {
            if (stream.buffered() == 0 && wait_fd(fd, POLLIN, wake_fd_, idle_ms) <= 0)
                break;
            state.has_body = false;
            state.body_read = false;
            state.head_read = false;
            state.framing_refused.reset();
            stream.set_head_deadline(deadline_after(options.head_deadline));
            bool closing = context_.shutdown.is_cancelled() || count + 1 == kKeepAliveMaxRequests;
            bool closed = false;
            bool ok = process_request(stream, closing, closed,
                                      [&state, &stream](httplib::Request& request) {
                                          stream.set_head_deadline(kNoDeadline);
                                          state.head_read = true;
                                          if (auto settled = settle_body_framing(request); !settled)
                                              state.framing_refused = std::move(settled.error());
                                          state.has_body = request_has_body(request);
                                      });
            stream.set_head_deadline(kNoDeadline);
            // An answer given with the body unread: the body would be read as the next request.
            // A refused framing leaves the rest of the stream unreadable alike.
            body_left = (state.has_body && !state.body_read) || state.framing_refused.has_value();
            // A head that never came whole (too slow, malformed) ends the connection.
            if (!ok || closed || closing || body_left || !state.head_read)
                break;
        }
        t_connection = nullptr;
        if (body_left) {
            // Let the answer reach the client before the unread body would reset the connection.
            ::shutdown(fd, SHUT_WR);
            char sink[4096];
            Deadline until = deadline_after(kUnreadBodyDrain);
            while (Clock::now() < until && wait_fd(fd, POLLIN, -1, 200) > 0) {
                if (::recv(fd, sink, sizeof sink, 0) <= 0)
                    break;
            }
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    void route_get(const httplib::Request& request, httplib::Response& response) {
        std::string_view path = raw_path(request);
        if (invoke_segment(path)) {
            method_not_allowed(response, "POST");
            return;
        }
        if (path == "/api/events") {
            if (request.method == "HEAD") {
                response.status = 200;
                response.set_header("Cache-Control", "no-cache");
                response.set_header("Content-Type", "text/event-stream");
                return;
            }
            stream_events(context_, t_connection->peer, response);
            return;
        }
        serve_web_ui(context_, request, response);
    }

    void route_with_body(const httplib::Request& request, httplib::Response& response,
                         const httplib::ContentReader& reader) {
        std::string_view path = raw_path(request);
        std::optional<std::string_view> segment = invoke_segment(path);
        if (request.method != "POST" || !segment) {
            method_not_allowed(response, allowed_methods(path));
            return;
        }
        std::string command = percent_decode_segment(*segment);
        if (!is_valid_utf8(command)) {
            response.status = 400;
            response.set_content("Invalid URL: the command name is not UTF-8 text",
                                 "text/plain; charset=utf-8");
            return;
        }
        std::string body;
        bool too_long = false;
        bool read = reader([&](const char* data, std::size_t length) {
            if (body.size() + length > kInvokeBodyLimit) {
                too_long = true;
                return false;
            }
            body.append(data, length);
            return true;
        });
        if (too_long || response.status == 413) {
            response.status = 413;  // the error handler writes the text
            return;
        }
        if (!read) {
            response.status = 400;
            response.set_content("Failed to buffer the request body: the connection ended early",
                                 "text/plain; charset=utf-8");
            return;
        }
        t_connection->body_read = true;
        invoke_remote(context_, command, request, body, response);
    }

    RemoteContext context_;
    int wake_fd_ = -1;
    std::mutex mutex_;
    std::condition_variable drained_;
    bool accepting_ = true;
    std::size_t connections_ = 0;
    std::unordered_map<platform::IpAddress, std::size_t, platform::IpAddressHash> per_peer_;
};

Expected<void, std::string> start_remote_server(App& app, const CancellationToken& lifecycle,
                                                std::uint16_t port) {
    std::shared_ptr<Remote> remote = app.state<Remote>();
    if (!remote)
        return unexpected(
            std::string("remote access needs its state, which start-up has not set up"));
    auto options = std::make_shared<const RemoteServerOptions>(remote->server_options);
    auto status = discovery::read_tailscale_self(options->tailscale);
    if (!status)
        return unexpected(status.error());
    if (lifecycle.is_cancelled())
        return {};
    auto listener = bind_remote_listener(status->address, port, *options);
    if (!listener)
        return unexpected(listener.error());
    RemoteAddressing addressing = remote_addressing(*status, port);
    RemoteContext context{
        .app = &app,
        .events = remote->events,
        .allowed_hosts = addressing.allowed_hosts,
        .peers = std::make_shared<PeerCache>(*options->clock),
        .user_id = status->user_id,
        .shutdown = lifecycle.child(),
        .own_address = status->address,
        .options = options,
        .stopping = std::make_shared<std::atomic<bool>>(false),
    };
    CancellationToken shutdown = context.shutdown;
    // A stopping instance ends the identity checks still running at once.
    CancelRegistration stop_checks =
        shutdown.on_cancel([stopping = context.stopping] { stopping->store(true); });
    auto server = std::make_shared<RemoteHttpServer>(std::move(context));
    remote->publish_status(lifecycle, RemoteStatus{true, false, addressing.url, std::nullopt});

    auto serve_error = std::make_shared<std::optional<std::string>>();
    auto serve_error_mutex = std::make_shared<std::mutex>();
    try {
        std::thread([server, fd = *listener, shutdown, serve_error, serve_error_mutex] {
            set_current_thread_name("praxle-listen");
            auto outcome = server->accept_loop(fd);
            if (!outcome) {
                std::lock_guard lock(*serve_error_mutex);
                *serve_error = outcome.error();
                shutdown.cancel();
            }
        }).detach();
    } catch (const std::system_error& error) {
        ::close(*listener);
        return unexpected(std::string(kRemoteNoTask));
    }

    bool identity_changed = false;
    while (!shutdown.wait_for(options->identity_interval)) {
        auto now = discovery::read_tailscale_self(options->tailscale);
        if (now && !(*now == *status)) {
            identity_changed = true;
            break;
        }
    }
    if (identity_changed) {
        shutdown.cancel();
        server->wait_drained(deadline_after(options->identity_drain));
        return {};
    }
    server->wait_drained(kNoDeadline);
    std::lock_guard lock(*serve_error_mutex);
    if (*serve_error && !lifecycle.is_cancelled())
        return unexpected(**serve_error);
    return {};
}

}  // namespace praxle::desktop
