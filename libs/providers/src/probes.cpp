#include "praxle/providers/probes.hpp"

#include "listing_internal.hpp"
#include "praxle/base/json_value.hpp"
#include "praxle/base/text.hpp"
#include "praxle/providers/stream.hpp"

namespace praxle::providers {

namespace {

constexpr std::string_view kThinkingQuestion = "What is 17 * 23?";
constexpr std::string_view kToolPrompt =
    "What is the weather in Oslo right now? Use the get_weather tool to find out.";

const nlohmann::json& first_element(const nlohmann::json& array) {
    static const nlohmann::json kNull;
    return array.is_array() && !array.empty() ? array.front() : kNull;
}

std::string in_quotes(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    out += text;
    out.push_back('"');
    return out;
}

}  // namespace

Expected<bool, ProviderError> probe_thinking(const ProviderClient& client,
                                             const ProviderEndpoint& endpoint,
                                             std::string_view model,
                                             const CancellationToken& abandon) {
    ChatRequest request;
    request.model = std::string(model);
    request.messages.push_back({ChatRole::User, std::string(kThinkingQuestion), {}, std::nullopt});
    if (endpoint.kind == ProviderKind::Ollama) {
        if (auto show = show_ollama_model(client, endpoint, model, abandon)) {
            request.num_ctx = ollama_context_length(*show);
        }
    }
    CancellationToken own = abandon.child();
    bool reasoning_seen = false;
    auto reply = stream_chat(client, endpoint, request, own, [&](StreamEvent e) {
        if (std::holds_alternative<events::Reasoning>(e)) {
            reasoning_seen = true;
            own.cancel();
        } else if (auto* c = std::get_if<events::Content>(&e); c && !is_blank(c->text)) {
            own.cancel();
        }
    });
    if (reply || reply.error().kind == ProviderError::Kind::Cancelled)
        return reasoning_seen;
    return unexpected(std::move(reply.error()));
}

bool probe_health(const HttpClient& http, const EndpointUrl& base_url,
                  std::chrono::milliseconds time_limit) {
    for (std::string_view path : {"/health", "/"}) {
        EndpointUrl target = base_url;
        target.path = std::string(path);
        HttpRequest request;
        request.url = target.text();
        request.time_limit = time_limit;
        HttpTransfer transfer(http, std::move(request), CancellationToken());
        if (transfer.wait_head(kNoDeadline) != HttpTransfer::Wait::ready || transfer.failure()) {
            continue;
        }
        return transfer.status() != 401 && transfer.status() != 403;
    }
    return false;
}

nlohmann::json weather_tool_definition() {
    return {{"type", "function"},
            {"function",
             {{"name", "get_weather"},
              {"description", "Get the current weather for a city."},
              {"parameters",
               {{"type", "object"},
                {"properties", {{"city", {{"type", "string"}, {"description", "City name"}}}}},
                {"required", nlohmann::json::array({"city"})}}}}}};
}

ToolVerdict judge_weather_call(const std::optional<std::string>& name,
                               const nlohmann::json& arguments) {
    if (!name)
        return {false, "the model answered in text instead of calling the tool"};
    if (*name != "get_weather")
        return {false, "called an unknown tool " + in_quotes(*name)};
    const nlohmann::json& city = member(arguments, "city");
    if (!city.is_string()) {
        return {false,
                "called get_weather with unusable arguments: " + json::dump_compact(arguments)};
    }
    const std::string& text = city.get_ref<const std::string&>();
    if (ascii_lower(text).find("oslo") != std::string::npos) {
        return {true, "called get_weather with city " + in_quotes(text)};
    }
    return {false, "called get_weather but with city " + in_quotes(text)};
}

Expected<ToolVerdict, ProviderError> probe_tool_call(const ProviderClient& client,
                                                     const ProviderEndpoint& endpoint,
                                                     std::string_view model,
                                                     const CancellationToken& abandon) {
    const bool ollama = endpoint.kind == ProviderKind::Ollama;
    nlohmann::json body = {
        {"model", model},
        {"messages", nlohmann::json::array({{{"role", "user"}, {"content", kToolPrompt}}})},
        {"tools", nlohmann::json::array({weather_tool_definition()})},
        {"stream", false}};
    if (ollama) {
        if (auto show = show_ollama_model(client, endpoint, model, abandon)) {
            if (auto length = ollama_context_length(*show))
                body["options"] = {{"num_ctx", *length}};
        }
    } else {
        body["tool_choice"] = "auto";
    }
    HttpRequest request = api_request(endpoint, "POST", ollama ? "api/chat" : "chat/completions");
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = json::dump_compact(body);
    request.time_limit = client.limits().tool_probe_time_limit;
    ProviderResponse response = TRY(send_provider_request(
        client, std::move(request), client.limits().head_wait, abandon.child()));
    nlohmann::json answer = TRY(read_json_body(response));

    const nlohmann::json& message =
        ollama ? member(answer, "message")
               : member(first_element(member(answer, "choices")), "message");
    const nlohmann::json& function =
        member(first_element(member(message, "tool_calls")), "function");
    const nlohmann::json& name = member(function, "name");
    std::optional<std::string> tool;
    if (name.is_string())
        tool = name.get<std::string>();
    nlohmann::json arguments = member(function, "arguments");
    if (!ollama && arguments.is_string()) {
        auto parsed = json::parse_value(arguments.get_ref<const std::string&>());
        arguments = parsed ? std::move(*parsed) : nlohmann::json();
    }
    return judge_weather_call(tool, arguments);
}

}  // namespace praxle::providers
