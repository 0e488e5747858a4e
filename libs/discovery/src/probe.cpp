#include "praxle/discovery/probe.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <variant>

#include "praxle/base/text.hpp"
#include "praxle/base/thread_name.hpp"
#include "praxle/providers/endpoint.hpp"
#include "praxle/providers/exchange.hpp"
#include "praxle/providers/listing.hpp"
#include "praxle/providers/probes.hpp"

namespace praxle::discovery {

using Clock = std::chrono::steady_clock;
using providers::EndpointUrl;
using providers::ModelListing;
using providers::ProviderClient;
using providers::ProviderEndpoint;
using providers::ProviderError;

std::string_view trim_host_brackets(std::string_view text) {
    while (!text.empty() && (text.front() == '[' || text.front() == ']'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == '[' || text.back() == ']'))
        text.remove_suffix(1);
    return text;
}

bool try_connect(const IpAddress& address, std::uint16_t port, std::chrono::nanoseconds within) {
    if (within <= std::chrono::nanoseconds::zero())
        return false;
    int fd =
        ::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.v6) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        std::memcpy(&in6.sin6_addr, address.bytes.data(), 16);
        std::memcpy(&storage, &in6, sizeof in6);
        length = sizeof in6;
    } else {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        std::memcpy(&in.sin_addr, address.bytes.data(), 4);
        std::memcpy(&storage, &in, sizeof in);
        length = sizeof in;
    }
    bool connected = false;
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length);
    if (rc == 0) {
        connected = true;
    } else if (errno == EINPROGRESS) {
        Clock::time_point deadline = Clock::now() + within;
        for (;;) {
            auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero())
                break;
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
            timespec wait{static_cast<time_t>(secs.count()),
                          static_cast<long>((left - secs) / std::chrono::nanoseconds(1))};
            pollfd p{fd, POLLOUT, 0};
            int n = ::ppoll(&p, 1, &wait, nullptr);
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 1) {
                int error = 0;
                socklen_t size = sizeof error;
                connected =
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
            }
            break;
        }
    }
    ::close(fd);
    return connected;
}

namespace {

struct Reached {
    bool reached = false;
    std::optional<IpAddress> pinned;
};

Reached reach_port(const ProbeTarget& target, const ProbeOptions& options) {
    std::chrono::nanoseconds budget = connect_budget(target.source);
    Clock::time_point deadline = Clock::now() + budget;
    if (!target.addresses.empty()) {
        std::vector<IpAddress> addresses = target.addresses;
        std::stable_sort(addresses.begin(), addresses.end(),
                         [](const IpAddress& a, const IpAddress& b) { return !a.v6 && b.v6; });
        std::chrono::nanoseconds share =
            budget / static_cast<std::chrono::nanoseconds::rep>(addresses.size());
        for (const IpAddress& address : addresses) {
            auto left = std::min<std::chrono::nanoseconds>(share, deadline - Clock::now());
            if (try_connect(address, target.port, left))
                return {true, address};
        }
        return {};
    }
    std::string bare(trim_host_brackets(target.host));
    std::vector<IpAddress> addresses;
    if (auto literal = platform::parse_ip_address(bare)) {
        addresses.push_back(*literal);
    } else {
        PendingLookup lookup(options.resolve, bare);
        PendingLookup::Result result = lookup.wait_until(deadline);
        if (result.status != PendingLookup::Status::done || !result.addresses)
            return {};
        addresses = std::move(*result.addresses);
    }
    for (const IpAddress& address : addresses) {
        if (try_connect(address, target.port, deadline - Clock::now()))
            return {true, std::nullopt};
    }
    return {};
}

std::uint32_t elapsed_ms(Clock::time_point since) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
    if (ms < 0)
        return 0;
    return static_cast<std::uint64_t>(ms) > std::numeric_limits<std::uint32_t>::max()
               ? std::numeric_limits<std::uint32_t>::max()
               : static_cast<std::uint32_t>(ms);
}

// Whether "api/version" at the server's root answers as Ollama does.
bool answers_as_ollama(const ProviderClient& client, const ProviderEndpoint& endpoint) {
    CancellationToken token;
    auto answer = providers::send_provider_request(
        client, providers::server_root_request(endpoint, "GET", "api/version"),
        kOllamaCheckDeadline, token);
    if (!answer)
        return false;
    auto body = providers::read_json_body(*answer, deadline_after(kOllamaCheckDeadline));
    if (!body || !body->is_object())
        return false;
    auto version = body->find("version");
    return version != body->end() && version->is_string();
}

using Outcome = std::variant<std::monostate, bool, DiscoveredEndpoint>;  // closed, open, found

