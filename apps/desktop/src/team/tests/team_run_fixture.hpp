#pragma once
// Delegated jobs against a real database and fake model servers on loopback: a leader chat in a
// workspace, worker providers stored as the program stores them, and helpers that put a job's
// rows and runtime entry in place as delegation does.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/team_runtime_ops.hpp"
#include "praxle/storage/team.hpp"
#include "praxle/storage/tool_action.hpp"
#include "praxle/test_support/fake_model_server.hpp"
#include "praxle/test_support/wait.hpp"
#include "reply/tests/reply_fixture.hpp"
#include "team/team_run.hpp"

namespace praxle::desktop::testing {

class TeamRunFixture : public ::testing::Test {
  protected:
    TeamRunFixture() {
        workspace = f.add_workspace();
        chat = f.add_chat(workspace, Access::Edit, Approval::Auto, "lead");
        DatabaseLock lock = f.state().db.lock();
        auto message =
            storage::insert_message(lock.connection(), chat.id, ChatRole::Assistant, "", false);
        EXPECT_TRUE(message);
        message_id = message->id;
        EXPECT_TRUE(storage::replace_team_leader(lock.connection(), {"p", "lead"}, std::nullopt,
                                                 "2025-01-01T00:00:00.000Z"));
    }

    AppState& state() { return f.state(); }

    // A stored provider on a fake server, and its model as a team worker.
    void add_worker_provider(const std::string& id, const test_support::FakeModelServer& server,
                             const std::string& model) {
        f.exec(
            "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, 'loopback', '2025-01-01T00:00:00.000Z', "
            "'2025-01-01T00:00:00.000Z')",
            {id, id + " box", server.is_ollama() ? "ollama" : "open_ai_compatible",
             server.base_url()});
        DatabaseLock lock = state().db.lock();
        EXPECT_TRUE(
            storage::add_team_worker(lock.connection(), {id, model}, "2025-01-01T00:00:01.000Z"));
    }

    // The leader's team_delegate action; its id is the job id.
    std::string add_action() {
        DatabaseLock lock = state().db.lock();
        storage::NewToolAction action;
        action.session_id = chat.id;
        action.message_id = message_id;
        action.call_id = "call-" + std::to_string(++actions_);
        action.tool = "team_delegate";
        action.summary = "Delegate";
        action.arguments = "{}";
        action.provider_id = "p";
        action.model_id = "lead";
        auto stored = storage::insert_tool_action(lock.connection(), action);
        EXPECT_TRUE(stored) << stored.error().display();
        return stored->id;
    }

    // A job as delegation leaves it: its rows, and its entry waiting in the runtime.
    JobRunInput add_job(JobType job_type, const std::string& provider_id, const std::string& model,
                        std::vector<std::string> owned = {}) {
        JobRunInput input;
        input.job_id = add_action();
        input.session_id = chat.id;
        input.workspace_id = workspace;
        input.worker.worker = {provider_id, model};
        input.title = model + " on " + provider_id + " box";
        input.spec.job_type = job_type;
        input.spec.instructions = "do it";
        input.spec.owned_files = owned;
        input.cancel = CancellationToken();
        storage::NewDelegatedJob rows;
        rows.job_id = input.job_id;
        rows.session_id = chat.id;
        rows.workspace_id = workspace;
        rows.task_id = "task-" + input.job_id;
        rows.title = "job";
        rows.prompt = "do it";
        rows.provider_id = provider_id;
        rows.model_id = model;
        rows.job_type = job_type;
        rows.owned_files = owned;
        rows.now = "2025-01-01T00:00:02.000Z";
        {
            DatabaseLock lock = state().db.lock();
            EXPECT_TRUE(storage::insert_delegated_job(lock.connection(), rows));
            input.task = *storage::reload_task(lock.connection(), rows.task_id);
        }
        TeamJobEntry entry;
        entry.state = TeamJobWaiting{provider_id + " box"};
        entry.job_id = input.job_id;
        entry.session_id = chat.id;
        entry.workspace_id = workspace;
        entry.provider_id = provider_id;
        entry.model_id = model;
        entry.cancel = input.cancel;
        entry.job_type = job_type;
        auto registered = state().team_runtime.with([&](TeamRuntimeData& runtime) {
            return register_team_job(runtime, std::move(entry), workspace, chat.id, owned);
        });
        EXPECT_TRUE(registered);
        return input;
    }

    std::optional<storage::TeamJob> job_row(const std::string& id) {
        DatabaseLock lock = state().db.lock();
        auto job = storage::load_team_job(lock.connection(), id);
        return job ? *job : std::nullopt;
    }

    std::optional<TeamJobState> entry_state(const std::string& id) {
        return state().team_runtime.with(
            [&](TeamRuntimeData& runtime) -> std::optional<TeamJobState> {
                for (const TeamJobEntry& entry : runtime.jobs)
                    if (entry.job_id == id)
                        return entry.state;
                return std::nullopt;
            });
    }

    // The job's runtime entry, in words for a failed wait.
    std::string describe_entry(const std::string& id) {
        auto current = entry_state(id);
        if (!current)
            return "no entry for job " + id;
        return team_job_under_way(*current) ? "job " + id + " still under way"
                                            : "job " + id + " finished";
    }

    // Waits until the job's run has stored its final state.
    void wait_until_finished(const std::string& id) {
        EXPECT_TRUE(test_support::wait_until(
            "job " + id + " to finish",
            [&] {
                auto current = entry_state(id);
                return !current || !team_job_under_way(*current);
            },
            [&] { return describe_entry(id); }));
    }

    LeaderReply leader_reply(CancellationToken cancel = CancellationToken()) {
        LeaderReply reply;
        reply.leader = {"p", "lead"};
        reply.session_id = chat.id;
        reply.workspace_id = workspace;
        reply.cancel = std::move(cancel);
        reply.access = Access::Edit;
        return reply;
    }

    ReplyFixture f;
    std::string workspace;
    storage::ChatSession chat;
    std::string message_id;
    int actions_ = 0;
};

}  // namespace praxle::desktop::testing
