// The settings document: its exact JSON form, the strict reading, and the lenient member-by-member
// read-back with its standard-error lines.

#include "praxle/storage/settings.hpp"

#include <gtest/gtest.h>

#include "praxle/storage/settings_table.hpp"
#include "test_db.hpp"

namespace praxle::storage {
namespace {

using testing::ok;

constexpr std::string_view kDefaultText =
    R"({"theme":"system","restore_last_workspace":true,"discovery":{"ports":[11434,1234,8000,8080,1337],)"
    R"("lan_enabled":false,"lan_hosts":[],"scan_subnet":false,"tailscale_enabled":false},"queue":{"max_running":3,)"
    R"("max_per_provider":1},"github":"none","onboarding_dismissed":false,"agent_max_steps":0,)"
    R"("agent_confine_commands":true,"team_max_jobs":3,"team_job_timeout_secs":600,"team_delegation":"balanced",)"
    R"("expand_auto_applied":false,"skills_catalog":true,"remote_access":false,"remote_port":7247})";

struct Parsed {
    AppSettings settings;
    std::string stderr_text;
};

Parsed parse_capturing(std::string_view text) {
    ::testing::internal::CaptureStderr();
    AppSettings settings = parse_settings(text);
    return {settings, ::testing::internal::GetCapturedStderr()};
}

TEST(SettingsJson, DefaultsAreWrittenExactly) {
    EXPECT_EQ(settings_json(default_settings()), kDefaultText);
}

TEST(SettingsJson, WordsNumbersAndEscapes) {
    AppSettings s;
    s.theme = Theme::Dark;
    s.github = GithubAuth::GhCli;
    s.team_delegation = TeamDelegation::Heavy;
    s.discovery.ports = {};
    s.discovery.lan_hosts = {"a\"b\\c", "gpu-box"};
    s.remote_port = 65535;
    s.agent_max_steps = 4294967295u;
    const std::string text = settings_json(s);
    EXPECT_NE(text.find(R"("theme":"dark")"), std::string::npos);
    EXPECT_NE(text.find(R"("github":"gh_cli")"), std::string::npos);
    EXPECT_NE(text.find(R"("team_delegation":"heavy")"), std::string::npos);
    EXPECT_NE(text.find(R"("ports":[],"lan_enabled":false,"lan_hosts":["a\"b\\c","gpu-box"])"),
              std::string::npos);
    EXPECT_NE(text.find(R"("agent_max_steps":4294967295)"), std::string::npos);
    EXPECT_NE(text.find(R"("remote_port":65535})"), std::string::npos);
    // Written, read back strictly and written again: the same bytes.
    auto back = read_settings_strict(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, s);
    EXPECT_EQ(settings_json(*back), text);
}

TEST(SettingsRead, StoredTextsReadMemberByMember) {
    const AppSettings defaults = default_settings();
    struct Case {
        const char* name;
        std::string stored;
        std::string stderr_text;
        AppSettings want;
    };
    auto with = [&](auto change) {
        AppSettings s = defaults;
        change(s);
        return s;
    };
    const std::string not_object = "stored settings are not a JSON object; using the defaults\n";
    const Case cases[] = {
        {"empty object", "{}", "", defaults},
        {"only unknown members", R"({"colour":1,"zoom":{"a":2}})", "", defaults},
        {"a number", "5", not_object, defaults},
        {"a string", R"("dark")", not_object, defaults},
        {"an array of numbers", "[1,2]", not_object, defaults},
        {"null", "null", not_object, defaults},
        {"cut-off JSON", R"({"theme":"dark")", not_object, defaults},
        {"JSON followed by text", R"({"theme":"dark"} x)", not_object, defaults},
        {"bad theme, good port", R"({"theme":"blue","remote_port":7000})",
         "ignoring stored setting theme = \"blue\": this build can't read it\n",
         with([](AppSettings& s) { s.remote_port = 7000; })},
        {"bad ports inside discovery", R"({"discovery":{"ports":"11434","lan_enabled":true}})",
         "ignoring stored setting discovery.ports = \"11434\": this build can't read it\n",
         with([](AppSettings& s) { s.discovery.lan_enabled = true; })},
        {"queue not an object", R"({"queue":5})",
         "ignoring stored setting queue = 5: this build can't read it\n", defaults},
        {"negative steps", R"({"agent_max_steps":-1})",
         "ignoring stored setting agent_max_steps = -1: this build can't read it\n", defaults},
        {"fractional steps", R"({"agent_max_steps":3.5})",
         "ignoring stored setting agent_max_steps = 3.5: this build can't read it\n", defaults},
        {"low port read unchanged", R"({"remote_port":80})", "",
         with([](AppSettings& s) { s.remote_port = 80; })},
        {"zero port read unchanged", R"({"remote_port":0})", "",
         with([](AppSettings& s) { s.remote_port = 0; })},
        {"port beyond 16 bits", R"({"remote_port":70000})",
         "ignoring stored setting remote_port = 70000: this build can't read it\n", defaults},
        {"capitalised theme", R"({"theme":"Dark"})",
         "ignoring stored setting theme = \"Dark\": this build can't read it\n", defaults},
        {"upper-case theme", R"({"theme":"DARK"})",
         "ignoring stored setting theme = \"DARK\": this build can't read it\n", defaults},
        {"two bad members in name order",
         R"({"theme":1,"discovery":{"ports":[1,"x"],"scan_subnet":1}})",
         "ignoring stored setting discovery.ports = [1,\"x\"]: this build can't read it\n"
         "ignoring stored setting discovery.scan_subnet = 1: this build can't read it\n"
         "ignoring stored setting theme = 1: this build can't read it\n",
         defaults},
        {"a repeated member, last one kept", R"({"theme":"dark","theme":"light"})", "",
         with([](AppSettings& s) { s.theme = Theme::Light; })},
        {"string where a flag goes", R"({"remote_access":"true","skills_catalog":false})",
         "ignoring stored setting remote_access = \"true\": this build can't read it\n",
         with([](AppSettings& s) { s.skills_catalog = false; })},
    };
    for (const Case& c : cases) {
        const Parsed got = parse_capturing(c.stored);
        EXPECT_EQ(got.stderr_text, c.stderr_text) << c.name;
        EXPECT_EQ(got.settings, c.want) << c.name;
    }
}

class SettingsStoreTest : public testing::StorageTest {};

TEST_F(SettingsStoreTest, NoRowGivesTheDefaultsAndWritesNothing) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ok(load_settings(conn)), default_settings());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(count("settings"), 0);
}

