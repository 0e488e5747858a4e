// Fuzzes the readers of the Tailscale program's output: the output read as one JSON document
// (standard output and standard error, split at the first NUL byte of the input), then this
// computer's identity, the backend state and the tailnet peers read from it. A document is read
// only from JSON nested at most 128 deep; a refusal's text is one short line.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "praxle/base/json_value.hpp"
#include "praxle/discovery/run.hpp"
#include "praxle/discovery/tailscale.hpp"

namespace {

using namespace praxle;
using namespace praxle::discovery;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "tailscale_fuzz: %s\n", what);
    std::abort();
}

constexpr std::uint16_t kPorts[] = {11434, 8080};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view out = input.substr(0, split);
    const std::string_view err =
        split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
    auto document = read_tailscale_output(out, err);
    if (!document) {
        const std::string& text = document.error().text;
        if (text.empty() || text.find('\n') != std::string::npos || text.size() > 500 * 4 + 3)
            finding("a refusal that is not one short line");
        return 0;
    }
    // What was read writes out again and reads back within the nesting limit.
    const std::string written = json::dump_compact(*document);
    if (!json::parse_value(written))
        finding("a document that does not read back");
    (void)tailscale_backend_state(*document);
    if (auto self = tailscale_self_from_status(*document)) {
        if (self->dns_name && self->dns_name->ends_with('.'))
            finding("a DNS name with its trailing dot");
    }
    const TailnetPeers peers = select_tailnet_peers(*document);
    if (peers.kept.size() > 64)
        finding("more than 64 peers kept");
    (void)tailnet_scanned(peers, kPorts);
    (void)tailnet_notes(peers);
    (void)peer_port_targets(peers.kept, kPorts);
    return 0;
}
