#include "praxle/storage/team_decisions.hpp"

#include <string>

#include "rows.hpp"

namespace praxle::storage {

namespace {

std::string job_text(std::string_view id, std::string_view tail) {
    return "job " + std::string(id) + " " + std::string(tail);
}

// The trust event a direct decision records for a job in this stored status, if any.
std::optional<TrustEvent> direct_decision_event(DirectDecision decision, std::string_view status) {
    const bool done = status == team_job_status::kDone;
    const bool declined = status == team_job_status::kDeclined;
    switch (decision) {
        case DirectDecision::Accept:
            return done ? std::optional(TrustEvent::Accepted) : std::nullopt;
        case DirectDecision::Reject:
            return done || declined ? std::optional(TrustEvent::RejectedByLeader) : std::nullopt;
        case DirectDecision::TestsFailed:
            return done || declined ? std::optional(TrustEvent::FailedTests) : std::nullopt;
    }
    return std::nullopt;
}

std::string_view direct_decision_statement(DirectDecision decision) {
    switch (decision) {
        case DirectDecision::Accept:
            return "UPDATE team_jobs SET decision = 'accepted', used = 1\n"
                   "                     WHERE id = ?1 AND decision IS NULL";
        case DirectDecision::Reject:
            return "UPDATE team_jobs SET decision = 'rejected' WHERE id = ?1 AND decision IS NULL";
        case DirectDecision::TestsFailed:
            break;
    }
    return "UPDATE team_jobs SET decision = COALESCE(decision, 'accepted'), failed_tests = 1\n"
           "                     WHERE id = ?1 AND failed_tests = 0\n"
           "                     AND (decision IS NULL OR decision = 'accepted')";
}

}  // namespace

Result<void> decide_direct_team_job(Connection& conn, std::string_view id,
                                    DirectDecision decision) {
    const TeamJob job = TRY(reload_team_job(conn, id));
    auto tx = TRY(Transaction::begin(conn));
    const auto changed = TRY(conn.execute(direct_decision_statement(decision), {id}));
    if (changed == 0)
        return unexpected(StorageError::refused(job_text(id, "cannot be reviewed that way now")));
    if (auto event = direct_decision_event(decision, job.status))
        TRY(record_trust_event(conn, job.provider_id, job.model_id, job.job_type, *event));
    TRY(tx.commit());
    return {};
}

Result<TeamJob> reset_team_job_for_rework(Connection& conn, std::string_view id,
                                          std::string_view feedback) {
    auto tx = TRY(Transaction::begin(conn));
    const auto changed = TRY(
        conn.execute("UPDATE team_jobs SET status = 'running', tries = tries + 1, feedback = ?2, "
                     "result = NULL,\n"
                     "                 error = NULL, latency_ms = NULL, finished_at = NULL, "
                     "collected = 0\n"
                     "             WHERE id = ?1 AND status = 'done' AND used = 0 AND decision IS "
                     "NULL AND tries < 2",
                     {id, feedback}));
    const TeamJob job = TRY(reload_team_job(conn, id));
    if (changed == 0) {
        if (job.used || job.decision)
            return unexpected(StorageError::refused(job_text(id, "has already been decided")));
        if (job.tries >= 2)
            return unexpected(
                StorageError::refused(job_text(id, "has already been reworked once")));
        return unexpected(StorageError::refused(job_text(id, "is not finished")));
    }
    TRY(
        conn.execute("UPDATE trust_records SET streak = 0\n"
                     "             WHERE provider_id = ?1 AND model_id = ?2 AND job_type = ?3 AND "
                     "pinned_by_user = 0",
                     {job.provider_id, job.model_id, to_word(job.job_type)}));
    TRY(tx.commit());
    return job;
}

Result<void> end_unstarted_team_job(Connection& conn, std::string_view id, std::string_view error,
                                    std::string_view finished_at) {
    TRY(
        conn.execute("UPDATE team_jobs SET status = 'cancelled', result = NULL, error = ?2, "
                     "latency_ms = NULL, finished_at = ?3,\n"
                     "                 overran = 0\n"
                     "             WHERE id = ?1",
                     {id, error, finished_at}));
    return {};
}

Result<std::optional<TrustRecord>> load_trust_record(Connection& conn, std::string_view provider_id,
                                                     std::string_view model_id, JobType job_type) {
    return query_one(conn,
                     "SELECT " + std::string(kTrustColumns) +
                         " FROM trust_records\n"
                         "                     WHERE provider_id = ?1 AND model_id = ?2 AND "
                         "job_type = ?3",
                     {provider_id, model_id, to_word(job_type)}, trust_record_from_row);
}

Result<std::vector<TeamJob>> load_finished_team_jobs(Connection& conn,
                                                     std::string_view session_id) {
    auto stmt = TRY(conn.prepare("SELECT " + std::string(kTeamJobColumns) +
                                 " FROM team_jobs WHERE session_id = ?1 AND status = 'done'\n"
                                 "             AND (decision IS NULL OR decision = 'accepted') "
                                 "ORDER BY rowid"));
    TRY(stmt.bind({session_id}));
    return collect_team_jobs(stmt);
}

}  // namespace praxle::storage