Outcome probe_one(const ProbeTarget& target, const ProviderClient& shared,
                  const ProbeOptions& options) {
    Reached reached = reach_port(target, options);
    if (!reached.reached)
        return std::monostate{};

    std::string_view bare = trim_host_brackets(target.host);
    std::optional<ProviderClient> pinned_client;
    if (reached.pinned && !platform::parse_ip_address(bare)) {
        providers::HttpSettings settings = shared.http().settings();
        settings.resolve.push_back({ascii_lower(bare), target.port, reached.pinned->text()});
        pinned_client.emplace(shared.limits(), std::move(settings));
    }
    const ProviderClient& client = pinned_client ? *pinned_client : shared;

    const ProviderKind order[2] = {
        target.port == 11434 ? ProviderKind::Ollama : ProviderKind::OpenAiCompatible,
        target.port == 11434 ? ProviderKind::OpenAiCompatible : ProviderKind::Ollama};
    std::optional<DiscoveredEndpoint> fallback;
    for (ProviderKind kind : order) {
        std::string text = "http://" + target.host + ":" + std::to_string(target.port);
        if (kind == ProviderKind::OpenAiCompatible)
            text += "/v1";
        auto url = providers::validate_endpoint_url(text);
        if (!url)
            continue;
        ProviderEndpoint endpoint{*url, std::nullopt, kind};
        DiscoveredEndpoint found;
        found.source = target.source;
        found.host_label = target.label;
        found.base_url = url->text();
        found.kind = kind;

        Clock::time_point started = Clock::now();
        auto listing = providers::fetch_model_list(client, endpoint, CancellationToken(),
                                                   deadline_after(options.listing_time_limit));
        found.latency_ms = elapsed_ms(started);
        found.scope = providers::classify_endpoint_host(*url);

        if (!listing) {
            if (fallback)
                continue;
            const ProviderError& error = listing.error();
            bool refused = error.kind == ProviderError::Kind::Status &&
                           (error.status == 401 || error.status == 403);
            if (refused && error.openai_error_shape) {
                found.server = kind == ProviderKind::Ollama ? "Ollama" : "OpenAI-compatible";
                found.requires_key = true;
                return found;
            }
            if (refused && error.string_error_shape && kind == ProviderKind::OpenAiCompatible &&
                providers::probe_health(client.http(), *url,
                                        client.limits().health_probe_time_limit)) {
                found.server = "OpenAI-compatible";
                found.requires_key = true;
                return found;
            }
            continue;
        }
        ModelListing models = std::move(*listing);
        found.server = models.server;
        if (kind == ProviderKind::OpenAiCompatible && models.server == "OpenAI-compatible" &&
            answers_as_ollama(client, endpoint)) {
            found.models = std::move(models.models);
            fallback = std::move(found);
            continue;
        }
        if (kind == ProviderKind::Ollama)
            providers::fetch_ollama_model_details(client, endpoint, models.models);
        found.models = std::move(models.models);
        return found;
    }
    if (fallback)
        return std::move(*fallback);
    return true;
}

}  // namespace

ProbeOutput probe_endpoint(std::vector<ProbeTarget> targets, const ProviderClient& client,
                           const ProbeOptions& options) {
    ProbeOutput output;
    if (targets.empty())
        return output;
    std::vector<Outcome> outcomes(targets.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (;;) {
            std::size_t i = next.fetch_add(1);
            if (i >= targets.size())
                return;
            try {
                outcomes[i] = probe_one(targets[i], client, options);
            } catch (...) {
                outcomes[i] = std::monostate{};
            }
        }
    };
    std::size_t workers = std::clamp<std::size_t>(options.max_in_flight, 1, targets.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < workers; ++i) {
        try {
            threads.emplace_back([&] {
                set_current_thread_name("praxle-probe");
                work();
            });
        } catch (...) {
            break;  // fewer at once; the threads that run take the rest
        }
    }
    work();
    for (std::thread& t : threads)
        t.join();

    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (auto* found = std::get_if<DiscoveredEndpoint>(&outcomes[i])) {
            output.endpoints.push_back(std::move(*found));
        } else if (std::holds_alternative<bool>(outcomes[i])) {
            output.open_ports.push_back({targets[i].label, targets[i].port});
        }
    }
    std::sort(output.endpoints.begin(), output.endpoints.end(),
              [](const DiscoveredEndpoint& a, const DiscoveredEndpoint& b) {
                  if (a.host_label != b.host_label)
                      return a.host_label < b.host_label;
                  return a.base_url < b.base_url;
              });
    std::sort(output.open_ports.begin(), output.open_ports.end(),
              [](const OpenPort& a, const OpenPort& b) {
                  if (a.label != b.label)
                      return a.label < b.label;
                  return a.port < b.port;
              });
    return output;
}

}  // namespace praxle::discovery