TEST_F(SettingsStoreTest, SaveLoadSaveGivesIdenticalBytes) {
    AppSettings s;
    s.theme = Theme::Light;
    s.discovery.ports = {1234, 1234};
    s.discovery.lan_hosts = {"h\u00e9te", "x"};
    s.queue.max_running = 0;
    s.team_max_jobs = 100;
    ok(save_settings(conn, s));
    const auto first = ok(read_setting(conn, kSettingsKey));
    const AppSettings loaded = ok(load_settings(conn));
    EXPECT_EQ(loaded, s);
    ok(save_settings(conn, loaded));
    EXPECT_EQ(ok(read_setting(conn, kSettingsKey)), first);
}

TEST_F(SettingsStoreTest, ReadingNeverRewritesTheStoredText) {
    ok(write_setting(conn, kSettingsKey, R"({"theme":"blue","zoom":2})"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ok(load_settings(conn)).theme, Theme::System);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok(read_setting(conn, kSettingsKey)),
              std::optional<std::string>(R"({"theme":"blue","zoom":2})"));
}

TEST(SettingsStrict, FirstUnreadableMemberIsReported) {
    // The settings patch reports the first unreadable member of the merged document, whose keys
    // come in ascending order.
    auto bad = read_settings_strict(R"({"agent_max_steps":-1,"theme":null})");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().text().find("expected u32"), std::string::npos) << bad.error().text();
    EXPECT_FALSE(read_settings_strict(R"({"theme":"dark","theme":"dark"})")) << "repeated member";
    EXPECT_FALSE(read_settings_strict(R"({"remote_port":7247.0})"));
    EXPECT_FALSE(read_settings_strict(R"({"queue":{"max_running":4294967296}})"));
}

}  // namespace
}  // namespace praxle::storage
