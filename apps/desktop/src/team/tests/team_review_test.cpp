// The leader's review decisions on delegated and direct jobs, on a real database: when a
// decision applies, what it stores with its trust event, and how a refused write is explained.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "team/team_review.hpp"
#include "team/tests/team_job_fixture.hpp"

namespace praxle::desktop {
namespace {

using D = ReviewDecision;
using storage::TeamJob;

TeamJob job_of(JobType type, std::string status, std::optional<std::string> decision = {},
               bool used = false, std::uint32_t tries = 1) {
    TeamJob job;
    job.id = "j";
    job.job_type = type;
    job.status = std::move(status);
    job.decision = std::move(decision);
    job.used = used;
    job.tries = tries;
    return job;
}

constexpr const char* kStaged =
    "is a staged job; accept it by applying it with edit_file/write_file and from_job";
constexpr const char* kApplied = "is already applied; fix it yourself";
constexpr const char* kDecided = "has already been decided";
constexpr const char* kRunning = "is still running; collect it with team_wait first";
constexpr const char* kTwoTries = "has had 2 tries; do it yourself or reject it";
constexpr const char* kNoResult = "ended without a result; start a new job if you still need it";
constexpr const char* kNotApplied =
    "is not applied; tests_failed is for a change you applied. Reject it or send it back instead";
constexpr const char* kInProject = "is already in the project; fix it yourself";
constexpr const char* kNothing = "changed nothing, so there is nothing to decide";

TEST(ExplainReviewRefusal, DelegatedJobs) {
    const JobType text = JobType::ReviewDiff;
    const JobType staged = JobType::CodeTask;
    const struct {
        TeamJob job;
        D decision;
        std::optional<std::string> phrase;
    } cases[] = {
        {job_of(staged, "done"), D::Accept, kStaged},
        {job_of(staged, "failed", "rejected", true), D::Accept, kStaged},
        {job_of(staged, "done"), D::Rework, std::nullopt},
        {job_of(staged, "done"), D::Reject, std::nullopt},
        {job_of(text, "done", std::nullopt, true), D::Accept, kApplied},
        {job_of(text, "done", "accepted"), D::Reject, kApplied},
        {job_of(text, "done", "rejected"), D::Rework, kDecided},
        {job_of(text, "done", "unreviewed"), D::Accept, kDecided},
        {job_of(text, "running"), D::Accept, kRunning},
        {job_of(text, "running", std::nullopt, false, 2), D::Rework, kRunning},
        {job_of(text, "done", std::nullopt, false, 2), D::Rework, kTwoTries},
        {job_of(text, "done", std::nullopt, false, 2), D::Accept, std::nullopt},
        {job_of(text, "done"), D::Rework, std::nullopt},
        {job_of(text, "failed"), D::Reject, kNoResult},
        {job_of(text, "declined"), D::Rework, kNoResult},
        {job_of(text, "interrupted"), D::Accept, kNoResult},
        {job_of(staged, "done", std::nullopt, true), D::TestsFailed, std::nullopt},
        {job_of(staged, "done", "accepted"), D::TestsFailed, std::nullopt},
        {job_of(staged, "done"), D::TestsFailed, kNotApplied},
        {job_of(staged, "done", "rejected"), D::TestsFailed, kNotApplied},
        {job_of(staged, "running"), D::TestsFailed, kNotApplied},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(explain_review_refusal(c.job, c.decision), c.phrase)
            << to_word(c.job.job_type) << " " << c.job.status << " " << c.job.decision.value_or("-")
            << " used " << c.job.used << " tries " << c.job.tries << " decision "
            << static_cast<int>(c.decision);
    }
}

TEST(ExplainReviewRefusal, DirectJobs) {
    auto direct = [](std::string status, std::optional<std::string> decision, bool changed) {
        TeamJob job = job_of(JobType::CodeTask, std::move(status), std::move(decision));
        job.direct = true;
        if (changed)
            job.changed_files = {"src/a.js"};
        return job;
    };
    const struct {
        TeamJob job;
        D decision;
        std::optional<std::string> phrase;
    } cases[] = {
        {direct("running", std::nullopt, true), D::Accept, kRunning},
        {direct("running", std::nullopt, false), D::Rework, kRunning},
        {direct("done", std::nullopt, true), D::Rework, kInProject},
        {direct("done", std::nullopt, false), D::Rework, kInProject},
        {direct("done", std::nullopt, true), D::Accept, std::nullopt},
        {direct("failed", std::nullopt, true), D::Reject, std::nullopt},
        {direct("done", std::nullopt, true), D::TestsFailed, std::nullopt},
        {direct("done", "accepted", true), D::TestsFailed, std::nullopt},
        {direct("done", "accepted", true), D::Accept, kDecided},
        {direct("done", "unreviewed", true), D::Reject, kDecided},
        {direct("done", "rejected", true), D::TestsFailed, kDecided},
        {direct("done", std::nullopt, false), D::Accept, kNothing},
        {direct("done", std::nullopt, false), D::TestsFailed, kNothing},
        {direct("failed", std::nullopt, false), D::Reject, kNoResult},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(explain_review_refusal(c.job, c.decision), c.phrase)
            << c.job.status << " " << c.job.decision.value_or("-") << " changed "
            << c.job.changed_files.size() << " decision " << static_cast<int>(c.decision);
    }
}

class ReviewDecisions : public testing::TeamJobFixture {};

TEST_F(ReviewDecisions, AcceptRecordsTheTrustEventOfTheTry) {
    add_job("first", "summarize_file");
    add_job("second", "review_diff");
    exec("UPDATE team_jobs SET tries = 2 WHERE id = 'second'");
    ASSERT_TRUE(review_accept(state(), "first"));
    ASSERT_TRUE(review_accept(state(), "second"));
    for (const char* id : {"first", "second"}) {
        EXPECT_TRUE(job(id).used) << id;
        EXPECT_EQ(job(id).decision, "accepted") << id;
    }
    // Accepted on the first try moves the streak; after a rework it starts it again.
    EXPECT_EQ(trust(JobType::SummarizeFile)->streak, 1u);
    EXPECT_EQ(trust(JobType::SummarizeFile)->accepted_by_leader, 1u);
    EXPECT_EQ(trust(JobType::ReviewDiff)->streak, 0u);
    EXPECT_EQ(trust(JobType::ReviewDiff)->accepted_by_leader, 1u);
    // Accepting again is no change and no second event.
    EXPECT_TRUE(review_accept(state(), "first"));
    EXPECT_EQ(trust(JobType::SummarizeFile)->accepted_by_leader, 1u);
}

TEST_F(ReviewDecisions, AFailedWriteIsExplainedFromTheJobAsStoredNow) {
    add_job("run", "summarize_file", "running");
    add_job("applied", "write_unit_test");
    exec("UPDATE team_jobs SET used = 1, decision = 'accepted' WHERE id = 'applied'");
    add_job("gone-result", "summarize_file", "failed");
    exec("UPDATE team_jobs SET decision = 'rejected' WHERE id = 'gone-result'");

    const struct {
        std::function<Expected<void, TeamToolFailure>()> decide;
        TeamToolFailure failure;
    } cases[] = {
        // The storage refusal gives way to the phrase of the job's state.
        {[&] { return review_accept(state(), "run"); },
         {"job run is still running; collect it with team_wait first", TeamFailureCode::Refused}},
        {[&] { return review_reject(state(), "gone-result"); },
         {"job gone-result has already been decided", TeamFailureCode::Refused}},
        {[&] { return review_tests_failed(state(), "run"); },
         {"job run is not applied; tests_failed is for a change you applied. Reject it or send "
          "it back instead",
          TeamFailureCode::Refused}},
        // A missing job has no phrase and is not a refusal of the storage layer.
        {[&] { return review_accept(state(), "nope"); },
         {"stored value is invalid: team job nope vanished", TeamFailureCode::Failed}},
    };
    for (const auto& c : cases) {
        auto result = c.decide();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.failure);
    }

