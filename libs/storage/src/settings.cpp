#include "praxle/storage/settings.hpp"

#include <cstdio>

#include "praxle/base/json_value.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/storage/json_fields.hpp"
#include "praxle/storage/settings_table.hpp"

namespace praxle::storage {
namespace {

constexpr json::Field kDiscoveryFields[] = {{"ports", json::kOptional},
                                            {"lan_enabled", json::kOptional},
                                            {"lan_hosts", json::kOptional},
                                            {"scan_subnet", json::kOptional},
                                            {"tailscale_enabled", json::kOptional}};
constexpr json::Record kDiscoveryRecord{"struct DiscoverySettings", kDiscoveryFields};

constexpr json::Field kQueueFields[] = {{"max_running", json::kOptional},
                                        {"max_per_provider", json::kOptional}};
constexpr json::Record kQueueRecord{"struct QueueSettings", kQueueFields};

constexpr json::Field kSettingsFields[] = {
    {"theme", json::kOptional},           {"restore_last_workspace", json::kOptional},
    {"discovery", json::kOptional},       {"queue", json::kOptional},
    {"github", json::kOptional},          {"onboarding_dismissed", json::kOptional},
    {"agent_max_steps", json::kOptional}, {"agent_confine_commands", json::kOptional},
    {"team_max_jobs", json::kOptional},   {"team_job_timeout_secs", json::kOptional},
    {"team_delegation", json::kOptional}, {"expand_auto_applied", json::kOptional},
    {"skills_catalog", json::kOptional},  {"remote_access", json::kOptional},
    {"remote_port", json::kOptional},
};
constexpr json::Record kSettingsRecord{"struct AppSettings", kSettingsFields};

void warn(const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
}

bool reads_strictly(const nlohmann::json& document) {
    return read_settings_strict(json::dump_compact(document)).has_value();
}

}  // namespace

// Found by the JSON reader through argument-dependent lookup.
void read_json(json::Reader& r, DiscoverySettings& d) {
    r.read_fields(kDiscoveryRecord, d.ports, d.lan_enabled, d.lan_hosts, d.scan_subnet,
                  d.tailscale_enabled);
}
void read_json(json::Reader& r, QueueSettings& q) {
    r.read_fields(kQueueRecord, q.max_running, q.max_per_provider);
}
void read_json(json::Reader& r, AppSettings& s) {
    r.read_fields(kSettingsRecord, s.theme, s.restore_last_workspace, s.discovery, s.queue,
                  s.github, s.onboarding_dismissed, s.agent_max_steps, s.agent_confine_commands,
                  s.team_max_jobs, s.team_job_timeout_secs, s.team_delegation,
                  s.expand_auto_applied, s.skills_catalog, s.remote_access, s.remote_port);
}

AppSettings default_settings() {
    return AppSettings{};
}

void serialize_settings(const AppSettings& s, std::string& out) {
    json::ObjectWriter obj(out);
    json::write_word_field(obj, "theme", s.theme);
    json::write_bool_field(obj, "restore_last_workspace", s.restore_last_workspace);
    {
        json::ObjectWriter d = json::write_object_field(obj, "discovery");
        json::ArrayWriter ports = json::write_array_field(d, "ports");
        for (std::uint16_t port : s.discovery.ports)
            json::write_u64(ports.next(), port);
        ports.close();
        json::write_bool_field(d, "lan_enabled", s.discovery.lan_enabled);
        json::write_str_list_field(d, "lan_hosts", s.discovery.lan_hosts);
        json::write_bool_field(d, "scan_subnet", s.discovery.scan_subnet);
        json::write_bool_field(d, "tailscale_enabled", s.discovery.tailscale_enabled);
        d.close();
    }
    {
        json::ObjectWriter q = json::write_object_field(obj, "queue");
        json::write_u32_field(q, "max_running", s.queue.max_running);
        json::write_u32_field(q, "max_per_provider", s.queue.max_per_provider);
        q.close();
    }
    write_github_auth_field(obj, "github", s.github);
    json::write_bool_field(obj, "onboarding_dismissed", s.onboarding_dismissed);
    json::write_u32_field(obj, "agent_max_steps", s.agent_max_steps);
    json::write_bool_field(obj, "agent_confine_commands", s.agent_confine_commands);
    json::write_u32_field(obj, "team_max_jobs", s.team_max_jobs);
    json::write_u32_field(obj, "team_job_timeout_secs", s.team_job_timeout_secs);
    write_team_delegation_field(obj, s.team_delegation);
    json::write_bool_field(obj, "expand_auto_applied", s.expand_auto_applied);
    json::write_bool_field(obj, "skills_catalog", s.skills_catalog);
    json::write_bool_field(obj, "remote_access", s.remote_access);
    write_remote_port_field(obj, s.remote_port);
    obj.close();
}

std::string settings_json(const AppSettings& settings) {
    std::string out;
    serialize_settings(settings, out);
    return out;
}

nlohmann::json settings_document(const AppSettings& settings) {
    // Our own compact text always parses.
    return json::parse_value(settings_json(settings)).value();
}

Expected<AppSettings, json::Error> read_settings_strict(std::string_view text) {
    return json::parse<AppSettings>(text);
}

void merge_stored_settings(nlohmann::json& document, std::vector<std::string>& path,
                           const nlohmann::json& stored) {
    // nlohmann objects iterate their keys in ascending byte order.
    for (const auto& [name, value] : stored.items()) {
        path.push_back(name);
        nlohmann::json* slot = &document;
        for (const auto& step : path) {
            if (!slot->is_object() || !slot->contains(step)) {
                slot = nullptr;
                break;
            }
            slot = &(*slot)[step];
        }
        if (slot != nullptr) {
            nlohmann::json kept = std::exchange(*slot, value);
            if (!reads_strictly(document)) {
                *slot = std::move(kept);
                if (slot->is_object() && value.is_object()) {
                    merge_stored_settings(document, path, value);
                } else {
                    std::string joined;
                    for (const auto& p : path)
                        joined += (joined.empty() ? "" : ".") + p;
                    warn("ignoring stored setting " + joined + " = " + json::dump_compact(value) +
                         ": this build can't read it");
                }
            }
        }
        path.pop_back();
    }
}

AppSettings parse_settings(std::string_view text) {
    if (auto strict = read_settings_strict(text))
        return std::move(*strict);
    auto stored = json::parse_value(text);
    if (!stored || !stored->is_object()) {
        warn("stored settings are not a JSON object; using the defaults");
        return default_settings();
    }
    nlohmann::json document = settings_document(default_settings());
    std::vector<std::string> path;
    merge_stored_settings(document, path, *stored);
    return read_settings_strict(json::dump_compact(document)).value_or(default_settings());
}

Result<AppSettings> load_settings(Connection& conn) {
    auto stored = TRY(read_setting(conn, kSettingsKey));
    if (!stored)
        return default_settings();
    return parse_settings(*stored);
}

Result<void> save_settings(Connection& conn, const AppSettings& settings) {
    return write_setting(conn, kSettingsKey, settings_json(settings));
}

}  // namespace praxle::storage
