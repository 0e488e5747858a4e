#pragma once
// One request to a model server: the head under a wait and a cancellation token, redirects and
// error answers turned into Status errors with a readable text, and bounded body readers.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "praxle/base/cancellation.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/providers/client.hpp"
#include "praxle/providers/error.hpp"
#include "praxle/providers/http.hpp"

namespace praxle::providers {

// An accepted (2xx) answer with its head read and its body unread.
class ProviderResponse {
  public:
    ProviderResponse(std::unique_ptr<HttpTransfer> transfer, const ProviderLimits& limits);

    int status() const;
    std::optional<std::string> header(std::string_view name) const;

    // next_body_chunk: the next piece of the body (never empty), its end, or its failure; the
    // token of the request is checked first. Past the deadline: Kind::deadline.
    HttpTransfer::Chunk next_chunk(Deadline deadline = kNoDeadline);
    // HttpTransfer::give_back.
    void give_back(std::string bytes);

    const ProviderLimits& limits() const { return limits_; }

  private:
    std::unique_ptr<HttpTransfer> transfer_;
    ProviderLimits limits_;
};

// Sends the request and waits until its head has arrived, at most `wait` (a wait too large to
// add means none). The token is checked first at every wake-up: a cancelled token gives
// Cancelled even when the answer is ready, and one cancelled before the first check sends
// nothing. Redirects are Status errors; other non-2xx answers read up to 2048 bytes of their
// body, each piece awaited at most 5 seconds. `give_up_at` is the caller's own deadline for the
// whole exchange (a listing it abandons): past it every wait ends with Timeout.
Expected<ProviderResponse, ProviderError> send_provider_request(const ProviderClient& client,
                                                                HttpRequest request,
                                                                std::chrono::nanoseconds wait,
                                                                const CancellationToken& token,
                                                                Deadline give_up_at = kNoDeadline);

// Timeout when the transport timed out, else ConnectionLost.
ProviderError body_read_error(const TransportError& error);

// The whole body, refused with "the server's answer is too large" once it holds more than
// `max_bytes`. Past `give_up_at`: Timeout.
Expected<std::string, ProviderError> read_body(ProviderResponse& response, std::size_t max_bytes,
                                               Deadline give_up_at = kNoDeadline);

// The whole body (8 MiB at most) as one JSON value; a repeated key keeps its last value. An
// unreadable body gives BadResponse with the reader's message and position.
Expected<nlohmann::json, ProviderError> read_json_body(ProviderResponse& response,
                                                       Deadline give_up_at = kNoDeadline);

// The message of an error body: {"object":"error","message":…}, {"error":"…"} or
// {"error":{"message":…}}, in that order.
std::optional<std::string> extract_error_message(std::string_view body);
bool is_openai_error_body(std::string_view body);

// The standard reason phrase of a status ("Not Found"), or "error" for one without.
std::string_view reason_phrase(int status);

}  // namespace praxle::providers
