#pragma once
// A scriptable HTTP server on loopback for tests (cpp-httplib, 127.0.0.1, an ephemeral port).
//
// Every request is recorded (method, path, raw query, headers, body) and answered by the
// handler of its method and path, or by the next entry of a scripted sequence (the last entry
// repeats), or with 404 when nothing matches. A `Reply` describes the whole answer: status,
// headers, and the body as steps — send bytes (each step goes out as its own write, so a body
// can be split at any byte; bytes can also be built when their step is reached), wait for a
// `Gate`, drop the connection, or hang. A reply can also
// hold its head until a gate opens, or never answer at all.
//
// Threads: cpp-httplib serves each connection on a thread of its pool (32 threads here) for as
// long as the connection lives, and a handler that waits holds its thread. Every wait inside
// this server ends when its gate opens or when the server stops: `stop()` (also run by the
// destructor) opens every gate first, so stalled handlers return and the server can join its
// threads. Each connection carries one request and is closed after its answer ("Connection:
// close"), so a client's pool never holds the server up either.
//
// Lifetime: handlers run on the server's threads, so whatever they use must outlive the server's
// stop(). A class built on this server calls stop() first thing in its own destructor (before its
// members go), and a test's handler captures by value what the test body owns whenever the
// program may still send requests after the body has returned.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "praxle/test_support/hang_bound.hpp"

namespace httplib {
class Server;
}

namespace praxle::test_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string path;   // without the query
    std::string query;  // the raw text after "?", empty when there is none
    HeaderList headers;
    std::string body;

    // The first header of that name (ASCII case ignored).
    std::optional<std::string> header(std::string_view name) const;
    // The body read as JSON; a discarded value when it is not JSON.
    nlohmann::json json() const;
};

// A one-way latch. Waiters wake when it opens or when its server stops.
class Gate {
  public:
    void open();
    bool is_open() const;
    // Blocks until the gate opens (true) or the server stops (false).
    bool wait() const;

  private:
    friend class FakeHttpServer;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool open_ = false;
    bool stopping_ = false;
};
using GatePtr = std::shared_ptr<Gate>;

struct Reply {
    struct Step {
        enum class Kind { send, wait, drop, hang, pause, build };
        Kind kind = Kind::send;
        std::string bytes;
        GatePtr gate;
        std::chrono::milliseconds pause{0};
        std::function<std::string()> build;
    };

    int status = 200;
    HeaderList headers;
    std::string content_type = "application/json";
    std::vector<Step> steps;
    // Chunked transfer encoding; false sends a Content-Length of all the bytes of the steps.
    bool chunked = false;
    // The handler waits for this gate before it answers at all.
    GatePtr hold_head;
    // Accept the request and never answer (until the server stops).
    bool never_answer = false;

    static Reply json(std::string body, int status = 200);
    static Reply json_value(const nlohmann::json& value, int status = 200);
    static Reply text(std::string body, int status = 200, std::string content_type = "text/plain");
    // A chunked body sent as these pieces, one write each.
    static Reply pieces(std::vector<std::string> parts,
                        std::string content_type = "text/event-stream");
    // The bytes cut into pieces of at most `size` bytes (chunked).
    static Reply split(std::string_view body, std::size_t size,
                       std::string content_type = "text/event-stream");
    static Reply silent();
    static Reply redirect(int status, std::string location);

    Reply& send(std::string bytes);
    // Sends what `build` returns, built when the step is reached (for a body without a
    // Content-Length, everything is built before the head goes out).
    Reply& send_built(std::function<std::string()> build);
    Reply& wait(GatePtr gate);
    Reply& drop();
    Reply& hang();
    // Waits this long before the next step (less when the server stops).
    Reply& pause(std::chrono::milliseconds length);
    Reply& header(std::string name, std::string value);
    Reply& hold(GatePtr gate);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// Where a fake server listens: a loopback address (IPv4 or IPv6) and a port, 0 for any free one.
struct BindAddress {
    std::string address = "127.0.0.1";
    int port = 0;
    // Keep connections open for further requests (up to 100 each, idle for at most a second)
    // instead of closing each after its answer.
    bool keep_alive = false;
};

class FakeHttpServer {
  public:
    FakeHttpServer() : FakeHttpServer(BindAddress{}) {}
    explicit FakeHttpServer(BindAddress bind);
    virtual ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    int port() const { return port_; }
    const std::string& address() const { return address_; }
    // "http://{address}:{port}" (an IPv6 address in brackets) followed by the path.
    std::string url(std::string_view path = "") const;

    // Answers every request of this method and path (path without query).
    void on(std::string method, std::string path, Handler handler);
    // Answers the requests of this method and path with the replies in order; the last one
    // answers every later request.
    void script(std::string method, std::string path, std::vector<Reply> replies);

    GatePtr gate();

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(std::string_view path) const;
    std::size_t count(std::string_view path) const;
    // The connections requests arrived on (distinct client ports) since the start.
    std::size_t connections() const;
    // Waits until at least n requests to the path have arrived; false after the timeout.
    bool wait_for_requests(std::string_view path, std::size_t n,
                           std::chrono::milliseconds timeout = kHangBound) const;
    // Requests to the path being answered at this moment, and the most there were at once.
    std::size_t in_flight(std::string_view path) const;
    std::size_t max_in_flight(std::string_view path) const;
    // Waits until at least n requests to the path are being answered at once.
    bool wait_for_in_flight(std::string_view path, std::size_t n,
                            std::chrono::milliseconds timeout = kHangBound) const;

    // Opens every gate, ends every stalled handler and stops the server. Idempotent.
    void stop();

  private:
    struct Route {
        Handler handler;
        std::vector<Reply> scripted;
        std::size_t next = 0;
    };

    Reply answer(const RecordedRequest& request);
    bool wait_gate(const Gate& gate) const;
    bool stopping() const;

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::atomic<bool> listen_returned_{false};
    int port_ = 0;
    std::string address_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::pair<std::string, std::string>, Route> routes_;
    std::vector<RecordedRequest> requests_;
    std::set<std::string> client_ports_;
    std::map<std::string, std::size_t, std::less<>> in_flight_;
    std::map<std::string, std::size_t, std::less<>> max_in_flight_;
    std::vector<GatePtr> gates_;
    bool stopping_ = false;
};

// A bare TCP listener on loopback for answers that no HTTP server library would send: each
// accepted connection is handed to the script on a thread of its own. The connection's waits
// end when the listener stops (also in the destructor).
class RawTcpServer {
  public:
    class Connection {
      public:
        // Reads up to the end of the request head and its Content-Length body.
        std::string read_request();
        // Blocks until `fd` (another socket the script uses) can be read: false when the
        // listener stops first.
        bool wait_readable(int fd);
        void send(std::string_view bytes);
        // Closes at once with a reset (no orderly shutdown).
        void reset();
        // Blocks until the listener stops.
        void hang();

      private:
        friend class RawTcpServer;
        Connection(int fd, RawTcpServer& owner) : fd_(fd), owner_(owner) {}
        int fd_;
        RawTcpServer& owner_;
    };
    using Script = std::function<void(Connection&)>;

    explicit RawTcpServer(Script script);
    ~RawTcpServer();
    RawTcpServer(const RawTcpServer&) = delete;
    RawTcpServer& operator=(const RawTcpServer&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view path = "") const;
    std::size_t accepted() const;
    void stop();

  private:
    void accept_loop();

    Script script_;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    int port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::condition_variable stopped_cv_;
    std::vector<std::thread> connections_;
    std::size_t accepted_ = 0;
    bool stopping_ = false;
};

}  // namespace praxle::test_support
