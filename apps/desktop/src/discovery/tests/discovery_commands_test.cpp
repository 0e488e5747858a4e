#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include <filesystem>

#include "core/state.hpp"
#include "dispatch/tests/command_fixture.hpp"
#include "praxle/discovery/run.hpp"
#include "praxle/storage/settings.hpp"
#include "praxle/test_support/fake_model_server.hpp"
#include "praxle/test_support/scoped_env.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::desktop {
namespace {

using nlohmann::json;
using test_support::BindAddress;
using test_support::FakeModel;
using test_support::FakeModelServer;
using test_support::ServerFlavor;

FakeModel model(std::string id) {
    FakeModel m;
    m.id = std::move(id);
    return m;
}

discovery::DiscoveryEnv loopback_env(std::map<std::string, std::string> names = {}) {
    discovery::DiscoveryEnv env;
    auto entry = [](std::string name, std::string address, std::optional<std::string> mask) {
        platform::AdapterEntry e{std::move(name), *platform::parse_ip_address(address),
                                 std::nullopt};
        if (mask)
            e.netmask = platform::parse_ip_address(*mask);
        return e;
    };
    std::vector<platform::AdapterEntry> adapters{entry("lo", "127.0.0.1", "255.0.0.0"),
                                                 entry("lo", "::1", std::nullopt)};
    env.adapters = [adapters] { return std::optional(adapters); };
    env.resolve =
        [names](const std::string& host) -> std::optional<std::vector<platform::IpAddress>> {
        auto it = names.find(host);
        if (it == names.end())
            return std::nullopt;
        return std::vector{*platform::parse_ip_address(it->second)};
    };
    env.probe.resolve = env.resolve;
    env.tailscale.candidates = {"/nonexistent/praxle-test/tailscale"};
    return env;
}

class DiscoveryCommands : public ::testing::Test {
  protected:
    void save(const storage::DiscoverySettings& discovery) {
        storage::AppSettings settings;
        settings.discovery = discovery;
        DatabaseLock lock = fixture.state().db.lock();
        ASSERT_TRUE(storage::save_settings(lock.connection(), settings));
    }
    json discover() {
        testing::Answer answer = fixture.call("discover_endpoints");
        EXPECT_TRUE(answer.ok) << answer.json;
        return json::parse(answer.json);
    }
    testing::CommandFixture fixture;
};

// What a report says, without its timings.
json without_timings(json report) {
    EXPECT_TRUE(report["duration_ms"].is_number_unsigned());
    report.erase("duration_ms");
    for (json& endpoint : report["endpoints"]) {
        EXPECT_TRUE(endpoint["latency_ms"].is_number_unsigned());
        endpoint.erase("latency_ms");
        json ids = json::array();
        for (const json& m : endpoint["models"])
            ids.push_back(m["id"]);
        endpoint["models"] = ids;
    }
    return report;
}

TEST_F(DiscoveryCommands, OnlyThisComputerWhenTheOthersAreOff) {
    FakeModelServer server(ServerFlavor::Vllm, {model("Qwen/Qwen3-8B")});
    fixture.app.manage(std::make_shared<discovery::DiscoveryEnv>(loopback_env()));
    storage::DiscoverySettings settings;
    settings.ports = {static_cast<std::uint16_t>(server.port())};
    save(settings);
    json report = without_timings(discover());
    std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
    EXPECT_EQ(
        report,
        json::parse(R"({"endpoints":[{"source":"localhost","host_label":"This computer",)"
                    R"("base_url":")" +
                    base +
                    R"(","kind":"open_ai_compatible",)"
                    R"("server":"vLLM","scope":"loopback","requires_key":false,)"
                    R"("models":["Qwen/Qwen3-8B"]}],)"
                    R"("sources":[{"source":"localhost","scanned":"127.0.0.1 and ::1, ports )" +
                    std::to_string(server.port()) + R"(","checked":1,"found":1,"note":null}]})"));
}

