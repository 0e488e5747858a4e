#pragma once
// Pieces shared by the listings of both server kinds.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "praxle/base/expected.hpp"
#include "praxle/base/json_read.hpp"
#include "praxle/providers/exchange.hpp"
#include "praxle/providers/listing.hpp"

namespace praxle::providers {

// A JSON integer of at least 0, saturated at 4294967295; none for any other value.
std::optional<std::uint32_t> non_negative_u32(const nlohmann::json& value);

// The member of an object, or null.
const nlohmann::json& member(const nlohmann::json& object, std::string_view key);

// A GET at the server's root with the query pairs and a time limit.
HttpRequest root_get(const ProviderEndpoint& endpoint, std::string_view path,
                     const QueryPairs& query, std::chrono::milliseconds time_limit);

// Runs the requests at once (at most max_in_flight); each one that answered 2xx with a JSON
// body is handed to on_answer with its index, in the order they finish.
void fetch_json_batch(const ProviderClient& client, std::vector<HttpRequest> requests,
                      std::size_t max_in_flight, const CancellationToken& token,
                      Deadline give_up_at,
                      const std::function<void(std::size_t, nlohmann::json)>& on_answer);

// Sends a listing request and reads its body into T with the strict reader; an unreadable body
// gives BadResponse with the reader's message and position.
template <typename T>
Expected<T, ProviderError> fetch_record(const ProviderClient& client, HttpRequest request,
                                        const CancellationToken& token, Deadline give_up_at) {
    ProviderResponse response = TRY(send_provider_request(
        client, std::move(request), client.limits().head_wait, token, give_up_at));
    std::string body = TRY(read_body(response, client.limits().max_json_body_bytes, give_up_at));
    auto record = json::parse<T>(body);
    if (!record)
        return unexpected(ProviderError::bad_response(record.error().text()));
    return std::move(*record);
}

}  // namespace praxle::providers
