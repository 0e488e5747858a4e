#pragma once
// The HTTP transport under every model-server request: libcurl's multi interface driven from the
// calling thread. Each transfer registers a cancel callback on its token that wakes the waiting
// poll at once (curl_multi_wakeup); every wait checks the token first, then its condition, then
// its deadline.
//
// Nothing is sent until the first wait: a transfer whose token is already cancelled sends no byte.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "praxle/base/cancellation.hpp"
#include "praxle/base/time.hpp"

namespace praxle::providers {

// True once the deadline (not kNoDeadline) has come.
inline bool deadline_passed(Deadline deadline) {
    return deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline;
}

inline constexpr std::chrono::milliseconds kConnectTimeout{5000};
inline constexpr std::chrono::seconds kKeepAliveIdle{30};

// A host name and port that connect to one fixed address instead of what the name resolves to.
struct ResolveOverride {
    std::string host;  // matched without regard to ASCII case
    std::uint16_t port = 0;
    std::string address;  // an IPv4 or IPv6 address, unbracketed
};

// The settings a client is built from. Model servers: no redirects, no proxy at all.
struct HttpSettings {
    bool follow_redirects = false;
    // False: proxies are off, whatever the environment says. True: libcurl's environment rules.
    bool environment_proxies = false;
    std::chrono::milliseconds connect_timeout = kConnectTimeout;
    std::chrono::seconds keepalive_idle = kKeepAliveIdle;
    std::string user_agent;
    // Names pinned to an address (CURLOPT_RESOLVE). A client with these keeps them in its own
    // connection pool and name cache, shared with no other client.
    std::vector<ResolveOverride> resolve;
};

// A client: settings plus a pool of idle connections shared by every copy. Safe to use from
// many threads at once; each transfer runs on the thread that drives it.
class HttpClient {
  public:
    explicit HttpClient(HttpSettings settings);
    const HttpSettings& settings() const;

    struct Pool;

  private:
    friend class HttpTransfer;
    friend class HttpBatch;
    std::shared_ptr<Pool> pool_;
};

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    std::string body;
    // Limit on the whole exchange, from connecting until the body has been read.
    std::optional<std::chrono::milliseconds> time_limit;
};

// Why a transfer failed, as the transport saw it.
struct TransportError {
    enum class Kind {
        timeout,       // the connect timeout or the request's own time limit
        bad_response,  // the answer could not be decoded
        failed,        // anything else (refused, reset, DNS, TLS, cut off)
    };
    Kind kind = Kind::failed;
    // libcurl's description with its causes joined by ": "; never holds the request URL.
    std::string description;
};

// One request in flight, owned and driven by one thread.
class HttpTransfer {
  public:
    HttpTransfer(const HttpClient& client, HttpRequest request, CancellationToken token);
    ~HttpTransfer();
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    enum class Wait { ready, cancelled, deadline };
    // Until the head of the final answer has arrived or the transfer failed.
    Wait wait_head(Deadline deadline);

    int status() const;
    const std::vector<HttpHeader>& headers() const;
    // The first header of that name (ASCII case ignored).
    std::optional<std::string> header(std::string_view name) const;
    // Set when the transfer failed before its head.
    const std::optional<TransportError>& failure() const;

    struct Chunk {
        enum class Kind { data, end, error, cancelled, deadline };
        Kind kind = Kind::end;
        std::string bytes;
        TransportError error;
    };
    // The body bytes received since the last call (never empty for data), the end of the body,
    // or its failure. Waiting data is handed out only after the token check.
    Chunk next_chunk(Deadline deadline);
    // A data chunk's bytes once read: the chunks after it are gathered in their room, so that a
    // long stream does not take and grow a new buffer for every chunk.
    void give_back(std::string bytes);

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// Several requests that each end in one whole body, run at once from one thread.
class HttpBatch {
  public:
    struct Outcome {
        std::size_t index = 0;
        int status = 0;  // 0 when the transfer failed
        std::string body;
        std::optional<TransportError> failure;
        bool too_large = false;  // the body grew past the batch's byte limit
    };

    HttpBatch(const HttpClient& client, std::size_t max_in_flight, std::size_t max_body_bytes,
              CancellationToken token);
    ~HttpBatch();
    HttpBatch(const HttpBatch&) = delete;
    HttpBatch& operator=(const HttpBatch&) = delete;

    // Runs the requests, at most max_in_flight at once, starting them in the given order; each
    // outcome is handed to on_outcome in the order they finish, on this thread. Returns false
    // when cancelled or past the deadline: requests still running are dropped unanswered, and
    // nothing is handed out after the return.
    bool run(std::vector<HttpRequest> requests, Deadline deadline,
             const std::function<void(Outcome)>& on_outcome);

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// application/x-www-form-urlencoded: a space becomes "+", every byte other than ASCII letters,
// digits and * - . _ a percent escape.
std::string form_urlencode(std::string_view text);

}  // namespace praxle::providers
