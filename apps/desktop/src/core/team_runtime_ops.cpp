#include "core/team_runtime_ops.hpp"

#include <algorithm>
#include <utility>

namespace praxle::desktop {

namespace {

bool is_finished(const TeamJobState& state) {
    return !team_job_under_way(state);
}

template <typename Runtime>
auto* first_entry(Runtime& runtime, std::string_view job_id) {
    auto found = std::ranges::find(runtime.jobs, job_id, &TeamJobEntry::job_id);
    return found == runtime.jobs.end() ? nullptr : &*found;
}

void remove_entries(TeamRuntimeData& runtime, std::string_view job_id) {
    std::erase_if(runtime.jobs, [&](const TeamJobEntry& entry) { return entry.job_id == job_id; });
}

}  // namespace

void set_job_state(TeamRuntimeData& runtime, std::string_view job_id, TeamJobState state,
                   std::string since) {
    const std::string id(job_id);
    if (is_finished(state) && runtime.dropped.contains(id)) {
        runtime.dropped.erase(id);
        remove_entries(runtime, job_id);
        return;
    }
    if (TeamJobEntry* entry = first_entry(runtime, job_id)) {
        entry->state = std::move(state);
        entry->since = std::move(since);
    }
}

void set_job_worker(TeamRuntimeData& runtime, std::string_view job_id, std::string_view provider_id,
                    std::string_view model_id) {
    if (TeamJobEntry* entry = first_entry(runtime, job_id)) {
        entry->provider_id = provider_id;
        entry->model_id = model_id;
    }
}

void mark_server(TeamRuntimeData& runtime, std::string_view provider_id, Instant at) {
    runtime.server_marks.insert_or_assign(std::string(provider_id), at);
}

bool was_server_marked_recently(const TeamRuntimeData& runtime, std::string_view provider_id,
                                Instant now) {
    auto mark = runtime.server_marks.find(std::string(provider_id));
    if (mark == runtime.server_marks.end())
        return false;
    return mark->second > now || now - mark->second < kServerMarkFor;
}

std::size_t running_job_count(const TeamRuntimeData& runtime) {
    return static_cast<std::size_t>(
        std::ranges::count_if(runtime.jobs, [](const TeamJobEntry& entry) {
            return std::holds_alternative<TeamJobRunning>(entry.state);
        }));
}

std::size_t worker_jobs_under_way(const TeamRuntimeData& runtime, std::string_view provider_id,
                                  std::string_view model_id) {
    return static_cast<std::size_t>(
        std::ranges::count_if(runtime.jobs, [&](const TeamJobEntry& entry) {
            return entry.provider_id == provider_id && entry.model_id == model_id &&
                   team_job_under_way(entry.state);
        }));
}

agent::FileLocks& workspace_file_locks(TeamRuntimeData& runtime, std::string_view workspace_id) {
    return runtime.file_locks[std::string(workspace_id)];
}

void release_job_locks(TeamRuntimeData& runtime, std::string_view job_id) {
    for (auto& [workspace, locks] : runtime.file_locks)
        agent::unlock_job_files(locks, job_id);
    runtime.lock_owners.erase(std::string(job_id));
}

agent::FilesBusy classify_lock_holder(const TeamRuntimeData& runtime, std::string_view holder_id,
                                      std::string_view session_id) {
    const std::string id(holder_id);
    if (runtime.dropped.contains(id))
        return agent::FilesBusy::Dropping;
    if (const TeamJobEntry* entry = first_entry(runtime, holder_id)) {
        return entry->session_id == session_id ? agent::FilesBusy::Running
                                               : agent::FilesBusy::OtherChat;
    }
    if (auto owner = runtime.lock_owners.find(id); owner != runtime.lock_owners.end()) {
        return owner->second == session_id ? agent::FilesBusy::ResultReady
                                           : agent::FilesBusy::OtherChat;
    }
    return agent::FilesBusy::ResultReady;
}

std::map<std::string, agent::FileLock> file_lock_view(const TeamRuntimeData& runtime,
                                                      std::string_view workspace_id,
                                                      std::string_view session_id) {
    std::map<std::string, agent::FileLock> view;
    auto locks = runtime.file_locks.find(std::string(workspace_id));
    if (locks == runtime.file_locks.end())
        return view;
    for (const auto& [path, holder] : locks->second)
        view.emplace(path,
                     agent::FileLock{holder, classify_lock_holder(runtime, holder, session_id)});
    return view;
}

Expected<void, RegisterRefusal> register_team_job(TeamRuntimeData& runtime, TeamJobEntry entry,
                                                  std::string_view workspace_id,
                                                  std::string_view session_id,
                                                  const std::vector<std::string>& lock_paths) {
    if (first_entry(runtime, entry.job_id) != nullptr)
        return unexpected(RegisterRefusal(AlreadyOnBoard{entry.job_id}));
    agent::FileLocks& locks = workspace_file_locks(runtime, workspace_id);
    if (auto taken = agent::lock_job_files(locks, entry.job_id, lock_paths); !taken) {
        agent::FilesBusyError busy = std::move(taken.error());
        busy.kind = classify_lock_holder(runtime, busy.job_id, session_id);
        return unexpected(RegisterRefusal(std::move(busy)));
    }
    if (!lock_paths.empty())
        runtime.lock_owners.insert_or_assign(entry.job_id, std::string(session_id));
    runtime.jobs.push_back(std::move(entry));
    return {};
}

void forget_team_job(TeamRuntimeData& runtime, std::string_view job_id) {
    remove_entries(runtime, job_id);
    runtime.dropped.erase(std::string(job_id));
    release_job_locks(runtime, job_id);
}

bool team_job_running(const TeamRuntimeData& runtime, std::string_view job_id) {
    if (runtime.dropped.contains(std::string(job_id)))
        return false;
    return first_entry(runtime, job_id) != nullptr;
}

std::vector<TeamJobEntry> session_team_jobs(const TeamRuntimeData& runtime,
                                            std::string_view session_id) {
    std::vector<TeamJobEntry> found;
    for (const TeamJobEntry& entry : runtime.jobs) {
        if (entry.session_id == session_id && !runtime.dropped.contains(entry.job_id))
            found.push_back(entry);
    }
    return found;
}

std::optional<std::string> worker_changing_files(const TeamRuntimeData& runtime,
                                                 std::string_view workspace_id) {
    for (const TeamJobEntry& entry : runtime.jobs) {
        if (entry.direct && entry.workspace_id == workspace_id && team_job_under_way(entry.state)) {
            return "a worker is changing files in this workspace (job " + entry.job_id +
                   "); wait for it to finish";
        }
    }
    return std::nullopt;
}

}  // namespace praxle::desktop
