#include "praxle/agent/worker_fit.hpp"

namespace praxle::agent {

using providers::Capability;

std::optional<WorkerUnfit> find_worker_unfit(const JobNeeds& needs,
                                             const providers::ModelInfo& model) {
    if (model.kind != providers::ModelKind::Chat)
        return WorkerUnfit{UnfitKind::NotChat, "it is not a chat model"};
    if (needs.needs_tools && !(model.tool_test && model.tool_test->tools_passed)) {
        return WorkerUnfit{UnfitKind::NeedsTools,
                           "the job needs tools and it has not passed the tool test"};
    }
    if (needs.needs_reasoning && model.capabilities.reasoning != Capability::Yes) {
        return WorkerUnfit{UnfitKind::NeedsReasoning,
                           "the job needs reasoning and the server does not report it"};
    }
    const std::uint32_t context = model.context_length.value_or(kAssumedContextTokens);
    if (context >= needs.context_tokens)
        return std::nullopt;
    return WorkerUnfit{
        UnfitKind::SmallContext,
        "the job needs about " + std::to_string(needs.context_tokens) +
            " tokens of context and it has " + std::to_string(context) +
            (model.context_length ? "" : " (assumed; the server does not report it)")};
}

std::optional<std::string> check_worker_fit(const JobNeeds& needs,
                                            const providers::ModelInfo& model) {
    std::optional<WorkerUnfit> unfit = find_worker_unfit(needs, model);
    if (!unfit)
        return std::nullopt;
    return std::move(unfit->reason);
}

std::string label_worker(std::span<const storage::ModelProfile> profiles,
                         const storage::ModelRef& worker) {
    for (const storage::ModelProfile& profile : profiles) {
        if (profile.provider_id != worker.provider_id || profile.model_id != worker.model_id)
            continue;
        if (profile.nickname)
            return *profile.nickname + " (" + worker.model_id + ")";
        break;
    }
    return worker.model_id;
}

std::string_view job_type_label(JobType job_type) {
    switch (job_type) {
        case JobType::SummarizeFile:
            return "Summaries";
        case JobType::FindUsages:
            return "Find usages";
        case JobType::WriteDocstrings:
            return "Docstrings";
        case JobType::DraftCommitMessage:
            return "Commit messages";
        case JobType::ReviewDiff:
            return "Code review";
        case JobType::WriteUnitTest:
            return "Unit tests";
        case JobType::MechanicalEdit:
            return "Mechanical edits";
        case JobType::CodeTask:
            return "Code tasks";
    }
    return "";
}

}  // namespace praxle::agent
