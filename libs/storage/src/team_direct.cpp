#include "praxle/storage/team_direct.hpp"

#include <algorithm>

#include "praxle/base/string_list.hpp"

namespace praxle::storage {

Result<std::int64_t> mark_team_job_direct(Connection& conn, std::string_view job_id) {
    return conn.execute("UPDATE team_jobs SET direct = 1 WHERE id = ?1", {job_id});
}

Result<void> save_team_job_direct_note(Connection& conn, std::string_view job_id,
                                       std::string_view note) {
    TRY(conn.execute("UPDATE team_jobs SET direct_note = ?2 WHERE id = ?1", {job_id, note}));
    return {};
}

Result<void> save_team_job_changed_files(Connection& conn, std::string_view job_id,
                                         std::span<const std::string> files) {
    const std::string list = encode_string_list(files);
    TRY(conn.execute("UPDATE team_jobs SET changed_files = ?2 WHERE id = ?1", {job_id, list}));
    return {};
}

Result<void> note_team_job_changed_file(Connection& conn, std::string_view job_id,
                                        std::string_view path) {
    return in_transaction(conn, [&]() -> Result<void> {
        TeamJob job = TRY(reload_team_job(conn, job_id));
        if (std::ranges::find(job.changed_files, path) != job.changed_files.end())
            return {};
        job.changed_files.emplace_back(path);
        return save_team_job_changed_files(conn, job_id, job.changed_files);
    });
}

std::optional<std::string> encode_assigned_jobs(const std::optional<std::vector<JobType>>& jobs) {
    if (!jobs)
        return std::nullopt;
    std::vector<std::string> words;
    for (std::size_t i = 0; i < WordsOf<JobType>::words.size(); ++i) {
        const auto job = static_cast<JobType>(i);
        if (std::ranges::find(*jobs, job) != jobs->end())
            words.emplace_back(to_word(job));
    }
    return encode_string_list(words);
}

Result<void> save_model_assigned_jobs(Connection& conn, const ModelRef& model,
                                      const std::optional<std::vector<JobType>>& jobs) {
    const std::optional<std::string> stored = encode_assigned_jobs(jobs);
    TRY(conn.execute(
        "INSERT INTO model_profiles (provider_id, model_id, assigned_jobs) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (provider_id, model_id) DO UPDATE SET assigned_jobs = excluded.assigned_jobs",
        {model.provider_id, model.model_id, stored}));
    return {};
}

Result<void> save_model_direct_edits(Connection& conn, const ModelRef& model, bool on) {
    TRY(conn.execute(
        "INSERT INTO model_profiles (provider_id, model_id, direct_edits) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (provider_id, model_id) DO UPDATE SET direct_edits = excluded.direct_edits",
        {model.provider_id, model.model_id, on}));
    return {};
}

}  // namespace praxle::storage