TEST_F(DiscoveryCommands, EverySourceGivesTheWholeReport) {
    FakeModelServer vllm(ServerFlavor::Vllm, {model("Qwen/Qwen3-8B")});
    FakeModelServer llama(ServerFlavor::LlamaCpp, {model("gemma")});
    FakeModelServer lmstudio(ServerFlavor::LmStudio, {model("phi-4")},
                             BindAddress{"127.0.0.2", llama.port()});
    FakeModelServer ollama(ServerFlavor::Ollama, {model("qwen3:8b")},
                           BindAddress{"127.0.0.4", vllm.port()});
    const std::string p1 = std::to_string(vllm.port());
    const std::string p2 = std::to_string(llama.port());

    // gpu-box and laptop, one offline, one shared, and 64 more online peers: two past the limit.
    json peers = {
        {"n1", {{"HostName", "gpu-box"}, {"TailscaleIPs", {"127.0.0.4"}}, {"Online", true}}},
        {"n2", {{"HostName", "laptop"}, {"TailscaleIPs", {"127.0.0.5"}}, {"Online", true}}},
        {"n3", {{"HostName", "old"}, {"TailscaleIPs", {"127.0.0.6"}}, {"Online", false}}},
        {"n4", {{"HostName", "friend"}, {"TailscaleIPs", {"127.0.0.7"}}, {"ShareeNode", true}}}};
    std::vector<std::string> kept{"gpu-box", "laptop"};
    for (int i = 0; i < 64; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "peer-%02d", i);
        peers["p" + std::to_string(i)] = {{"HostName", name},
                                          {"TailscaleIPs", {"127.0.84." + std::to_string(i + 1)}},
                                          {"Online", true}};
        if (i < 62)
            kept.push_back(name);
    }
    test_support::TempDir dir("praxle-discovery");
    test_support::write_file(dir / "status.json",
                             json{{"BackendState", "Running"}, {"Peer", peers}}.dump());
    test_support::ScopedEnv env_vars;
    env_vars.set("FAKE_TAILSCALE_STATUS", (dir / "status.json").string());
    env_vars.unset("FAKE_TAILSCALE_MODE");
    env_vars.unset("FAKE_TAILSCALE_LOG");

    discovery::DiscoveryEnv env = loopback_env({{"localhost", "127.0.0.1"}});
    env.tailscale.candidates = {PRAXLE_FAKE_TAILSCALE};
    fixture.app.manage(std::make_shared<discovery::DiscoveryEnv>(env));
    storage::DiscoverySettings settings;
    settings.ports = {static_cast<std::uint16_t>(vllm.port()),
                      static_cast<std::uint16_t>(llama.port())};
    settings.lan_enabled = true;
    settings.lan_hosts = {"127.0.0.2", "localhost"};
    settings.tailscale_enabled = true;
    save(settings);

    auto endpoint = [](std::string source, std::string label, std::string base, std::string kind,
                       std::string server, std::string model) {
        return json{{"source", source},      {"host_label", label}, {"base_url", base},
                    {"kind", kind},          {"server", server},    {"scope", "loopback"},
                    {"requires_key", false}, {"models", {model}}};
    };
    json mine =
        json::array({endpoint("localhost", "This computer", "http://127.0.0.1:" + p1 + "/v1",
                              "open_ai_compatible", "vLLM", "Qwen/Qwen3-8B"),
                     endpoint("localhost", "This computer", "http://127.0.0.1:" + p2 + "/v1",
                              "open_ai_compatible", "llama.cpp", "gemma")});
    if (mine[1]["base_url"] < mine[0]["base_url"])
        std::swap(mine[0], mine[1]);
    // Every loopback address counts as this computer: what the local network found at
    // 127.0.0.2 and at "localhost" is dropped after this computer's finds, but counted.
    json endpoints = mine;
    endpoints.push_back(endpoint("tailscale", "gpu-box", "http://127.0.0.4:" + p1 + "/", "ollama",
                                 "Ollama", "qwen3:8b"));
    std::string names;
    for (const std::string& name : kept)
        names += (names.empty() ? "" : ", ") + name;
    json sources = json::array(
        {{{"source", "localhost"},
          {"scanned", "127.0.0.1 and ::1, ports " + p1 + ", " + p2},
          {"checked", 2},
          {"found", 2},
          {"note", nullptr}},
         {{"source", "lan"},
          {"scanned", "127.0.0.2, localhost, ports " + p1 + ", " + p2},
          {"checked", 4},
          {"found", 3},
          {"note", nullptr}},
         {{"source", "tailscale"},
          {"scanned", "64 online peers (" + names + "), ports " + p1 + ", " + p2},
          {"checked", 128},
          {"found", 1},
          {"note",
           "1 offline peer skipped; 1 shared or rented node skipped; 2 online peers not "
           "checked, past the limit of 64"}}});
    EXPECT_EQ(without_timings(discover()), (json{{"endpoints", endpoints}, {"sources", sources}}));
}

TEST_F(DiscoveryCommands, UnreadableSettingsAreAStorageError) {
    {
        DatabaseLock lock = fixture.state().db.lock();
        ASSERT_EQ(sqlite3_exec(lock.connection().handle(), "DROP TABLE settings", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
    }
    testing::Answer answer = fixture.call("discover_endpoints");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(json::parse(answer.json)["code"], "storage") << answer.json;
}

TEST_F(DiscoveryCommands, SubnetRangesReadTheAdapters) {
    discovery::DiscoveryEnv env = loopback_env();
    fixture.app.manage(std::make_shared<discovery::DiscoveryEnv>(env));
    EXPECT_EQ(fixture.call("subnet_ranges").json, "[]");
    platform::AdapterEntry eth{"eth0", *platform::parse_ip_address("192.168.1.20"),
                               platform::parse_ip_address("255.255.255.0")};
    env.adapters = [eth] { return std::optional(std::vector{eth}); };
    fixture.app.manage(std::make_shared<discovery::DiscoveryEnv>(env));
    EXPECT_EQ(fixture.call("subnet_ranges").json, R"(["192.168.1.0/24"])");

    // On the real adapters: an array of ranges, whatever this machine's networks are.
    fixture.app.manage(std::make_shared<discovery::DiscoveryEnv>());
    json ranges = json::parse(fixture.call("subnet_ranges").json);
    EXPECT_TRUE(ranges.is_array());
}

}  // namespace
}  // namespace praxle::desktop
