#include "praxle/agent/worker_fit.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace praxle::agent {
namespace {

using providers::Capability;
using providers::ModelInfo;
using providers::ModelKind;

ModelInfo model(std::optional<std::uint32_t> context, Capability reasoning = Capability::Unknown,
                std::optional<bool> tools_passed = std::nullopt, ModelKind kind = ModelKind::Chat) {
    ModelInfo info;
    info.id = "m";
    info.kind = kind;
    info.context_length = context;
    info.capabilities.reasoning = reasoning;
    if (tools_passed)
        info.tool_test = storage::ModelCheck{*tools_passed, "", ""};
    return info;
}

TEST(WorkerFit, FirstReasonInOrder) {
    using K = UnfitKind;
    struct Case {
        JobNeeds needs;
        ModelInfo model;
        std::optional<WorkerUnfit> unfit;
    };
    const WorkerUnfit tools{K::NeedsTools,
                            "the job needs tools and it has not passed the tool test"};
    const WorkerUnfit reasoning{K::NeedsReasoning,
                                "the job needs reasoning and the server does not report it"};
    const std::vector<Case> cases = {
        // An embedding model fails first, whatever else is missing.
        {{999999, true, true},
         model(1, Capability::No, false, ModelKind::Embedding),
         WorkerUnfit{K::NotChat, "it is not a chat model"}},
        {{1, true, true}, model(1, Capability::No), tools},
        {{1, true, true}, model(1, Capability::No, false), tools},
        {{1, true, true}, model(100, Capability::Unknown, true), reasoning},
        {{1, false, true}, model(100, Capability::No), reasoning},
        {{100, true, true}, model(100, Capability::Yes, true), std::nullopt},
        {{8000, false, false},
         model(7999),
         WorkerUnfit{K::SmallContext,
                     "the job needs about 8000 tokens of context and it has 7999"}},
        {{5000, false, false},
         model(std::nullopt),
         WorkerUnfit{K::SmallContext,
                     "the job needs about 5000 tokens of context and it has 4096 (assumed; the "
                     "server does not report it)"}},
        {{4096, false, false}, model(std::nullopt), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unfit ? c.unfit->reason : "fits");
        EXPECT_EQ(find_worker_unfit(c.needs, c.model), c.unfit);
        EXPECT_EQ(check_worker_fit(c.needs, c.model),
                  c.unfit ? std::optional<std::string>(c.unfit->reason) : std::nullopt);
    }
}

TEST(WorkerFit, LabelsUseTheNicknameOfTheSameModelOnly) {
    const std::vector<storage::ModelProfile> profiles = {
        {"p1", "m", "Scout", std::nullopt, false},
        {"p2", "m", std::nullopt, std::nullopt, false},
    };
    EXPECT_EQ(label_worker(profiles, {"p1", "m"}), "Scout (m)");
    EXPECT_EQ(label_worker(profiles, {"p2", "m"}), "m");
    EXPECT_EQ(label_worker(profiles, {"p3", "m"}), "m");
}

}  // namespace
}  // namespace praxle::agent
