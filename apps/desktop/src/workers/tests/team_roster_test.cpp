// The team roster against fake model servers of both kinds on loopback, with the providers stored
// in a real database file.
#include "workers/team_roster.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "praxle/test_support/fake_model_server.hpp"
#include "team/tests/team_fixture.hpp"

namespace praxle::desktop {
namespace {

using std::chrono::seconds;
using storage::ModelRef;
using test_support::FakeModel;
using test_support::FakeModelServer;
using test_support::ServerFlavor;

FakeModel chat_model(std::string id) {
    FakeModel m;
    m.id = std::move(id);
    m.context_length = 32768;
    m.capabilities = {"completion"};
    return m;
}

class TeamRosterTest : public testing::TeamFixture {
  protected:
    // A stored provider for the fake server, named after it.
    void serve(const std::string& id, const FakeModelServer& server) {
        add_provider(id, id + " box", server.base_url(),
                     server.is_ollama() ? ProviderKind::Ollama : ProviderKind::OpenAiCompatible);
    }
};

TEST_F(TeamRosterTest, RosterAsksEachServerOncePerMinute) {
    FakeModelServer openai(ServerFlavor::OpenAi, {chat_model("a"), chat_model("b")});
    FakeModelServer ollama(ServerFlavor::Ollama, {chat_model("h")});
    serve("oa", openai);
    serve("ol", ollama);
    const std::vector<ModelRef> workers = {{"oa", "a"}, {"ol", "h"}, {"oa", "b"}, {"gone", "x"}};
    EXPECT_TRUE(load_team_roster(state(), commands.executor, {}, CancellationToken()).empty());

    TeamRoster roster = load_team_roster(state(), commands.executor, workers, CancellationToken());
    ASSERT_EQ(roster.size(), 3u);
    EXPECT_EQ(roster.at("oa")->size(), 2u);
    EXPECT_EQ(roster.at("ol")->at(0).id, "h");
    EXPECT_FALSE(roster.at("gone"));
    EXPECT_EQ(openai.count("/v1/models"), 1u);
    EXPECT_EQ(ollama.count("/api/tags"), 1u);

    commands.clock().advance(seconds(59));
    (void)load_team_roster(state(), commands.executor, workers, CancellationToken());
    EXPECT_EQ(openai.count("/v1/models"), 1u);
    commands.clock().advance(seconds(1));
    (void)load_team_roster(state(), commands.executor, workers, CancellationToken());
    EXPECT_EQ(openai.count("/v1/models"), 2u);
    EXPECT_EQ(ollama.count("/api/tags"), 2u);
}

}  // namespace
}  // namespace praxle::desktop
