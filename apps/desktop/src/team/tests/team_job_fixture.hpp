#pragma once
// Delegated jobs as delegation and their runs leave them: a leader chat in a workspace with a real
// folder, the job's team_delegate action, its child task and its team_jobs row, on a real
// database; workers on provider "p" (and "q"), with trust records read back as stored.

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "chat/tests/chat_command_fixture.hpp"
#include "core/team_runtime_ops.hpp"
#include "praxle/storage/team.hpp"
#include "praxle/storage/team_decisions.hpp"
#include "praxle/storage/trust.hpp"

namespace praxle::desktop {
inline void PrintTo(const TeamToolFailure& failure, std::ostream* out) {
    *out << team_failure_model_text(failure);
}
}  // namespace praxle::desktop

namespace praxle::desktop::testing {

class TeamJobFixture : public ChatCommandFixture {
  protected:
    TeamJobFixture() {
        std::filesystem::create_directories(commands.dir().path() / "proj");
        workspace = add_workspace("proj");
        leader = add_chat(workspace, Access::Agent);
        message = add_message(leader.id, ChatRole::Assistant, "");
        exec(
            "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) "
            "VALUES ('q', 'Other', 'open_ai_compatible', 'http://127.0.0.1:9/v1', 'loopback', "
            "'2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z')");
    }

    std::filesystem::path root() const { return commands.dir().path() / "proj"; }

    void write_file(const std::string& path, const std::string& text) {
        std::filesystem::create_directories((root() / path).parent_path());
        std::ofstream(root() / path, std::ios::binary) << text;
    }

    // The job's action and row (status done by default, worker p/worker); `arguments` is the
    // stored team_delegate call. With `task`, a running child task links to it.
    void add_job(const std::string& id, std::string_view job_type, std::string_view status = "done",
                 std::string_view arguments = "{}", bool task = true) {
        exec(
            "INSERT INTO tool_actions (id, session_id, message_id, call_id, tool, category, "
            "summary, arguments, status, created_at) VALUES (?1, ?2, ?3, ?1, 'team_delegate', "
            "'read', 'Delegate', ?4, 'done', '2025-01-01T00:00:00.000Z')",
            {id, leader.id, message.id, arguments});
        std::optional<std::string> task_id;
        if (task) {
            task_id = "task-" + id;
            exec(
                "INSERT INTO tasks (id, workspace_id, title, prompt, provider_id, model_id, "
                "access, approval, priority, position, depends_on, status, created_at, "
                "updated_at, parent_session_id, job_type) VALUES (?1, ?2, ?1, 'job', 'p', "
                "'worker', 'ask', 'manual', 50, 1, '[]', 'completed', "
                "'2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z', ?3, ?4)",
                {*task_id, workspace, leader.id, job_type});
        }
        exec(
            "INSERT INTO team_jobs (id, session_id, task_id, job_type, provider_id, model_id, "
            "status, created_at) VALUES (?1, ?2, ?3, ?4, 'p', 'worker', ?5, "
            "'2025-01-01T00:00:00.000Z')",
            {id, leader.id, task_id, job_type, status});
    }

    storage::TeamJob job(const std::string& id) {
        DatabaseLock lock = state().db.lock();
        auto loaded = storage::load_team_job(lock.connection(), id);
        EXPECT_TRUE(loaded && *loaded) << id;
        return loaded && *loaded ? **loaded : storage::TeamJob{};
    }

    std::optional<storage::TrustRecord> trust(JobType job_type, std::string model = "worker") {
        DatabaseLock lock = state().db.lock();
        auto record = storage::load_trust_record(lock.connection(), "p", model, job_type);
        EXPECT_TRUE(record);
        return record ? *record : std::nullopt;
    }

    void set_team(std::initializer_list<const char*> workers) {
        exec("INSERT INTO team_leader (id, provider_id, model_id) VALUES (1, 'p', 'model')");
        for (const char* worker : workers) {
            exec(
                "INSERT INTO team_workers (provider_id, model_id, added_at) VALUES ('p', ?1, "
                "'2025-01-01T00:00:00.000Z')",
                {worker});
        }
    }

    // A runtime entry of the job in `entry_state`.
    void add_entry(const std::string& id, TeamJobState entry_state,
                   std::optional<std::string> session = std::nullopt, JobType type = {},
                   std::string model = "worker", std::optional<std::string> in_workspace = {}) {
        state().team_runtime.with([&](TeamRuntimeData& runtime) {
            TeamJobEntry entry;
            entry.state = std::move(entry_state);
            entry.job_id = id;
            entry.session_id = session.value_or(leader.id);
            entry.workspace_id = in_workspace.value_or(workspace);
            entry.provider_id = "p";
            entry.model_id = std::move(model);
            entry.since = "2025-01-01T00:00:01.000Z";
            entry.job_type = type;
            runtime.jobs.push_back(std::move(entry));
        });
    }

    bool team_job_running_now(const std::string& id) {
        return state().team_runtime.with(
            [&](const TeamRuntimeData& runtime) { return team_job_running(runtime, id); });
    }

    std::size_t entries() {
        return state().team_runtime.with(
            [](const TeamRuntimeData& runtime) { return runtime.jobs.size(); });
    }

    // The workspace's locks, lock key -> holder.
    agent::FileLocks locks() {
        return state().team_runtime.with(
            [&](TeamRuntimeData& runtime) { return workspace_file_locks(runtime, workspace); });
    }

    std::string workspace;
    storage::ChatSession leader;
    storage::ChatMessageRecord message;
};

}  // namespace praxle::desktop::testing