    // A second tests_failed finds no phrase (the job is applied): the storage refusal comes back.
    ASSERT_TRUE(review_tests_failed(state(), "applied"));
    EXPECT_TRUE(job("applied").failed_tests);
    EXPECT_EQ(trust(JobType::WriteUnitTest)->failed_tests, 1u);
    auto again = review_tests_failed(state(), "applied");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), (TeamToolFailure{"tests failure for job applied is already noted",
                                              TeamFailureCode::Refused}));
    EXPECT_EQ(trust(JobType::WriteUnitTest)->failed_tests, 1u);
    EXPECT_EQ(job("run").decision, std::nullopt);
}

TEST_F(ReviewDecisions, RejectRecordsTheLeadersRejection) {
    add_job("r", "summarize_file");
    ASSERT_TRUE(review_reject(state(), "r"));
    EXPECT_EQ(job("r").decision, "rejected");
    EXPECT_FALSE(job("r").used);
    EXPECT_EQ(trust(JobType::SummarizeFile)->rejected_by_leader, 1u);
    EXPECT_EQ(trust(JobType::SummarizeFile)->share, 50u);
}

TEST_F(ReviewDecisions, DirectDecisionsAndTheirTrustEvents) {
    const struct {
        const char* status;
        std::optional<const char*> decision_before;
        D decision;
        const char* decision_after;
        bool failed_tests;
        bool forgotten;  // the runtime entry is gone afterwards
        std::optional<std::uint32_t> accepted, rejected, failed;  // counters; none: no record
    } cases[] = {
        {"done", {}, D::Accept, "accepted", false, true, 1u, 0u, 0u},
        {"failed", {}, D::Accept, "accepted", false, true, {}, {}, {}},
        {"failed", {}, D::Reject, "rejected", false, true, {}, {}, {}},
        {"declined", {}, D::Reject, "rejected", false, true, 0u, 1u, 0u},
        {"done", {}, D::TestsFailed, "accepted", true, false, 0u, 0u, 1u},
        {"declined", "accepted", D::TestsFailed, "accepted", true, false, 0u, 0u, 1u},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "d" + std::to_string(n);
        const std::string model = "worker" + std::to_string(n++);
        add_job(id, "code_task", c.status);
        exec(
            "UPDATE team_jobs SET direct = 1, changed_files = '[\"a.txt\"]', model_id = ?2, "
            "decision = ?3 WHERE id = ?1",
            {id, model,
             c.decision_before ? std::optional<std::string>(*c.decision_before) : std::nullopt});
        add_entry(id, TeamJobDone{}, std::nullopt, JobType::CodeTask, model);
        ASSERT_TRUE(review_direct_job(state(), id, c.decision)) << id;
        EXPECT_EQ(job(id).decision, c.decision_after) << id;
        EXPECT_EQ(job(id).failed_tests, c.failed_tests) << id;
        EXPECT_EQ(team_job_running_now(id), !c.forgotten) << id;
        auto record = trust(JobType::CodeTask, model);
        ASSERT_EQ(record.has_value(), c.accepted.has_value()) << id;
        if (record) {
            EXPECT_EQ(record->accepted_by_leader, *c.accepted) << id;
            EXPECT_EQ(record->rejected_by_leader, *c.rejected) << id;
            EXPECT_EQ(record->failed_tests, *c.failed) << id;
        }
    }

    // Rework is refused before anything is read; a decided job explains itself.
    EXPECT_EQ(review_direct_job(state(), "d0", D::Rework).error(),
              (TeamToolFailure{"job d0 is already in the project; fix it yourself",
                               TeamFailureCode::Refused}));
    EXPECT_EQ(review_direct_job(state(), "d0", D::Reject).error(),
              (TeamToolFailure{"job d0 has already been decided", TeamFailureCode::Refused}));
}

