// What the front end reads about the team as it works: a delegated job's stored result and state
// (team_job_result, team_job_info), what each member of the team is doing seen from one
// workspace (team_activity), and which job types each worker cannot take (team_barriers).
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/run_registry.hpp"
#include "core/state.hpp"
#include "core/team_runtime_ops.hpp"
#include "dispatch/command_args.hpp"
#include "praxle/agent/team_jobs.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/storage/chat.hpp"
#include "team/team_commands.hpp"
#include "team/team_info.hpp"
#include "workers/team_barriers.hpp"

namespace praxle::desktop {

std::optional<std::string> earliest_run_start(const std::vector<LeaderRun>& runs,
                                              bool waiting_on_workers) {
    std::optional<std::string> earliest;
    for (const LeaderRun& run : runs) {
        if (run.waiting_on_workers != waiting_on_workers)
            continue;
        if (!earliest || run.started_at < *earliest)
            earliest = run.started_at;
    }
    return earliest;
}

namespace {
// The registry's team-wait flag, read where the entry has one; an entry without it never waits.
template <typename Entry>
bool team_wait_flag(const Entry& entry) {
    if constexpr (requires { entry.waiting_on_workers; })
        return static_cast<bool>(entry.waiting_on_workers);
    else
        return false;
}
}  // namespace

bool run_waits_on_workers(const RunEntry& entry) {
    return team_wait_flag(entry);
}

namespace {

storage::Result<std::optional<storage::TeamJob>> read_job(AppState& state,
                                                          std::string_view job_id) {
    return state.db.with(
        [&](storage::Connection& conn) { return storage::load_team_job(conn, job_id); });
}

CommandResult team_job_result(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    const std::string job_id = TRY(args.required<std::string>("jobId"));
    auto loaded = read_job(state, job_id);
    if (!loaded)
        return error_result(ErrorCode::Storage, loaded.error().display());
    const std::optional<storage::TeamJob>& job = *loaded;
    if (!job || !job->result)
        return std::string("null");
    std::string out;
    json::write_string(out, *job->result);
    return out;
}

CommandResult team_job_info(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    const std::string job_id = TRY(args.required<std::string>("jobId"));
    auto loaded = read_job(state, job_id);
    if (!loaded)
        return error_result(ErrorCode::Storage, loaded.error().display());
    const std::optional<storage::TeamJob>& job = *loaded;
    if (!job)
        return std::string("null");
    const std::optional<std::string> waiting_for =
        state.team_runtime.with([&](const TeamRuntimeData& runtime) -> std::optional<std::string> {
            for (const TeamJobEntry& entry : runtime.jobs) {
                if (entry.job_id != job_id)
                    continue;
                if (const auto* waiting = std::get_if<TeamJobWaiting>(&entry.state))
                    return waiting->server;
                return std::nullopt;
            }
            return std::nullopt;
        });
    return encode_team_job_info(*job, waiting_for);
}

const TeamJobEntry* pick_member_job(const TeamRuntimeData& runtime, const storage::ModelRef& member,
                                    std::string_view workspace_id) {
    const TeamJobEntry* best = nullptr;
    auto rank = [&](const TeamJobEntry& entry) {
        const bool here = entry.workspace_id == workspace_id;
        const bool running = std::holds_alternative<TeamJobRunning>(entry.state);
        return (here ? 2 : 0) + (running ? 1 : 0);
    };
    for (const TeamJobEntry& entry : runtime.jobs) {
        if (entry.provider_id != member.provider_id || entry.model_id != member.model_id ||
            !team_job_under_way(entry.state))
            continue;
        if (best == nullptr || rank(entry) > rank(*best))
            best = &entry;
    }
    return best;
}

CommandResult team_activity(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    const std::string workspace_id = TRY(args.required<std::string>("workspaceId"));
    auto setup =
        state.db.with([](storage::Connection& conn) { return storage::load_team_setup(conn); });
    if (!setup)
        return error_result(ErrorCode::Storage, setup.error().display());

    // The leader's replies in this workspace: its chats here that have a run.
    std::vector<LeaderRun> leader_runs;
    if (setup->leader) {
        auto chats = state.db.with([&](storage::Connection& conn) {
            return storage::load_sessions(conn, std::string_view(workspace_id));
        });
        if (chats) {
            for (const storage::ChatSession& chat : *chats) {
                if (chat.provider_id != setup->leader->provider_id ||
                    chat.model_id != setup->leader->model_id)
                    continue;
                std::optional<RunEntry> run = state.runs.find(chat.id);
                if (!run || run->workspace_id != workspace_id)
                    continue;
                leader_runs.push_back(LeaderRun{run->started_at, run_waits_on_workers(*run)});
            }
        }
    }

    std::vector<storage::ModelRef> members;
    auto add_member = [&](const storage::ModelRef& model) {
        for (const storage::ModelRef& known : members) {
            if (known == model)
                return;
        }
        members.push_back(model);
    };
    if (setup->leader)
        add_member(*setup->leader);
    for (const storage::ModelRef& worker : setup->workers)
        add_member(worker);

    std::vector<ActivityEntry> entries =
        state.team_runtime.with([&](const TeamRuntimeData& runtime) {
            std::vector<ActivityEntry> out;
            for (std::size_t i = 0; i < members.size(); ++i) {
                const storage::ModelRef& member = members[i];
                ActivityEntry entry;
                entry.member = member;
                if (const TeamJobEntry* job = pick_member_job(runtime, member, workspace_id)) {
                    entry.state = std::holds_alternative<TeamJobRunning>(job->state)
                                      ? ActivityState::Running
                                      : ActivityState::Waiting;
                    entry.job_type = job->job_type;
                    entry.job_id = job->job_id;
                    entry.since = job->since;
                    entry.elsewhere = job->workspace_id != workspace_id;
                } else if (i == 0 && setup->leader) {
                    if (auto since = earliest_run_start(leader_runs, false)) {
                        entry.state = ActivityState::Running;
                        entry.since = std::move(since);
                    } else if (auto waiting = earliest_run_start(leader_runs, true)) {
                        entry.state = ActivityState::WaitingOnWorkers;
                        entry.since = std::move(waiting);
                    }
                }
                out.push_back(std::move(entry));
            }
            return out;
        });
    return encode_team_activity(entries);
}

CommandResult team_barriers(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    auto setup =
        state.db.with([](storage::Connection& conn) { return storage::load_team_setup(conn); });
    if (!setup)
        return error_result(ErrorCode::Storage, setup.error().display());
    std::vector<storage::ModelRef> workers;
    for (const storage::ModelRef& worker : setup->workers) {
        if (setup->leader && *setup->leader == worker)
            continue;
        workers.push_back(worker);
    }
    const std::vector<TeamBarrier> barriers =
        compute_team_barriers(state, app.executor(), *setup, workers, CancellationToken());
    return encode_team_barriers(barriers);
}

}  // namespace

std::string encode_team_job_info(const storage::TeamJob& job,
                                 const std::optional<std::string>& waiting_for) {
    std::string out;
    json::ObjectWriter obj(out);
    json::write_str_field(obj, "status", job.status);
    json::write_u32_field(obj, "tries", job.tries);
    json::write_opt_str_field(obj, "decision", job.decision);
    json::write_str_list_field(obj, "owned_files", job.owned_files);
    json::write_opt_str_field(obj, "waiting_for", waiting_for);
    json::write_bool_field(obj, "failed_tests", job.failed_tests);
    json::write_bool_field(obj, "reworkable",
                           agent::job_changes_files(job.job_type) && !job.direct);
    json::write_bool_field(obj, "direct", job.direct);
    json::write_opt_str_field(obj, "direct_note", job.direct_note);
    json::write_str_list_field(obj, "changed_files", job.changed_files);
    json::write_bool_field(obj, "overran", job.overran);
    obj.close();
    return out;
}

std::string encode_team_activity(const std::vector<ActivityEntry>& entries) {
    std::string out;
    json::ArrayWriter list(out);
    for (const ActivityEntry& entry : entries) {
        json::ObjectWriter obj(list.next());
        json::write_str_field(obj, "provider_id", entry.member.provider_id);
        json::write_str_field(obj, "model_id", entry.member.model_id);
        json::write_word_field(obj, "state", entry.state);
        json::write_opt_word_field(obj, "job_type", entry.job_type);
        json::write_opt_str_field(obj, "job_id", entry.job_id);
        json::write_opt_str_field(obj, "since", entry.since);
        json::write_bool_field(obj, "elsewhere", entry.elsewhere);
        obj.close();
    }
    list.close();
    return out;
}

std::string encode_team_barriers(const std::vector<TeamBarrier>& barriers) {
    std::string out;
    json::ArrayWriter list(out);
    for (const TeamBarrier& barrier : barriers) {
        json::ObjectWriter obj(list.next());
        json::write_str_field(obj, "provider_id", barrier.provider_id);
        json::write_str_field(obj, "model_id", barrier.model_id);
        json::write_word_field(obj, "job_type", barrier.job_type);
        json::write_word_field(obj, "kind", barrier.kind);
        json::write_str_field(obj, "reason", barrier.reason);
        obj.close();
    }
    list.close();
    return out;
}

void add_team_info_commands(CommandTable& table) {
    add_command(table, "team_job_result", Runs::ordered, team_job_result);
    add_command(table, "team_job_info", Runs::ordered, team_job_info);
    add_command(table, "team_activity", Runs::ordered, team_activity);
    add_command(table, "team_barriers", Runs::async, team_barriers);
}

}  // namespace praxle::desktop
