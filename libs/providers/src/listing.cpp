#include "listing_internal.hpp"

#include "praxle/base/json_value.hpp"
#include "praxle/base/numbers.hpp"

namespace praxle::providers {

std::optional<std::uint32_t> non_negative_u32(const nlohmann::json& value) {
    if (value.is_number_unsigned())
        return clamp_to_u32(value.get<std::uint64_t>());
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return clamp_to_u32(value.get<std::int64_t>());
    }
    return std::nullopt;
}

const nlohmann::json& member(const nlohmann::json& object, std::string_view key) {
    static const nlohmann::json kNull;
    if (!object.is_object())
        return kNull;
    auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

HttpRequest root_get(const ProviderEndpoint& endpoint, std::string_view path,
                     const QueryPairs& query, std::chrono::milliseconds time_limit) {
    HttpRequest request = server_root_request(endpoint, "GET", path);
    for (std::size_t i = 0; i < query.size(); ++i) {
        request.url += i == 0 ? "?" : "&";
        request.url += form_urlencode(query[i].first) + "=" + form_urlencode(query[i].second);
    }
    request.time_limit = time_limit;
    return request;
}

void fetch_json_batch(const ProviderClient& client, std::vector<HttpRequest> requests,
                      std::size_t max_in_flight, const CancellationToken& token,
                      Deadline give_up_at,
                      const std::function<void(std::size_t, nlohmann::json)>& on_answer) {
    if (requests.empty())
        return;
    HttpBatch batch(client.http(), max_in_flight, client.limits().max_json_body_bytes, token);
    batch.run(std::move(requests), give_up_at, [&](HttpBatch::Outcome outcome) {
        if (outcome.status < 200 || outcome.status > 299)
            return;
        auto value = json::parse_value(outcome.body);
        if (value)
            on_answer(outcome.index, std::move(*value));
    });
}

}  // namespace praxle::providers
