#pragma once
// The team commands through the dispatcher on a real database file, with helpers that put
// providers, team rows, profiles and trust records in place as the other parts store them.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/state.hpp"
#include "dispatch/tests/command_fixture.hpp"
#include "praxle/storage/provider.hpp"
#include "praxle/storage/team.hpp"

namespace praxle::desktop::testing {

class TeamFixture : public ::testing::Test {
  protected:
    // Work a test leaves on the pool (a listing that a Stop no longer waits for) ends before the
    // state it reads goes.
    ~TeamFixture() override { commands.executor.shutdown(); }

    AppState& state() { return commands.state(); }

    Answer call(std::string name, const nlohmann::json& args = nlohmann::json::object()) {
        return commands.call(std::move(name), args.dump());
    }

    // The team_changed events sent so far.
    std::size_t team_changes() const {
        std::size_t count = 0;
        for (const std::string& event : commands.events())
            count += event == R"({"version":1,"event":{"type":"team_changed"}})" ? 1u : 0u;
        return count;
    }

    void add_provider(const std::string& id, const std::string& name,
                      const std::string& base_url = "http://127.0.0.1:9/v1",
                      ProviderKind kind = ProviderKind::OpenAiCompatible) {
        DatabaseLock lock = state().db.lock();
        ASSERT_TRUE(storage::insert_provider(lock.connection(), id, name, kind, base_url,
                                             EndpointScope::Loopback));
    }

    // Runs one statement of test setup.
    void exec(const std::string& sql) {
        DatabaseLock lock = state().db.lock();
        auto done = lock->execute(sql);
        ASSERT_TRUE(done) << done.error().display() << " in " << sql;
    }

    void add_worker(const std::string& provider_id, const std::string& model_id) {
        DatabaseLock lock = state().db.lock();
        ASSERT_TRUE(storage::add_team_worker(lock.connection(), {provider_id, model_id},
                                             now_rfc3339(state().clock)));
    }

    void set_nickname(const std::string& provider_id, const std::string& model_id,
                      const std::string& nickname) {
        DatabaseLock lock = state().db.lock();
        ASSERT_TRUE(
            storage::save_model_nickname(lock.connection(), {provider_id, model_id}, nickname));
    }

    storage::TeamSetup setup() {
        DatabaseLock lock = state().db.lock();
        return *storage::load_team_setup(lock.connection());
    }

    CommandFixture commands;
};

inline std::string error_json(std::string_view code, std::string_view message) {
    return nlohmann::json{{"code", code}, {"message", message}}.dump();
}

}  // namespace praxle::desktop::testing
