// Fuzzes the model listings of both server kinds over real HTTP on loopback: the
// OpenAI-compatible listing with its vLLM, llama.cpp and LM Studio extras, and Ollama's listing
// with the per-model details.
//
// An input is a mode byte and then answers split at NUL bytes: the listing ("models" or
// "api/tags"), LM Studio's "api/v0/models", llama.cpp's "props", and Ollama's "api/show" (every
// model gets the same). The mode picks the server kind and which extras answer 404. A small
// server of this file answers each request by its path. A listing is read only from a body that
// is valid JSON, names one of the known servers, and writes out as valid JSON.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sanitizer/lsan_interface.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "praxle/providers/client.hpp"
#include "praxle/providers/listing.hpp"
#include "praxle/providers/model_info.hpp"

namespace {

using namespace praxle;
using namespace praxle::providers;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "listing_fuzz: %s\n", what);
    std::abort();
}

constexpr std::size_t kAnswers = 4;
std::mutex g_mutex;
std::array<std::string, kAnswers> g_bodies;
std::array<bool, kAnswers> g_found{};
int g_port = 0;

std::size_t answer_of(std::string_view path) {
    if (path == "/v1/models" || path == "/api/tags")
        return 0;
    if (path == "/api/v0/models")
        return 1;
    if (path == "/props")
        return 2;
    if (path == "/api/show")
        return 3;
    return kAnswers;
}

void serve_one(int fd) {
    std::string request;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    std::size_t wanted = 0;
    while (true) {
        if (head_end == std::string::npos) {
            head_end = request.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const std::size_t length = request.find("Content-Length: ");
                wanted = head_end + 4;
                if (length != std::string::npos && length < head_end)
                    wanted += std::strtoul(request.c_str() + length + 16, nullptr, 10);
            }
        }
        if (head_end != std::string::npos && request.size() >= wanted)
            break;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t path_start = request.find(' ') + 1;
    std::string_view path(request.data() + path_start,
                          request.find_first_of(" ?", path_start) - path_start);
    const std::size_t index = answer_of(path);
    std::string body;
    bool found = false;
    {
        std::lock_guard lock(g_mutex);
        if (index < kAnswers) {
            body = g_bodies[index];
            found = g_found[index];
        }
    }
    std::string reply = found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
    reply += "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < reply.size();) {
        const ssize_t n = ::write(fd, reply.data() + sent, reply.size() - sent);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

void start_server() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        std::abort();
    g_port = ntohs(address.sin_port);
    std::thread([listener] {
        for (;;) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0)
                continue;
            std::thread([fd] {
                // The server is the harness's own: a detached thread's strings that are still
                // in use while the fuzzer looks for leaks are not the listing reader's.
                __lsan_disable();
                serve_one(fd);
                ::close(fd);
            }).detach();
        }
    }).detach();
}

const ProviderClient& client() {
    static const ProviderClient shared = [] {
        ProviderLimits limits;
        limits.ollama_detailed_models = 3;
        limits.max_json_body_bytes = 65536;
        return ProviderClient(limits);
    }();
    return shared;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    start_server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 32768)
        return 0;
    const std::uint8_t mode = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    {
        std::lock_guard lock(g_mutex);
        std::size_t start = 0;
        for (std::size_t i = 0; i < kAnswers; ++i) {
            const std::size_t end = std::min(rest.find('\0', start), rest.size());
            g_bodies[i] = start <= rest.size() ? std::string(rest.substr(start, end - start)) : "";
            g_found[i] = i == 0 || (mode & (2u << i)) == 0;
            start = end + 1;
        }
    }
    const bool ollama = (mode & 1) != 0;
    const std::string base = "http://127.0.0.1:" + std::to_string(g_port) + (ollama ? "" : "/v1");
    auto endpoint = build_provider_endpoint(
        ollama ? ProviderKind::Ollama : ProviderKind::OpenAiCompatible, base, std::nullopt);
    if (!endpoint)
        finding("the loopback server's address was refused");
    auto listing = fetch_model_list(client(), *endpoint);
    if (!listing)
        return 0;
    const std::string listed = g_bodies[0];
    if (nlohmann::json::parse(listed, nullptr, false).is_discarded())
        finding("a listing read from a body that is no JSON");
    constexpr std::string_view kServers[] = {"OpenAI-compatible", "vLLM", "llama.cpp", "LM Studio",
                                             "Ollama"};
    if (std::find(std::begin(kServers), std::end(kServers), listing->server) == std::end(kServers))
        finding("a listing from a server of no known kind");
    if (ollama)
        fetch_ollama_model_details(client(), *endpoint, listing->models);
    std::string out;
    write_model_list_json(out, listing->models);
    if (nlohmann::json::parse(out, nullptr, false).is_discarded())
        finding("a model list that writes out as no JSON");
    return 0;
}
