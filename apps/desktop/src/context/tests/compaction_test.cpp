#include "context/compaction.hpp"

#include <gtest/gtest.h>

#include "core/tests/state_fixture.hpp"

namespace praxle::desktop {
namespace {

using Choice = CompactionChoice;

TEST(CompactionDecision, Table) {
    using Window = std::optional<std::uint32_t>;
    using Baseline = std::optional<CompactionBaseline>;
    struct Case {
        const char* what;
        bool pending, cut_mode;
        Window window;
        std::uint32_t used;
        bool left_out, can_compact;
        Baseline baseline;
        Choice choice;
    };
    constexpr std::uint32_t kMax = 4294967295u;
    const Baseline none;
    const Baseline at_7000 = CompactionBaseline{7000, 8000};
    const Case cases[] = {
        {"below 80 %", false, false, 8000, 6399, false, false, none, Choice::Nothing},
        {"exactly 80 %", false, false, 8000, 6400, false, false, none, Choice::Compact},
        {"window unknown", false, false, {}, 1'000'000, false, false, none, Choice::Nothing},
        {"left out and compactable", false, false, 8000, 10, true, true, none, Choice::Compact},
        {"left out, nowhere to cut", false, false, 8000, 10, true, false, none, Choice::Nothing},
        {"grown by less than a tenth", false, false, 8000, 7799, false, false, at_7000,
         Choice::Nothing},
        {"grown by a tenth", false, false, 8000, 7800, false, false, at_7000, Choice::Compact},
        {"baseline at another window", false, false, 8000, 6400, false, false,
         CompactionBaseline{7000, 16000}, Choice::Compact},
        {"baseline with an unknown window", false, false, 8000, 6400, false, false,
         CompactionBaseline{7000, std::nullopt}, Choice::Compact},
        {"the baseline holds when left out", false, false, 8000, 7000, true, true, at_7000,
         Choice::Nothing},
        {"cut mode", false, true, 8000, 8000, false, false, none, Choice::Nothing},
        {"pending", true, false, {}, 1, false, false, none, Choice::Compact},
        {"pending in cut mode", true, true, 8000, 0, false, false, none, Choice::Cut},
        {"64-bit products", false, false, kMax, 3'500'000'000u, false, false, none,
         Choice::Compact},
        {"64-bit products below", false, false, kMax, 3'400'000'000u, false, false, none,
         Choice::Nothing},
    };
    for (const Case& c : cases) {
        CompactionFigures figures;
        figures.pending = c.pending;
        figures.cut_mode = c.cut_mode;
        figures.window = c.window;
        figures.used = c.used;
        figures.left_out = c.left_out;
        figures.can_compact = c.can_compact;
        figures.baseline = c.baseline;
        EXPECT_EQ(choose_compaction(figures), c.choice) << c.what;
    }
}

TEST(CompactionDecision, BaselineInTheChatsModelFacts) {
    testing::StateFixture fixture;
    AppState& state = *fixture.state;
    EXPECT_FALSE(compaction_baseline(state, "chat"));
    record_compaction_baseline(state, "chat", 7000, 8000);
    auto baseline = compaction_baseline(state, "chat");
    ASSERT_TRUE(baseline);
    EXPECT_EQ(baseline->used, 7000u);
    EXPECT_EQ(baseline->window, 8000u);
    record_compaction_baseline(state, "chat", 50, std::nullopt);
    EXPECT_EQ(compaction_baseline(state, "chat")->window, std::nullopt);
    // The rate beside it is left alone.
    EXPECT_FALSE(state.token_rates.get("chat")->rate_loaded);
}

}  // namespace
}  // namespace praxle::desktop
