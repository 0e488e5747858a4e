#pragma once
// The settings document: one AppSettings record, stored whole as compact JSON under
// "app.settings" and read back leniently, member by member. The same JSON form is what the
// settings commands answer and what settings_changed carries.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "praxle/base/json_read.hpp"
#include "praxle/base/words.hpp"
#include "praxle/storage/sqlite.hpp"

namespace praxle::storage {

using praxle::GithubAuth;
using praxle::TeamDelegation;
using praxle::Theme;

struct DiscoverySettings {
    std::vector<std::uint16_t> ports{11434, 1234, 8000, 8080, 1337};
    bool lan_enabled = false;
    std::vector<std::string> lan_hosts;
    bool scan_subnet = false;
    bool tailscale_enabled = false;
    bool operator==(const DiscoverySettings&) const = default;
};

struct QueueSettings {
    std::uint32_t max_running = 3;
    std::uint32_t max_per_provider = 1;
    bool operator==(const QueueSettings&) const = default;
};

// Members in declaration order, which is the JSON member order. The document applies no bounds:
// each user of a setting bounds it when it reads it.
struct AppSettings {
    Theme theme = Theme::System;
    bool restore_last_workspace = true;
    DiscoverySettings discovery;
    QueueSettings queue;
    GithubAuth github = GithubAuth::None;
    bool onboarding_dismissed = false;
    std::uint32_t agent_max_steps = 0;  // 0: no limit
    bool agent_confine_commands = true;
    std::uint32_t team_max_jobs = 3;
    std::uint32_t team_job_timeout_secs = 600;
    TeamDelegation team_delegation = TeamDelegation::Balanced;
    bool expand_auto_applied = false;
    bool skills_catalog = true;
    bool remote_access = false;
    std::uint16_t remote_port = 7247;
    bool operator==(const AppSettings&) const = default;
};

AppSettings default_settings();

// Appends the compact JSON form: the fifteen members in order, discovery and queue nested.
void serialize_settings(const AppSettings& settings, std::string& out);
std::string settings_json(const AppSettings& settings);
// The JSON form as a generic value (the starting point of a settings patch).
nlohmann::json settings_document(const AppSettings& settings);

// The strict reading: exact types and widths, exact words, missing members take their defaults,
// unknown members are skipped, a repeated member is refused. On failure the error names the
// first member (in text order) that cannot be read.
Expected<AppSettings, json::Error> read_settings_strict(std::string_view text);

// Never fails: what cannot be read keeps its default, with one line on standard error per member
// (or one for a text that is not a JSON object).
AppSettings parse_settings(std::string_view text);
// The member-by-member step of parse_settings: tries each stored member (ascending names) in the
// document at `path`, keeping it when the whole document still reads.
void merge_stored_settings(nlohmann::json& document, std::vector<std::string>& path,
                           const nlohmann::json& stored);

// The stored document, or the defaults when none is stored (nothing is written by reading).
Result<AppSettings> load_settings(Connection& conn);
Result<void> save_settings(Connection& conn, const AppSettings& settings);

}  // namespace praxle::storage
