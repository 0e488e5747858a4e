#pragma once
// Whether a listed model can take a team job at all, and how a worker is named in texts.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "praxle/base/words.hpp"
#include "praxle/providers/model_info.hpp"
#include "praxle/storage/team.hpp"

namespace praxle::agent {

// What a job asks of its worker.
struct JobNeeds {
    std::uint32_t context_tokens = 0;
    bool needs_tools = false;
    bool needs_reasoning = false;
    bool operator==(const JobNeeds&) const = default;
};

// The context a model is assumed to have when its server reports none.
inline constexpr std::uint32_t kAssumedContextTokens = 4096;

// Why a model cannot take a job.
enum class UnfitKind : std::uint8_t { NotChat, NeedsTools, NeedsReasoning, SmallContext };

struct WorkerUnfit {
    UnfitKind kind = UnfitKind::NotChat;
    std::string reason;  // the words the leader and the Team page show
    bool operator==(const WorkerUnfit&) const = default;
};

// None when the model fits; else the first reason it does not, in this order: not a chat model,
// no passed tool test for a job that needs tools, no reported reasoning for a job that needs it,
// too small a context.
std::optional<WorkerUnfit> find_worker_unfit(const JobNeeds& needs,
                                             const providers::ModelInfo& model);

// The reason of find_worker_unfit alone.
std::optional<std::string> check_worker_fit(const JobNeeds& needs,
                                            const providers::ModelInfo& model);

// The job type's name on the Team page ("Code review" for review_diff).
std::string_view job_type_label(JobType job_type);

// "{nickname} ({model_id})" when the worker's profile has a nickname, else the model id.
std::string label_worker(std::span<const storage::ModelProfile> profiles,
                         const storage::ModelRef& worker);

}  // namespace praxle::agent

template <>
struct praxle::WordsOf<praxle::agent::UnfitKind> {
    static constexpr std::string_view name = "UnfitKind";
    static constexpr std::array<std::string_view, 4> words{"not_chat", "needs_tools",
                                                           "needs_reasoning", "small_context"};
};
