#include "team/team_review.hpp"

#include "core/state.hpp"
#include "team/team_run.hpp"

namespace praxle::desktop {

// Review decisions are not available in this build yet: every decision is refused.

namespace {
TeamToolFailure not_built() {
    return TeamToolFailure{"review decisions are not available in this build", "failed"};
}
}  // namespace

std::optional<std::string> explain_review_refusal(const storage::TeamJob&, ReviewDecision) {
    return std::nullopt;
}

Expected<void, TeamToolFailure> review_accept(AppState&, std::string_view) {
    return unexpected(not_built());
}
Expected<void, TeamToolFailure> review_reject(AppState&, std::string_view) {
    return unexpected(not_built());
}
Expected<void, TeamToolFailure> review_tests_failed(AppState&, std::string_view) {
    return unexpected(not_built());
}
Expected<void, TeamToolFailure> review_direct_job(AppState&, std::string_view, ReviewDecision) {
    return unexpected(not_built());
}
Expected<void, TeamToolFailure> decide_direct_job(AppState&, std::string_view, ReviewDecision) {
    return unexpected(not_built());
}

bool accept_applied_job(AppState&, std::string_view) {
    return false;
}

std::string build_tests_failed_note() {
    return "noted; fix the failure yourself";
}

Expected<std::uint32_t, TeamToolFailure> review_rework(App&, AppState&, const LeaderReply&,
                                                       const storage::TeamJob&, std::string_view) {
    return unexpected(not_built());
}

TeamEngine make_team_engine() {
    TeamEngine engine;
    engine.delegate = delegate_team_job;
    engine.collect = mark_jobs_collected;
    engine.explain_review_refusal = explain_review_refusal;
    engine.review = [](AppState& state, std::string_view job_id,
                       ReviewDecision decision) -> Expected<void, TeamToolFailure> {
        switch (decision) {
            case ReviewDecision::Accept:
                return review_accept(state, job_id);
            case ReviewDecision::Reject:
                return review_reject(state, job_id);
            case ReviewDecision::TestsFailed:
                return review_tests_failed(state, job_id);
            case ReviewDecision::Rework:
                break;
        }
        return unexpected(TeamToolFailure{"rework goes through review_rework", "failed"});
    };
    engine.rework = review_rework;
    engine.accept_applied = accept_applied_job;
    return engine;
}

}  // namespace praxle::desktop