TEST_F(ReviewDecisions, AcceptingAnAppliedJobRecordsItOnce) {
    add_job("w", "write_unit_test");
    add_entry("w", TeamJobDone{}, std::nullopt, JobType::WriteUnitTest);
    EXPECT_TRUE(accept_applied_job(state(), "w"));
    EXPECT_EQ(entries(), 0u);
    EXPECT_EQ(job("w").decision, "accepted");
    EXPECT_EQ(trust(JobType::WriteUnitTest)->accepted_by_leader, 1u);

    // Already accepted: false, and the runtime is left alone.
    add_entry("w", TeamJobDone{}, std::nullopt, JobType::WriteUnitTest);
    EXPECT_FALSE(accept_applied_job(state(), "w"));
    EXPECT_EQ(entries(), 1u);
    // A job that cannot be accepted stays as stored, without a word.
    add_job("f", "write_unit_test", "failed");
    EXPECT_FALSE(accept_applied_job(state(), "f"));
    EXPECT_EQ(job("f").decision, std::nullopt);
    EXPECT_FALSE(accept_applied_job(state(), "missing"));
}

TEST_F(ReviewDecisions, TheEngineSendsDirectJobsToTheirOwnDecisions) {
    TeamEngine engine = make_team_engine();
    add_job("d", "code_task");
    exec("UPDATE team_jobs SET direct = 1, changed_files = '[\"a.txt\"]' WHERE id = 'd'");
    EXPECT_EQ(engine.review(state(), "d", D::Rework).error().text,
              "job d is already in the project; fix it yourself");
    ASSERT_TRUE(engine.review(state(), "d", D::TestsFailed));
    EXPECT_EQ(job("d").decision, "accepted");
    add_job("s", "summarize_file");
    ASSERT_TRUE(engine.review(state(), "s", D::Accept));
    EXPECT_EQ(build_tests_failed_note(), "noted; fix the failure yourself");
}

}  // namespace
}  // namespace praxle::desktop
