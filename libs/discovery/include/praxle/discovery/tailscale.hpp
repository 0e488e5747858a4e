#pragma once
// The Tailscale command-line program as a client: run it with arguments and read its JSON, and
// read this computer's own tailnet identity from "status --json". Nothing is kept between calls.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "praxle/base/expected.hpp"
#include "praxle/platform/net_adapters.hpp"

namespace praxle::discovery {

struct TailscaleCliError {
    enum class Kind : std::uint8_t { NotInstalled, Failed };
    Kind kind = Kind::Failed;
    std::string text;  // Failed only
    bool operator==(const TailscaleCliError&) const = default;
};

inline constexpr std::chrono::seconds kTailscaleDeadline{5};

struct TailscaleOptions {
    // Tried in order: a bare name is looked up in `path_value`, a path is used as it is.
    std::vector<std::string> candidates = default_candidates();
    // The PATH searched for a bare candidate; absent: this process's PATH.
    std::optional<std::string> path_value;
    std::chrono::milliseconds deadline = kTailscaleDeadline;
    // Set by a caller that stops waiting: the program is ended at once.
    const std::atomic<bool>* stop = nullptr;

    // "tailscale" on PATH, then the usual install places (the Windows one never exists here).
    static std::vector<std::string> default_candidates();
};

// Runs the first candidate that exists with the arguments (at least one) and the environment of
// this process plus TAILSCALE_BE_CLI=1, under one deadline, and reads its standard output with
// read_tailscale_output whatever its exit status; output beyond 16 MiB is refused.
Expected<nlohmann::json, TailscaleCliError> run_tailscale_cli(std::span<const std::string> args,
                                                              const TailscaleOptions& options = {});

// Reads the program's standard output as one JSON document, nested at most 128 deep. Otherwise
// the error is the first non-blank line of its standard error, else of its output (cut to 500
// characters), else "unreadable output".
Expected<nlohmann::json, TailscaleCliError> read_tailscale_output(std::string_view out,
                                                                  std::string_view err);

struct TailscaleStatus {
    platform::IpAddress address;
    std::uint64_t user_id = 0;
    std::optional<std::string> dns_name;  // MagicDNS name without trailing dots
    bool operator==(const TailscaleStatus&) const = default;
};

// This computer on the tailnet, from "status --json"; a failure is the text to show.
Expected<TailscaleStatus, std::string> read_tailscale_self(const TailscaleOptions& options = {});
// The same reading of a status document already in hand.
Expected<TailscaleStatus, std::string> tailscale_self_from_status(const nlohmann::json& status);

// "BackendState" when it is a text, else "Unknown".
std::string tailscale_backend_state(const nlohmann::json& status);

std::string trim_trailing_dots(std::string_view text);

}  // namespace praxle::discovery
