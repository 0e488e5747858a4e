// Which of a leader's workers the thinking probe asks, and how often.
#include "workers/worker_probe.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "team/tests/team_fixture.hpp"

namespace praxle::desktop {
namespace {

using WorkerProbe = testing::TeamFixture;

TEST_F(WorkerProbe, WorkersAreProbedOnceAnHourUnlessAssigned) {
    providers::ModelInfo unknown;
    unknown.id = "m1";
    providers::ModelInfo known = unknown;
    known.id = "m2";
    known.capabilities.reasoning = providers::Capability::No;
    providers::ModelInfo assigned = unknown;
    assigned.id = "m3";
    TeamRoster roster;
    roster["w1"] = std::vector<providers::ModelInfo>{unknown, known, assigned};
    storage::TeamSetup setup;
    setup.profiles.push_back(
        storage::ModelProfile{"w1", "m3", std::nullopt, std::vector<JobType>{}, false});
    const std::vector<storage::ModelRef> workers = {{"w1", "m1"}, {"w1", "m2"}, {"w1", "m3"}};

    auto now = state().clock.now();
    EXPECT_EQ(take_probe_candidates(state(), setup, workers, roster, now),
              (std::vector<storage::ModelRef>{{"w1", "m1"}}));
    // Stamped before it runs: a second turn right after does not probe again.
    EXPECT_TRUE(take_probe_candidates(state(), setup, workers, roster, now).empty());
    EXPECT_TRUE(
        take_probe_candidates(state(), setup, workers, roster, now + std::chrono::minutes(59))
            .empty());
    EXPECT_EQ(take_probe_candidates(state(), setup, workers, roster, now + std::chrono::hours(1)),
              (std::vector<storage::ModelRef>{{"w1", "m1"}}));
    // A stamp after now cannot be measured.
    EXPECT_TRUE(take_probe_candidates(state(), setup, workers, roster, now).empty());
}

}  // namespace
}  // namespace praxle::desktop
