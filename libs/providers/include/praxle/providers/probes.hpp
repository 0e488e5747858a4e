#pragma once
// Small questions asked of a model server outside any chat: does a model reason before it
// answers, does anything answer at an address without demanding a key, and does a model call a
// tool correctly.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "praxle/base/cancellation.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/providers/client.hpp"
#include "praxle/providers/endpoint.hpp"
#include "praxle/providers/error.hpp"
#include "praxle/providers/http.hpp"
#include "praxle/providers/limits.hpp"

namespace praxle::providers {

// Asks "What is 17 * 23?" and stops at the first visible text: true when reasoning came first.
// The probe cancels its own token; a caller that gives up cancels `abandon`.
Expected<bool, ProviderError> probe_thinking(
    const ProviderClient& client, const ProviderEndpoint& endpoint, std::string_view model,
    const CancellationToken& abandon = CancellationToken());

// GET "/health", then "/", at the root of the address; the first answer decides: healthy
// unless it is 401 or 403. No answer at all: false.
bool probe_health(const HttpClient& http, const EndpointUrl& base_url,
                  std::chrono::milliseconds time_limit = kHealthProbeTimeLimit);

// ---- The tool-call probe ----------------------------------------------------------------------

// The get_weather tool offered to a model.
nlohmann::json weather_tool_definition();

struct ToolVerdict {
    bool passed = false;
    std::string detail;
    bool operator==(const ToolVerdict&) const = default;
};

// Whether a call of get_weather asks for the weather in Oslo.
ToolVerdict judge_weather_call(const std::optional<std::string>& name,
                               const nlohmann::json& arguments);

// One non-streamed chat request offering get_weather (120 s for the whole exchange), judged.
Expected<ToolVerdict, ProviderError> probe_tool_call(
    const ProviderClient& client, const ProviderEndpoint& endpoint, std::string_view model,
    const CancellationToken& abandon = CancellationToken());

}  // namespace praxle::providers
