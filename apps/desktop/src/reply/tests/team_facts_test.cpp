// What a chat's tool context learns of its team on a real database: the finished jobs whose
// results from_job may apply (read by job type), the files team jobs hold, the direct job at work
// and whether the chat's model leads a team.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/chat_context.hpp"
#include "core/team_runtime_ops.hpp"
#include "reply/reply_request.hpp"
#include "reply/tool_context.hpp"
#include "team/tests/team_job_fixture.hpp"

namespace praxle::desktop {
namespace {

constexpr const char* kReplacement =
    R"({"path":"a.js","old_text":"a","new_text":"b","file_hash":"h"})";
constexpr const char* kNewFile = R"({"path":"t.js","content":"c","covers":["a"]})";

class TeamFacts : public testing::TeamJobFixture {
  protected:
    agent::ToolContext build() {
        ChatContext chat;
        chat.session_id = leader.id;
        chat.provider_id = "p";
        chat.model_id = "model";
        chat.workspace_id = workspace;
        chat.access = Access::Agent;
        ReplyRequest request(commands.app, std::move(chat));
        auto context = build_tool_context(request, state());
        EXPECT_TRUE(context) << (context ? "" : context.error().message);
        return context ? std::move(*context) : agent::ToolContext{};
    }

    void add_result(const std::string& id, const char* type, const std::string& result,
                    const char* status = "done") {
        add_job(id, type, status, "{}", false);
        exec("UPDATE team_jobs SET result = ?2 WHERE id = ?1", {id, result});
    }
};

TEST_F(TeamFacts, FinishedJobsOfferWhatTheirResultsHold) {
    const std::string replacements = std::string("[") + kReplacement + "]";
    const std::string files = std::string("[") + kNewFile + "]";
    add_result("code", "code_task",
               R"({"replacements":)" + replacements + R"(,"files":)" + files +
                   R"(,"notes":"did it","extra":1})" + " \r\n\t");
    add_result("accepted", "code_task",
               R"({"replacements":[],"files":)" + files + R"(,"notes":""})");
    exec("UPDATE team_jobs SET decision = 'accepted', used = 1 WHERE id = 'accepted'");
    add_result("no-notes", "code_task", R"({"replacements":)" + replacements + R"(,"files":[]})");
    add_result("trailing", "code_task",
               R"({"replacements":)" + replacements + R"(,"files":[],"notes":"x"} and more)");
    add_result("test", "write_unit_test", kNewFile);
    add_result("edit", "mechanical_edit", R"({"replacements":)" + replacements + R"(,"why":"x"})");
    add_result("summary", "summarize_file", R"({"summary":"s"})");
    add_job("unread", "write_docstrings");
    // Left out: decided against, not done, still running, direct, another chat's.
    add_result("rejected", "code_task", "{}");
    exec("UPDATE team_jobs SET decision = 'rejected' WHERE id = 'rejected'");
    add_result("failed", "write_unit_test", kNewFile, "failed");
    add_result("held", "write_unit_test", kNewFile);
    add_entry("held", TeamJobDone{});
    add_result("direct", "code_task", "{}");
    exec("UPDATE team_jobs SET direct = 1 WHERE id = 'direct'");
    storage::ChatSession other = add_chat(workspace, Access::Agent);
    exec("UPDATE team_jobs SET session_id = ?1 WHERE id = 'failed'", {other.id});

    const agent::ToolContext context = build();
    std::vector<std::string> ids;
    for (const auto& [id, job] : context.finished_jobs)
        ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::string>{"accepted", "code", "edit", "no-notes", "summary",
                                             "test", "trailing", "unread"}));
    const agent::Replacement replacement{"a.js", "a", "b", "h"};
    const agent::NewFile file{"t.js", "c", {"a"}, std::nullopt};
    const agent::DelegatedResult code = context.finished_jobs.at("code");
    EXPECT_EQ(code,
              (agent::DelegatedResult{
                  "code", "p", "worker", JobType::CodeTask, {replacement}, {file}, "did it"}));
    EXPECT_EQ(context.finished_jobs.at("accepted").files, std::vector<agent::NewFile>{file});
    EXPECT_EQ(context.finished_jobs.at("accepted").notes, std::nullopt);
    for (const char* empty : {"no-notes", "trailing", "summary", "unread"}) {
        const agent::DelegatedResult& job = context.finished_jobs.at(empty);
        EXPECT_TRUE(job.replacements.empty() && job.files.empty() && !job.notes) << empty;
    }
    EXPECT_EQ(context.finished_jobs.at("test").files, std::vector<agent::NewFile>{file});
    EXPECT_EQ(context.finished_jobs.at("edit").replacements,
              std::vector<agent::Replacement>{replacement});
    EXPECT_EQ(context.direct_jobs, std::set<std::string>{"direct"});
}

TEST_F(TeamFacts, LocksTheDirectJobAtWorkAndTheLead) {
    storage::ChatSession other = add_chat(workspace, Access::Agent);
    add_entry("mine", TeamJobRunning{}, std::nullopt, JobType::WriteUnitTest);
    add_entry("theirs", TeamJobRunning{}, other.id, JobType::WriteUnitTest);
    add_entry("direct", TeamJobWaiting{"Local"}, other.id, JobType::CodeTask);
    state().team_runtime.with([&](TeamRuntimeData& runtime) {
        runtime.jobs.back().direct = true;
        agent::FileLocks& locks = workspace_file_locks(runtime, workspace);
        locks["a.js"] = "mine";
        locks["b.js"] = "theirs";
        runtime.lock_owners["mine"] = leader.id;
        runtime.lock_owners["theirs"] = other.id;
    });
    agent::ToolContext context = build();
    EXPECT_EQ(context.file_locks.at("a.js"), (agent::FileLock{"mine", agent::FilesBusy::Running}));
    EXPECT_EQ(context.file_locks.at("b.js"),
              (agent::FileLock{"theirs", agent::FilesBusy::OtherChat}));
    EXPECT_EQ(context.running_direct_job, "direct");
    EXPECT_FALSE(context.leads_team);

    set_team({"w1"});
    EXPECT_TRUE(build().leads_team);
}

}  // namespace
}  // namespace praxle::desktop
