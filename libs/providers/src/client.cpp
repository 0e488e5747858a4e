#include "praxle/providers/client.hpp"

#include <mutex>
#include <set>

#include "praxle/base/version.hpp"
#include "praxle/providers/think.hpp"

namespace praxle::providers {

struct ProviderClient::Shared {
    Shared(ProviderLimits l, HttpSettings settings) : http(std::move(settings)), limits(l) {}

    HttpClient http;
    ProviderLimits limits;
    mutable std::mutex stream_options_mutex;
    std::set<std::string, std::less<>> stream_options_refused;
    mutable std::mutex llama_cpp_mutex;
    std::set<std::string, std::less<>> llama_cpp_servers;
    ThinkStarts think_starts;
};

HttpSettings configure_provider_http() {
    HttpSettings settings;
    settings.follow_redirects = false;
    settings.environment_proxies = false;
    settings.connect_timeout = kConnectTimeout;
    settings.keepalive_idle = kKeepAliveIdle;
    settings.user_agent = std::string(kAppName) + "/" + kAppVersion;
    return settings;
}

ProviderClient::ProviderClient() : ProviderClient(ProviderLimits{}) {}

ProviderClient::ProviderClient(ProviderLimits limits, HttpSettings settings)
    : shared_(std::make_shared<Shared>(limits, std::move(settings))) {}

const HttpClient& ProviderClient::http() const {
    return shared_->http;
}
const ProviderLimits& ProviderClient::limits() const {
    return shared_->limits;
}

bool ProviderClient::refuses_stream_options(std::string_view server_key) const {
    std::lock_guard lock(shared_->stream_options_mutex);
    return shared_->stream_options_refused.contains(server_key);
}

void ProviderClient::note_stream_options_refused(std::string_view server_key) const {
    std::lock_guard lock(shared_->stream_options_mutex);
    shared_->stream_options_refused.emplace(server_key);
}

bool ProviderClient::is_llama_cpp(std::string_view server_key) const {
    std::lock_guard lock(shared_->llama_cpp_mutex);
    return shared_->llama_cpp_servers.contains(server_key);
}

void ProviderClient::note_llama_cpp(std::string_view server_key) const {
    std::lock_guard lock(shared_->llama_cpp_mutex);
    shared_->llama_cpp_servers.emplace(server_key);
}

ThinkStarts& ProviderClient::think_starts() const {
    return shared_->think_starts;
}

ProviderClient new_provider_client() {
    return ProviderClient();
}

namespace {

HttpRequest request_for(const ProviderEndpoint& endpoint, std::string_view method,
                        std::string_view root, std::string_view path) {
    HttpRequest request;
    request.method = std::string(method);
    request.url = std::string(root) + "/" + std::string(path);
    if (endpoint.api_key)
        request.headers.push_back({"Authorization", "Bearer " + *endpoint.api_key});
    return request;
}

std::string without_trailing_slashes(const ProviderEndpoint& endpoint) {
    std::string text = endpoint.base_url.text();
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

}  // namespace

HttpRequest api_request(const ProviderEndpoint& endpoint, std::string_view method,
                        std::string_view path) {
    return request_for(endpoint, method, without_trailing_slashes(endpoint), path);
}

HttpRequest server_root_request(const ProviderEndpoint& endpoint, std::string_view method,
                                std::string_view path) {
    std::string root = without_trailing_slashes(endpoint);
    if (root.size() >= 3 && root.ends_with("/v1"))
        root.resize(root.size() - 3);
    return request_for(endpoint, method, root, path);
}

}  // namespace praxle::providers
