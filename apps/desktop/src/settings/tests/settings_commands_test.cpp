#include "settings/settings_commands.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/state.hpp"
#include "dispatch/tests/command_fixture.hpp"
#include "praxle/storage/settings.hpp"
#include "remote/remote.hpp"

namespace praxle::desktop {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class SettingsCommandsTest : public ::testing::Test {
  protected:
    testing::Answer update(std::string patch) {
        return fixture_.call("update_settings", R"({"patch":)" + patch + "}");
    }
    storage::AppSettings stored() {
        DatabaseLock lock = fixture_.state().db.lock();
        return *storage::load_settings(lock.connection());
    }
    void store(const storage::AppSettings& settings) {
        DatabaseLock lock = fixture_.state().db.lock();
        ASSERT_TRUE(storage::save_settings(lock.connection(), settings));
    }
    testing::CommandFixture fixture_;
};

TEST_F(SettingsCommandsTest, GetAnswersTheDefaultsWhenNothingIsStored) {
    testing::Answer answer = fixture_.call("get_settings");
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, storage::settings_json(storage::default_settings()));
}

TEST_F(SettingsCommandsTest, PatchesMergeDeeplyAndReplaceArrays) {
    testing::Answer answer =
        update(R"({"queue":{"max_running":5},"discovery":{"ports":[1234]},"colour":1})");
    ASSERT_TRUE(answer.ok) << answer.json;
    storage::AppSettings settings = stored();
    EXPECT_EQ(settings.queue.max_running, 5u);
    EXPECT_EQ(settings.queue.max_per_provider, 1u);
    EXPECT_EQ(settings.discovery.ports, std::vector<std::uint16_t>{1234});
    EXPECT_EQ(answer.json, storage::settings_json(settings));
    EXPECT_THAT(answer.json, ::testing::Not(HasSubstr("colour")));

    // The new document goes out in settings_changed.
    std::vector<std::string> events = fixture_.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], R"({"version":1,"event":{"type":"settings_changed","settings":)" +
                             answer.json + "}}");
}

TEST_F(SettingsCommandsTest, RefusesWithoutStoringAnything) {
    storage::AppSettings low = storage::default_settings();
    struct Case {
        const char* patch;
        std::string message_start;
    };
    const Case cases[] = {
        {R"([1])", "settings changes must be an object"},
        {R"("dark")", "settings changes must be an object"},
        {R"(null)", "settings changes must be an object"},
        {R"({"theme":null})", "invalid settings: invalid type: null, expected "},
        {R"({"theme":"Dark"})",
         "invalid settings: unknown variant `Dark`, expected one of `system`, `light`, `dark`"},
        {R"({"remote_port":70000})",
         "invalid settings: invalid value: integer `70000`, expected u16"},
        {R"({"remote_port":80})", "the remote access port must be between 1024 and 65535, not 80"},
        {R"({"agent_max_steps":-1})",
         "invalid settings: invalid value: integer `-1`, expected u32"},
        {R"({"agent_max_steps":2.5})",
         "invalid settings: invalid type: floating point `2.5`, expected u32"},
        {R"({"team_max_jobs":"3"})", "invalid settings: invalid type: string \"3\", expected u32"},
        // Two unreadable members: the first by name order is reported.
        {R"({"theme":"Dark","agent_max_steps":-1})",
         "invalid settings: invalid value: integer `-1`, expected u32"},
    };
    std::string before = storage::settings_json(stored());
    for (const Case& c : cases) {
        testing::Answer answer = update(c.patch);
        EXPECT_FALSE(answer.ok) << c.patch;
        nlohmann::json error = nlohmann::json::parse(answer.json);
        EXPECT_EQ(error["code"], "invalid_input") << c.patch;
        EXPECT_THAT(error["message"].get<std::string>(), StartsWith(c.message_start)) << c.patch;
    }
    EXPECT_EQ(storage::settings_json(stored()), before);
    EXPECT_TRUE(fixture_.events().empty());
    EXPECT_EQ(
        fixture_.call("update_settings", "{}").json,
        R"("invalid args `patch` for command `update_settings`: command update_settings missing required key patch")");
}

TEST_F(SettingsCommandsTest, ALowPortPassesOnlyWhenItIsAlreadyStored) {
    storage::AppSettings settings = storage::default_settings();
    settings.remote_port = 80;
    store(settings);
    testing::Answer answer = update(R"({"theme":"dark"})");
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(stored().remote_port, 80);
    EXPECT_EQ(stored().theme, Theme::Dark);
    EXPECT_TRUE(update(R"({"remote_port":1024})").ok);
    EXPECT_TRUE(update(R"({"remote_port":65535})").ok);
    EXPECT_FALSE(update(R"({"remote_port":1023})").ok);
    EXPECT_TRUE(update(R"({"team_max_jobs":100})").ok);
    EXPECT_EQ(stored().team_max_jobs, 100u);
}

TEST_F(SettingsCommandsTest, EverySuccessAppliesRemoteAccessAgain) {
    auto remote = std::make_shared<Remote>();
    std::atomic<int> starts{0};
    remote->start_server = [&](App&, const CancellationToken& token,
                               std::uint16_t) -> Expected<void, std::string> {
        ++starts;
        token.wait_until(kNoDeadline);
        return {};
    };
    manage_remote(fixture_.app, remote);

    ASSERT_TRUE(update(R"({"remote_access":true,"remote_port":8123})").ok);
    EXPECT_EQ(remote->status(), (RemoteStatus{true, true, std::nullopt, std::nullopt}));
    ASSERT_TRUE(update(R"({"theme":"light"})").ok);  // same port, still on: the server stays
    ASSERT_TRUE(update(R"({"remote_access":false})").ok);
    EXPECT_EQ(remote->status(), RemoteStatus{});
    fixture_.executor.shutdown();
    EXPECT_EQ(starts.load(), 1);
}

TEST(MergeSettingsJson, ObjectsMergeEverythingElseReplaces) {
    nlohmann::json document = nlohmann::json::parse(R"({"a":{"b":1,"c":[1,2]},"d":true})");
    merge_settings_json(document, nlohmann::json::parse(R"({"a":{"c":[3],"e":null},"d":{"x":1}})"));
    EXPECT_EQ(document, nlohmann::json::parse(R"({"a":{"b":1,"c":[3],"e":null},"d":{"x":1}})"));
}

}  // namespace
}  // namespace praxle::desktop
