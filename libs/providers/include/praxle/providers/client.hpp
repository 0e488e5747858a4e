#pragma once
// The one model-server client of the process: the HTTP client all model-server traffic uses,
// the waits and caps, and three small memories about servers and models. Copies share all of
// it; each memory has its own mutex, held for one lookup or change only.

#include <memory>
#include <string>
#include <string_view>

#include "praxle/providers/endpoint.hpp"
#include "praxle/providers/http.hpp"
#include "praxle/providers/limits.hpp"

namespace praxle::providers {

class ThinkStarts;

// No redirects, no proxy (configured or from the environment), a 5 s connect timeout, TCP
// keep-alive after 30 s idle, and the User-Agent "Praxle/{version}". Callers may add their own
// settings before building a client of their own.
HttpSettings configure_provider_http();

class ProviderClient {
  public:
    // new_provider_client: the settings above and the standard waits and caps.
    ProviderClient();
    explicit ProviderClient(ProviderLimits limits,
                            HttpSettings settings = configure_provider_http());

    const HttpClient& http() const;
    const ProviderLimits& limits() const;

    // Server keys of OpenAI-compatible servers that refused `stream_options`.
    bool refuses_stream_options(std::string_view server_key) const;
    void note_stream_options_refused(std::string_view server_key) const;
    // Server keys of servers known to be llama.cpp.
    bool is_llama_cpp(std::string_view server_key) const;
    void note_llama_cpp(std::string_view server_key) const;
    // The learned think starts of models.
    ThinkStarts& think_starts() const;

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
};

ProviderClient new_provider_client();

// A request for a path under the base URL ("chat/completions", "api/tags", …), with the bearer
// header when the endpoint has a key. The key never goes into the URL.
HttpRequest api_request(const ProviderEndpoint& endpoint, std::string_view method,
                        std::string_view path);
// The same at the server's root, beside one trailing "/v1" of the base URL ("props",
// "api/version", "api/v0/models").
HttpRequest server_root_request(const ProviderEndpoint& endpoint, std::string_view method,
                                std::string_view path);

}  // namespace praxle::providers
