#include "praxle/storage/trust.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "rows.hpp"

namespace praxle::storage {
namespace {

std::uint8_t halved_share(std::uint8_t share) {
    return std::max<std::uint8_t>(share / 2, kMinShare);
}

// What record_trust_event adds to accepted_by_leader, rejected_by_leader, rejected_by_user and
// failed_tests, by event.
struct Increments {
    int accepted, rejected_by_leader, rejected_by_user, failed_tests;
};
constexpr std::array<Increments, 8> kIncrements{{
    {1, 0, 0, 0},  // accepted
    {1, 0, 0, 0},  // accepted_after_rework
    {0, 1, 0, 0},  // rejected_by_leader
    {0, 0, 1, 0},  // rejected_by_user
    {0, 0, 0, 1},  // failed_tests
    {0, 0, 0, 0},  // invalid_answer
    {0, 0, 0, 0},  // overran
    {0, 0, 0, 0},  // declined
}};

}  // namespace

TrustState step_trust(TrustState state, TrustEvent event, bool pinned_by_user) {
    if (pinned_by_user)
        return state;
    switch (event) {
        case TrustEvent::Accepted:
            // The streak saturates rather than wrapping to 0 on a record that never levels up.
            if (state.streak < std::numeric_limits<std::uint32_t>::max())
                ++state.streak;
            if (state.level == TrustLevel::Probation && state.streak >= kStreakToTrusted) {
                state.level = TrustLevel::Trusted;
                state.streak = 0;
            } else if (state.level == TrustLevel::Trusted && state.streak >= kStreakToAutonomous) {
                state.level = TrustLevel::Autonomous;
                state.streak = 0;
            }
            return state;
        case TrustEvent::AcceptedAfterRework:
            state.streak = 0;
            return state;
        case TrustEvent::RejectedByLeader:
            state.streak = 0;
            state.share = halved_share(state.share);
            state.level =
                state.level == TrustLevel::Autonomous ? TrustLevel::Trusted : TrustLevel::Probation;
            return state;
        case TrustEvent::RejectedByUser:
            state.streak = 0;
            state.share = halved_share(state.share);
            state.level = TrustLevel::Probation;
            return state;
        case TrustEvent::FailedTests:
        case TrustEvent::InvalidAnswer:
        case TrustEvent::Overran:
            state.streak = 0;
            state.share = halved_share(state.share);
            return state;
        case TrustEvent::Declined:
            return state;
    }
    return state;
}

Result<bool> provider_exists(Connection& conn, std::string_view provider_id) {
    auto found = TRY(query_one(conn, "SELECT 1 FROM providers WHERE id = ?1", {provider_id},
                               [](const Row& row) { return row_get_i64(row, 0); }));
    return found.has_value();
}

Result<void> delete_trust_records(Connection& conn, std::string_view provider_id) {
    TRY(conn.execute("DELETE FROM trust_records WHERE provider_id = ?1", {provider_id}));
    return {};
}

Result<void> record_trust_event(Connection& conn, std::string_view provider_id,
                                std::string_view model_id, JobType job_type, TrustEvent event) {
    if (!TRY(provider_exists(conn, provider_id)))
        return {};
    const std::string_view job = to_word(job_type);
    TRY(conn.execute(
        "INSERT INTO trust_records (provider_id, model_id, job_type) VALUES (?1, ?2, ?3) "
        "ON CONFLICT DO NOTHING",
        {provider_id, model_id, job}));
    struct Stored {
        TrustState state;
        bool pinned;
    };
    auto stored =
        TRY(query_one(conn,
                      "SELECT level, streak, share, pinned_by_user FROM trust_records "
                      "WHERE provider_id = ?1 AND model_id = ?2 AND job_type = ?3",
                      {provider_id, model_id, job}, [](const Row& row) -> Result<Stored> {
                          Stored s;
                          s.state.level =
                              TRY(detail::strict_word<TrustLevel>(row, 0, "unknown trust level"));
                          s.state.streak = TRY(row_get_u32(row, 1));
                          s.state.share = TRY(row_get_u8(row, 2));
                          s.pinned = TRY(row_get_flag(row, 3));
                          return s;
                      }));
    if (!stored)
        return unexpected(StorageError::sqlite("the trust record was not found after its insert"));
    const TrustState next = step_trust(stored->state, event, stored->pinned);
    const Increments& add = kIncrements[static_cast<std::size_t>(event)];
    TRY(conn.execute(
        "UPDATE trust_records SET level = ?4, streak = ?5, share = ?6, "
        "accepted_by_leader = accepted_by_leader + ?7, rejected_by_leader = rejected_by_leader + "
        "?8, "
        "rejected_by_user = rejected_by_user + ?9, failed_tests = failed_tests + ?10 "
        "WHERE provider_id = ?1 AND model_id = ?2 AND job_type = ?3",
        {provider_id, model_id, job, to_word(next.level), static_cast<long long>(next.streak),
         static_cast<int>(next.share), add.accepted, add.rejected_by_leader, add.rejected_by_user,
         add.failed_tests}));
    return {};
}

Result<TrustRecord> trust_record_from_row(const Row& row) {
    TrustRecord t;
    t.job_type = TRY(detail::strict_word<JobType>(row, 2, "unknown job type"));
    t.level = TRY(detail::strict_word<TrustLevel>(row, 3, "unknown trust level"));
    const std::int64_t total_latency = TRY(row_get_i64(row, 10));
    const std::int64_t timed_runs = TRY(row_get_i64(row, 11));
    if (timed_runs > 0) {
        t.avg_latency_ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(
            total_latency / timed_runs, 0, std::numeric_limits<std::uint32_t>::max()));
    }
    t.share = static_cast<std::uint8_t>(
        std::clamp<std::int64_t>(TRY(row_get_i64(row, 16)), kMinShare, 100));
    t.provider_id = TRY(row_get_text(row, 0));
    t.model_id = TRY(row_get_text(row, 1));
    t.runs = TRY(row_get_u32(row, 4));
    t.accepted_by_leader = TRY(row_get_u32(row, 5));
    t.rejected_by_leader = TRY(row_get_u32(row, 6));
    t.rejected_by_user = TRY(row_get_u32(row, 7));
    t.declined = TRY(row_get_u32(row, 8));
    t.invalid = TRY(row_get_u32(row, 9));
    t.last_run_at = TRY(row_get_opt_text(row, 12));
    t.pinned_by_user = TRY(row_get_flag(row, 13));
    t.streak = TRY(row_get_u32(row, 14));
    t.failed_tests = TRY(row_get_u32(row, 15));
    return t;
}

Result<std::vector<TrustRecord>> load_trust_records(Connection& conn) {
    auto stmt = TRY(conn.prepare("SELECT " + std::string(kTrustColumns) +
                                 " FROM trust_records ORDER BY provider_id, model_id, job_type"));
    return detail::collect_skipping(stmt, "trust record", trust_record_from_row);
}

Result<void> reset_trust_records(Connection& conn, std::string_view provider_id,
                                 std::string_view model_id) {
    TRY(
        conn.execute("UPDATE trust_records SET level = 'probation', streak = 0, share = ?3 "
                     "WHERE provider_id = ?1 AND model_id = ?2",
                     {provider_id, model_id, static_cast<int>(TrustState{}.share)}));
    return {};
}

}  // namespace praxle::storage
