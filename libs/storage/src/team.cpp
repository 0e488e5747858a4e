#include "praxle/storage/team.hpp"

#include "praxle/base/string_list.hpp"
#include "praxle/base/text.hpp"
#include "praxle/base/time.hpp"
#include "praxle/storage/trust.hpp"
#include "rows.hpp"

namespace praxle::storage {
namespace {

const std::string kSelectJob = "SELECT " + std::string(kTeamJobColumns) + " FROM team_jobs ";
constexpr std::string_view kProfileColumns =
    "provider_id, model_id, nickname, assigned_jobs, direct_edits";

Result<std::vector<std::string>> file_list(std::string_view column, const std::string& text) {
    auto list = decode_string_list(text);
    if (!list) {
        return unexpected(StorageError::invalid("invalid " + std::string(column) + " " +
                                                debug_quote(text) + ": " + list.error().text()));
    }
    return std::move(*list);
}

Result<ModelRef> model_ref_from_row(const Row& row) {
    return ModelRef{TRY(row_get_text(row, 0)), TRY(row_get_text(row, 1))};
}

constexpr json::Field kModelRefFields[] = {{"provider_id"}, {"model_id"}};
constexpr json::Record kModelRef{"struct ModelRef", kModelRefFields};

}  // namespace

void read_json(json::Reader& r, ModelRef& v) {
    r.read_fields(kModelRef, v.provider_id, v.model_id);
}

Result<TeamJob> team_job_from_row(const Row& row) {
    TeamJob j;
    j.id = TRY(row_get_text(row, 0));
    j.session_id = TRY(row_get_text(row, 1));
    j.task_id = TRY(row_get_opt_text(row, 2));
    const std::string job_type = TRY(row_get_text(row, 3));
    j.provider_id = TRY(row_get_text(row, 4));
    j.model_id = TRY(row_get_text(row, 5));
    j.status = TRY(row_get_text(row, 6));
    j.result = TRY(row_get_opt_text(row, 7));
    j.error = TRY(row_get_opt_text(row, 8));
    j.latency_ms = TRY(row_get_opt_u32(row, 9));
    j.used = TRY(row_get_flag(row, 10));
    j.tries = TRY(row_get_u32(row, 11));
    j.decision = TRY(row_get_opt_text(row, 12));
    const std::string owned = TRY(row_get_text(row, 13));
    j.failed_tests = TRY(row_get_flag(row, 14));
    j.direct = TRY(row_get_flag(row, 15));
    j.direct_note = TRY(row_get_opt_text(row, 16));
    const std::string changed = TRY(row_get_text(row, 17));
    j.collected = TRY(row_get_flag(row, 18));
    j.overran = TRY(row_get_flag(row, 19));
    auto parsed = from_word<JobType>(job_type);
    if (!parsed)
        return unexpected(detail::unknown_word("unknown job type", job_type));
    j.job_type = *parsed;
    j.owned_files = TRY(file_list("owned_files", owned));
    j.changed_files = TRY(file_list("changed_files", changed));
    return j;
}

Result<std::vector<TeamJob>> collect_team_jobs(Statement& stmt) {
    return detail::collect_skipping(stmt, "team job", team_job_from_row);
}

Result<std::optional<TeamJob>> load_team_job(Connection& conn, std::string_view id) {
    return query_one(conn, kSelectJob + "WHERE id = ?1", {id}, team_job_from_row);
}

Result<TeamJob> reload_team_job(Connection& conn, std::string_view id) {
    return detail::found_or_vanished(load_team_job(conn, id), "team job", id);
}

Result<std::vector<TeamJob>> load_open_team_jobs(Connection& conn, std::string_view session_id) {
    return query_all(
        conn,
        kSelectJob +
            "WHERE session_id = ?1 AND decision IS NULL AND ("
            "(direct = 0 AND status IN ('running', 'done')) OR "
            "(direct = 1 AND (status = 'running' OR changed_files != '[]'))) ORDER BY rowid",
        {session_id}, team_job_from_row);
}

Result<std::vector<TeamJob>> load_direct_team_jobs(Connection& conn, std::string_view session_id) {
    auto stmt =
        TRY(conn.prepare(kSelectJob + "WHERE session_id = ?1 AND direct = 1 ORDER BY rowid"));
    TRY(stmt.bind({session_id}));
    return collect_team_jobs(stmt);
}

Result<std::vector<TeamJob>> load_unreported_team_jobs(Connection& conn,
                                                       std::string_view session_id) {
    auto stmt = TRY(conn.prepare(
        kSelectJob +
        "WHERE session_id = ?1 AND direct = 1 AND decision = 'unreviewed' AND changed_files != "
        "'[]' AND reported = 0 ORDER BY rowid"));
    TRY(stmt.bind({session_id}));
    return collect_team_jobs(stmt);
}

Result<void> mark_team_jobs_reported(Connection& conn, std::span<const std::string> ids) {
    return in_transaction(conn, [&]() -> Result<void> {
        for (const auto& id : ids)
            TRY(conn.execute("UPDATE team_jobs SET reported = 1 WHERE id = ?1", {id}));
        return {};
    });
}

Result<bool> has_team_job_changes(Connection& conn, std::string_view session_id) {
    auto changed = TRY(query_one(
        conn,
        "SELECT EXISTS(SELECT 1 FROM team_jobs WHERE session_id = ?1 AND changed_files != '[]')",
        {session_id}, [](const Row& row) { return row_get_flag(row, 0); }));
    return changed.value_or(false);
}

Result<std::optional<ModelRef>> load_team_leader(Connection& conn) {
    return query_one(conn, "SELECT provider_id, model_id FROM team_leader WHERE id = 1", {},
                     model_ref_from_row);
}

Result<std::vector<ModelRef>> load_team_workers(Connection& conn) {
    return query_all(conn,
                     "SELECT provider_id, model_id FROM team_workers ORDER BY added_at, rowid", {},
                     model_ref_from_row);
}

Result<std::vector<ModelRef>> load_team_members(Connection& conn) {
    std::vector<ModelRef> members;
    if (auto leader = TRY(load_team_leader(conn)))
        members.push_back(std::move(*leader));
    for (auto& worker : TRY(load_team_workers(conn)))
        members.push_back(std::move(worker));
    return members;
}

Result<ModelProfile> model_profile_from_row(const Row& row) {
    ModelProfile p;
    if (auto stored = TRY(row_get_opt_text(row, 3))) {
        auto list = decode_string_list(*stored);
        if (!list) {
            return unexpected(StorageError::invalid(
                "invalid assigned_jobs " + debug_quote(*stored) + ": " + list.error().text()));
        }
        std::vector<JobType> jobs;
        for (const auto& word : *list) {
            auto job = from_word<JobType>(word);
            if (!job)
                return unexpected(detail::unknown_word("unknown job type", word));
            jobs.push_back(*job);
        }
        p.assigned_jobs = std::move(jobs);
    }
    p.provider_id = TRY(row_get_text(row, 0));
    p.model_id = TRY(row_get_text(row, 1));
    p.nickname = TRY(row_get_opt_text(row, 2));
    p.direct_edits = TRY(row_get_flag(row, 4));
    return p;
}

Result<std::vector<ModelProfile>> load_model_profiles(Connection& conn) {
    auto stmt = TRY(conn.prepare("SELECT " + std::string(kProfileColumns) +
                                 " FROM model_profiles ORDER BY provider_id, model_id"));
    return detail::collect_skipping(stmt, "model profile", model_profile_from_row);
}

Result<std::optional<ModelProfile>> load_model_profile(Connection& conn, const ModelRef& model) {
    return query_one(conn,
                     "SELECT " + std::string(kProfileColumns) +
                         " FROM model_profiles WHERE provider_id = ?1 AND model_id = ?2",
                     {model.provider_id, model.model_id}, model_profile_from_row);
}

Result<TeamSetup> load_team_setup(Connection& conn) {
    TeamSetup setup;
    setup.leader = TRY(load_team_leader(conn));
    setup.workers = TRY(load_team_workers(conn));
    setup.profiles = TRY(load_model_profiles(conn));
    return setup;
}

Result<void> check_team_name_clash(Connection& conn, const ModelRef& candidate) {
    for (const auto& member : TRY(load_team_members(conn))) {
        if (member == candidate)
            return {};
    }
    const std::string wanted = lower_full(candidate.model_id);
    for (const auto& profile : TRY(load_model_profiles(conn))) {
        if (!profile.nickname || lower_full(profile.model_id) == wanted)
            continue;
        if (lower_full(*profile.nickname) == wanted) {
            return unexpected(StorageError::refused(candidate.model_id + " is " + profile.model_id +
                                                    "'s nickname; change that nickname first"));
        }
    }
    return {};
}

Result<std::int64_t> prune_model_profile(Connection& conn, const ModelRef& model) {
    return conn.execute(
        "DELETE FROM model_profiles WHERE provider_id = ?1 AND model_id = ?2 "
        "AND nickname IS NULL AND assigned_jobs IS NULL AND direct_edits = 0",
        {model.provider_id, model.model_id});
}

std::string_view removed_server_name() {
    return "a removed server";
}

Result<void> save_model_nickname(Connection& conn, const ModelRef& model,
                                 const std::optional<std::string>& nickname) {
    TRY(conn.execute(
        "INSERT INTO model_profiles (provider_id, model_id, nickname) "
        "VALUES (?1, ?2, ?3) "
        "ON CONFLICT (provider_id, model_id) DO UPDATE SET nickname = excluded.nickname",
        {model.provider_id, model.model_id, nickname}));
    return {};
}

Result<void> clear_team_leader(Connection& conn) {
    TRY(conn.execute("DELETE FROM team_leader"));
    return {};
}

Result<void> replace_team_leader(Connection& conn, const ModelRef& leader,
                                 const std::optional<ModelRef>& previous,
                                 std::string_view added_at) {
    auto tx = TRY(Transaction::begin(conn));
    TRY(
        conn.execute("INSERT INTO team_leader (id, provider_id, model_id) VALUES (1, ?1, ?2) "
                     "ON CONFLICT (id) DO UPDATE SET provider_id = ?1, model_id = ?2",
                     {leader.provider_id, leader.model_id}));
    TRY(conn.execute("DELETE FROM team_workers WHERE provider_id = ?1 AND model_id = ?2",
                     {leader.provider_id, leader.model_id}));
    if (previous)
        TRY(add_team_worker(conn, *previous, added_at));
    TRY(tx.commit());
    return {};
}

Result<void> add_team_worker(Connection& conn, const ModelRef& model, std::string_view added_at) {
    TRY(
        conn.execute("INSERT INTO team_workers (provider_id, model_id, added_at) "
                     "VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING",
                     {model.provider_id, model.model_id, added_at}));
    return {};
}

Result<void> remove_team_worker(Connection& conn, const ModelRef& model) {
    TRY(conn.execute("DELETE FROM team_workers WHERE provider_id = ?1 AND model_id = ?2",
                     {model.provider_id, model.model_id}));
    return {};
}

Result<bool> accept_team_job(Connection& conn, std::string_view id) {
    const TeamJob job = TRY(reload_team_job(conn, id));
    auto tx = TRY(Transaction::begin(conn));
    const auto changed =
        TRY(conn.execute("UPDATE team_jobs SET used = 1, decision = 'accepted' WHERE id = ?1 AND "
                         "status = 'done' AND decision IS NULL",
                         {id}));
    if (changed == 1) {
        TRY(record_trust_event(
            conn, job.provider_id, job.model_id, job.job_type,
            job.tries == 1 ? TrustEvent::Accepted : TrustEvent::AcceptedAfterRework));
        TRY(tx.commit());
        return true;
    }
    if (job.used && job.decision == job_decision::kAccepted)
        return false;
    return unexpected(StorageError::refused("job " + std::string(id) + " cannot be accepted now"));
}

Result<void> decide_team_job(Connection& conn, std::string_view id, std::string_view decision) {
    if (decision != job_decision::kRejected && decision != job_decision::kDiscarded &&
        decision != job_decision::kUnreviewed) {
        return unexpected(
            StorageError::refused(debug_quote(decision) + " is not a decision to record"));
    }
    const TeamJob job = TRY(reload_team_job(conn, id));
    auto tx = TRY(Transaction::begin(conn));
    const auto changed = TRY(conn.execute(
        "UPDATE team_jobs SET decision = ?2 WHERE id = ?1 AND decision IS NULL", {id, decision}));
    if (changed == 0)
        return unexpected(
            StorageError::refused("job " + std::string(id) + " has already been decided"));
    auto user_rejected = TRY(query_one(conn, "SELECT user_rejected FROM team_jobs WHERE id = ?1",
                                       {id}, [](const Row& row) { return row_get_flag(row, 0); }));
    // A job whose change the user already declined got its trust event then.
    if (decision == job_decision::kRejected && !user_rejected.value_or(false)) {
        TRY(record_trust_event(conn, job.provider_id, job.model_id, job.job_type,
                               TrustEvent::RejectedByLeader));
    }
    TRY(tx.commit());
    return {};
}

Result<void> mark_team_job_tests_failed(Connection& conn, std::string_view id) {
    const TeamJob job = TRY(reload_team_job(conn, id));
    if (job.decision != job_decision::kAccepted) {
        return unexpected(
            StorageError::refused("job " + std::string(id) + " has not been accepted"));
    }
    auto tx = TRY(Transaction::begin(conn));
    const auto changed = TRY(conn.execute(
        "UPDATE team_jobs SET failed_tests = 1 WHERE id = ?1 AND failed_tests = 0", {id}));
    if (changed == 0) {
        return unexpected(StorageError::refused("tests failure for job " + std::string(id) +
                                                " is already noted"));
    }
    TRY(record_trust_event(conn, job.provider_id, job.model_id, job.job_type,
                           TrustEvent::FailedTests));
    TRY(tx.commit());
    return {};
}

Result<void> mark_team_job_user_rejected(Connection& conn, std::string_view id) {
    const TeamJob job = TRY(reload_team_job(conn, id));
    auto tx = TRY(Transaction::begin(conn));
    const auto changed = TRY(conn.execute(
        "UPDATE team_jobs SET user_rejected = 1 WHERE id = ?1 AND user_rejected = 0", {id}));
    if (changed == 1) {
        TRY(record_trust_event(conn, job.provider_id, job.model_id, job.job_type,
                               TrustEvent::RejectedByUser));
    }
    TRY(tx.commit());
    return {};
}

Result<std::int64_t> fail_unstored_team_jobs(Connection& conn) {
    return conn.execute(
        "UPDATE team_jobs SET status = 'failed', error = ?2, finished_at = ?1 "
        "WHERE status = 'running' AND task_id IN "
        "(SELECT id FROM tasks WHERE status IN ('completed', 'failed'))",
        {now_rfc3339(), kUnstoredJobError});
}

Result<std::int64_t> interrupt_running_team_jobs(Connection& conn) {
    const std::string now = now_rfc3339();
    return in_transaction(conn, [&]() -> Result<std::int64_t> {
        // Decisions first: the status they select on changes in the last statement.
        TRY(conn.execute(
            "UPDATE team_jobs SET decision = 'unreviewed' WHERE direct = 1 AND decision IS NULL "
            "AND (status = 'running' OR changed_files != '[]')"));
        TRY(
            conn.execute("UPDATE team_jobs SET decision = 'discarded' WHERE direct = 0 "
                         "AND (status = 'running' OR (status = 'done' AND decision IS NULL))"));
        return conn.execute(
            "UPDATE team_jobs SET status = 'interrupted', finished_at = ?1 WHERE status = "
            "'running'",
            {now});
    });
}

Result<void> insert_delegated_job(Connection& conn, const NewDelegatedJob& job) {
    auto position = TRY(query_one(conn, "SELECT COALESCE(MAX(position), 0) + 1 FROM tasks", {},
                                  [](const Row& row) { return row_get_i64(row, 0); }));
    const std::string owned = encode_string_list(job.owned_files);
    const std::string_view job_type = to_word(job.job_type);
    return in_transaction(conn, [&]() -> Result<void> {
        TRY(conn.execute(
            "INSERT INTO tasks (id, workspace_id, title, prompt, provider_id, model_id, access, "
            "priority, position, status, attempt, created_at, updated_at, started_at, "
            "parent_session_id, job_type) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'ask', 50, ?7, 'running', 1, ?8, ?8, ?8, ?9, ?10)",
            {job.task_id, job.workspace_id, job.title, job.prompt, job.provider_id, job.model_id,
             static_cast<long long>(position.value_or(1)), job.now, job.session_id, job_type}));
        TRY(
            conn.execute("INSERT INTO task_events (task_id, from_status, to_status, note, at) "
                         "VALUES (?1, NULL, 'running', 'delegated by the leader', ?2)",
                         {job.task_id, job.now}));
        TRY(conn.execute(
            "INSERT INTO team_jobs (id, session_id, task_id, job_type, provider_id, model_id, "
            "status, created_at, owned_files) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'running', ?7, ?8)",
            {job.job_id, job.session_id, job.task_id, job_type, job.provider_id, job.model_id,
             job.now, owned}));
        return {};
    });
}

Result<void> move_team_job(Connection& conn, std::string_view id, std::string_view provider_id,
                           std::string_view model_id) {
    TRY(conn.execute("UPDATE team_jobs SET provider_id = ?2, model_id = ?3 WHERE id = ?1",
                     {id, provider_id, model_id}));
    return {};
}

Result<void> store_team_job_outcome(Connection& conn, const TeamJob& job,
                                    const TeamJobOutcome& outcome) {
    return in_transaction(conn, [&]() -> Result<void> {
        TRY(conn.execute(
            "UPDATE team_jobs SET status = ?2, result = ?3, error = ?4, latency_ms = ?5, "
            "finished_at = ?6,\n"
            "overran = ?7\n"
            "WHERE id = ?1",
            {job.id, outcome.status, outcome.result, outcome.error, outcome.latency_ms,
             outcome.finished_at, outcome.overran}));
        if (!outcome.trust || !TRY(provider_exists(conn, job.provider_id)))
            return {};
        const TeamJobOutcome::Trust& trust = *outcome.trust;
        const bool timed = trust.latency_ms.has_value();
        TRY(conn.execute(
            "INSERT INTO trust_records (provider_id, model_id, job_type, runs, declined, invalid, "
            "total_latency_ms, timed_runs, last_run_at)\n"
            "VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6, ?7, ?8)\n"
            "ON CONFLICT (provider_id, model_id, job_type) DO UPDATE SET runs = runs + 1, "
            "declined = declined + excluded.declined, invalid = invalid + excluded.invalid, "
            "total_latency_ms = total_latency_ms + excluded.total_latency_ms, "
            "timed_runs = timed_runs + excluded.timed_runs, last_run_at = excluded.last_run_at",
            {job.provider_id, job.model_id, to_word(job.job_type), trust.declined ? 1 : 0,
             trust.invalid ? 1 : 0, static_cast<long long>(trust.latency_ms.value_or(0)),
             timed ? 1 : 0, outcome.finished_at}));
        if (trust.event)
            TRY(record_trust_event(conn, job.provider_id, job.model_id, job.job_type,
                                   *trust.event));
        return {};
    });
}

Result<void> mark_team_jobs_collected(Connection& conn, std::span<const std::string> ids) {
    return in_transaction(conn, [&]() -> Result<void> {
        for (const std::string& id : ids)
            TRY(conn.execute("UPDATE team_jobs SET collected = 1 WHERE id = ?1", {id}));
        return {};
    });
}

}  // namespace praxle::storage
