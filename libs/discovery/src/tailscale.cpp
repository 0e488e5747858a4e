#include "praxle/discovery/tailscale.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "praxle/base/json_value.hpp"
#include "praxle/base/text.hpp"
#include "praxle/platform/process.hpp"

namespace praxle::discovery {
namespace {

constexpr std::size_t kOutputBytes = 16u << 20;
constexpr std::size_t kErrorBytes = 64u << 10;
// A line of output shown as the error is cut to this many characters.
constexpr std::size_t kErrorLineChars = 500;

TailscaleCliError failed(std::string text) {
    return {TailscaleCliError::Kind::Failed, std::move(text)};
}

// The first line that is not blank once trimmed, with invalid UTF-8 replaced.
std::optional<std::string> first_line(std::string_view bytes) {
    std::string text = to_utf8_lossy(bytes);
    std::string_view rest = text;
    for (;;) {
        std::size_t end = rest.find('\n');
        std::string_view line = trim_white_space(rest.substr(0, end));
        if (!line.empty())
            return std::string(line);
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (std::string& entry : platform::current_environment()) {
        if (!entry.starts_with("TAILSCALE_BE_CLI="))
            env.push_back(std::move(entry));
    }
    env.push_back("TAILSCALE_BE_CLI=1");
    return env;
}

std::optional<platform::IpAddress> first_address(const nlohmann::json& ips) {
    if (!ips.is_array())
        return std::nullopt;
    std::optional<platform::IpAddress> v6;
    for (const nlohmann::json& entry : ips) {
        if (!entry.is_string())
            continue;
        auto address = platform::parse_ip_address(entry.get_ref<const std::string&>());
        if (!address)
            continue;
        if (!address->v6)
            return address;
        if (!v6)
            v6 = address;
    }
    return v6;
}

const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object())
        return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

}  // namespace

std::vector<std::string> TailscaleOptions::default_candidates() {
    return {"tailscale", "/Applications/Tailscale.app/Contents/MacOS/Tailscale",
            "/opt/homebrew/bin/tailscale", "/usr/local/bin/tailscale", "/usr/bin/tailscale"};
}

Expected<nlohmann::json, TailscaleCliError> run_tailscale_cli(std::span<const std::string> args,
                                                              const TailscaleOptions& options) {
    std::string path_value;
    if (options.path_value) {
        path_value = *options.path_value;
    } else if (const char* path = std::getenv("PATH")) {
        path_value = path;
    }
    for (const std::string& candidate : options.candidates) {
        std::filesystem::path program;
        if (candidate.find('/') == std::string::npos) {
            auto found = platform::find_program(candidate, path_value);
            if (!found)
                continue;
            program = *found;
        } else {
            program = candidate;
            std::error_code ec;
            if (!std::filesystem::exists(program, ec))
                continue;
        }
        platform::ProcessSpec spec;
        spec.program = program;
        spec.args.assign(args.begin(), args.end());
        spec.env = child_environment();
        spec.out = platform::OutputCapture::head(kOutputBytes);
        spec.err = platform::OutputCapture::head(kErrorBytes);
        spec.time_limit = options.deadline;
        spec.stop = options.stop;
        spec.grace_after_exit = std::chrono::milliseconds(500);
        spec.grace_after_end = std::chrono::milliseconds(200);
        auto run = platform::run_process(spec);
        if (!run) {
            if (run.error().error_number == ENOENT)
                continue;
            return unexpected(failed(run.error().text()));
        }
        if (run->ending != platform::ProcessResult::Ending::exited) {
            std::string first = args.empty() ? std::string() : args.front();
            return unexpected(failed("tailscale " + first + " timed out"));
        }
        if (run->out.truncated)
            return unexpected(failed("the output is larger than 16 MiB"));
        return read_tailscale_output(run->out.bytes, run->err.bytes);
    }
    return unexpected(TailscaleCliError{TailscaleCliError::Kind::NotInstalled, {}});
}

Expected<nlohmann::json, TailscaleCliError> read_tailscale_output(std::string_view out,
                                                                  std::string_view err) {
    if (auto document = json::parse_value(out))
        return std::move(*document);
    if (auto line = first_line(err))
        return unexpected(failed(clip_chars(*line, kErrorLineChars)));
    if (auto line = first_line(out))
        return unexpected(failed(clip_chars(*line, kErrorLineChars)));
    return unexpected(failed("unreadable output"));
}

std::string tailscale_backend_state(const nlohmann::json& status) {
    const nlohmann::json* state = member(status, "BackendState");
    if (state != nullptr && state->is_string())
        return state->get<std::string>();
    return "Unknown";
}

Expected<TailscaleStatus, std::string> tailscale_self_from_status(const nlohmann::json& status) {
    std::string state = tailscale_backend_state(status);
    if (state != "Running")
        return unexpected("Tailscale is not connected (" + state + ")");
    const nlohmann::json* self = member(status, "Self");
    const nlohmann::json* ips = self != nullptr ? member(*self, "TailscaleIPs") : nullptr;
    std::optional<platform::IpAddress> address =
        ips != nullptr ? first_address(*ips) : std::nullopt;
    if (!address)
        return unexpected(std::string("Tailscale gave this computer no address"));
    const nlohmann::json* user = member(*self, "UserID");
    bool whole = user != nullptr && (user->is_number_unsigned() ||
                                     (user->is_number_integer() && user->get<std::int64_t>() >= 0));
    if (!whole)
        return unexpected(std::string("Tailscale gave no user for this computer"));
    TailscaleStatus out;
    out.address = *address;
    out.user_id = user->get<std::uint64_t>();
    bool magic_dns = true;
    if (const nlohmann::json* tailnet = member(status, "CurrentTailnet")) {
        const nlohmann::json* enabled = member(*tailnet, "MagicDNSEnabled");
        if (enabled != nullptr && enabled->is_boolean())
            magic_dns = enabled->get<bool>();
    }
    const nlohmann::json* dns = member(*self, "DNSName");
    if (dns != nullptr && dns->is_string()) {
        std::string name = trim_trailing_dots(dns->get_ref<const std::string&>());
        if (!name.empty() && magic_dns)
            out.dns_name = std::move(name);
    }
    return out;
}

Expected<TailscaleStatus, std::string> read_tailscale_self(const TailscaleOptions& options) {
    const std::vector<std::string> args{"status", "--json"};
    auto status = run_tailscale_cli(args, options);
    if (!status) {
        if (status.error().kind == TailscaleCliError::Kind::NotInstalled)
            return unexpected(std::string("Tailscale is not installed"));
        return unexpected(status.error().text);
    }
    return tailscale_self_from_status(*status);
}

std::string trim_trailing_dots(std::string_view text) {
    while (text.ends_with('.'))
        text.remove_suffix(1);
    return std::string(text);
}

}  // namespace praxle::discovery
