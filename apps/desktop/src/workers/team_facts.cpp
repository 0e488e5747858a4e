#include "workers/team_facts.hpp"

#include <string>

#include "core/state.hpp"
#include "core/team_runtime_ops.hpp"
#include "praxle/agent/worker_answer.hpp"
#include "praxle/base/json_read.hpp"

namespace praxle::desktop {

namespace {

// The stored result of a docstrings or mechanical edit job; other members are skipped.
struct DocstringsOut {
    std::vector<agent::Replacement> replacements;
};
constexpr json::Field kDocstringsFields[] = {{"replacements"}};
constexpr json::Record kDocstringsRecord{"struct DocstringsOut", kDocstringsFields};
void read_json(json::Reader& r, DocstringsOut& value) {
    r.read_fields(kDocstringsRecord, value.replacements);
}

// The stored result of a code task: all three members required, others skipped.
struct CodeTaskOut {
    std::vector<agent::Replacement> replacements;
    std::vector<agent::NewFile> files;
    std::string notes;
};
constexpr json::Field kCodeTaskFields[] = {{"replacements"}, {"files"}, {"notes"}};
constexpr json::Record kCodeTaskRecord{"struct CodeTaskOut", kCodeTaskFields};
void read_json(json::Reader& r, CodeTaskOut& value) {
    r.read_fields(kCodeTaskRecord, value.replacements, value.files, value.notes);
}

// The job's result as from_job reads it; a result that cannot be read offers nothing.
agent::DelegatedResult delegated_result(const storage::TeamJob& job) {
    agent::DelegatedResult out;
    out.job_id = job.id;
    out.provider_id = job.provider_id;
    out.model_id = job.model_id;
    out.job_type = job.job_type;
    if (!job.result)
        return out;
    const std::string& text = *job.result;
    switch (job.job_type) {
        case JobType::WriteDocstrings:
        case JobType::MechanicalEdit:
            if (auto read = json::parse<DocstringsOut>(text))
                out.replacements = std::move(read->replacements);
            break;
        case JobType::WriteUnitTest:
            if (auto read = json::parse<agent::NewFile>(text))
                out.files.push_back(std::move(*read));
            break;
        case JobType::CodeTask:
            if (auto read = json::parse<CodeTaskOut>(text)) {
                out.replacements = std::move(read->replacements);
                out.files = std::move(read->files);
                if (!read->notes.empty())
                    out.notes = std::move(read->notes);
            }
            break;
        default:
            break;
    }
    return out;
}

}  // namespace

TeamToolFacts team_tool_facts(AppState& state, std::string_view session_id,
                              std::string_view workspace_id,
                              const std::vector<storage::TeamJob>& finished) {
    return state.team_runtime.with([&](const TeamRuntimeData& runtime) {
        TeamToolFacts facts;
        for (const storage::TeamJob& job : finished) {
            if (job.direct || team_job_running(runtime, job.id))
                continue;
            facts.finished_jobs.insert_or_assign(job.id, delegated_result(job));
        }
        facts.file_locks = file_lock_view(runtime, workspace_id, session_id);
        for (const TeamJobEntry& entry : runtime.jobs) {
            if (entry.direct && entry.workspace_id == workspace_id &&
                team_job_under_way(entry.state)) {
                facts.running_direct_job = entry.job_id;
                break;
            }
        }
        return facts;
    });
}

}  // namespace praxle::desktop
