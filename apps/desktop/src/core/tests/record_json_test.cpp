// Golden texts of every record form and of the event envelope.
#include "core/record_json.hpp"

#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/events.hpp"
#include "praxle/test_support/json_members.hpp"

namespace praxle::desktop {
namespace {

using json::ObjectWriter;
using test_support::as_first_and_later;

storage::Workspace workspace() {
    storage::Workspace w;
    w.id = "w1";
    w.name = "say \"hi\"\\\n";
    w.root_path = "/home/u/app";
    w.trust_level = WorkspaceTrust::Trusted;
    w.is_git_repo = true;
    w.git_enabled = false;
    w.created_at = "2026-03-05T07:04:09.042Z";
    w.last_opened_at = "2026-03-06T07:04:09.042Z";
    return w;
}

TEST(RecordJson, Workspace) {
    std::string out;
    serialize_workspace(workspace(), out);
    EXPECT_EQ(
        out,
        R"({"id":"w1","name":"say \"hi\"\\\n","root_path":"/home/u/app","trust_level":"trusted",)"
        R"("is_git_repo":true,"git_enabled":false,"created_at":"2026-03-05T07:04:09.042Z",)"
        R"("last_opened_at":"2026-03-06T07:04:09.042Z"})");
    EXPECT_EQ(workspaces_json({}), "[]");
}

TEST(RecordJson, TaskWithEveryOptionalAbsentAndPresent) {
    storage::Task task;
    task.id = "t1";
    task.workspace_id = "w1";
    task.title = "Fix";
    task.prompt = "Fix it";
    task.model_id = "m";
    task.access = Access::Edit;
    task.approval = Approval::AcceptEdits;
    task.priority = 255;
    task.position = -3;
    task.status = TaskStatus::WaitingForApproval;
    task.created_at = "c";
    task.updated_at = "u";
    std::string out;
    serialize_task(task, out);
    EXPECT_EQ(out,
              R"({"id":"t1","workspace_id":"w1","session_id":null,"title":"Fix","prompt":"Fix it",)"
              R"("provider_id":null,"model_id":"m","access":"edit","approval":"accept_edits",)"
              R"("priority":255,"position":-3,"pinned":false,"depends_on":[],)"
              R"("status":"waiting_for_approval","attempt":0,"error":null,"next_attempt_at":null,)"
              R"("created_at":"c","updated_at":"u","started_at":null,"finished_at":null,)"
              R"("parent_session_id":null,"job_type":null,"branch":null})");

    task.session_id = "s";
    task.provider_id = "p";
    task.pinned = true;
    task.depends_on = {"a", "b"};
    task.attempt = 4294967295u;
    task.error = "e";
    task.next_attempt_at = "n";
    task.started_at = "st";
    task.finished_at = "f";
    task.parent_session_id = "ps";
    task.job_type = JobType::CodeTask;
    task.branch = "feature/x";
    out.clear();
    serialize_task(task, out);
    EXPECT_EQ(
        out,
        R"({"id":"t1","workspace_id":"w1","session_id":"s","title":"Fix","prompt":"Fix it",)"
        R"("provider_id":"p","model_id":"m","access":"edit","approval":"accept_edits",)"
        R"("priority":255,"position":-3,"pinned":true,"depends_on":["a","b"],)"
        R"("status":"waiting_for_approval","attempt":4294967295,"error":"e","next_attempt_at":"n",)"
        R"("created_at":"c","updated_at":"u","started_at":"st","finished_at":"f",)"
        R"("parent_session_id":"ps","job_type":"code_task","branch":"feature/x"})");
}

TEST(RecordJson, Compaction) {
    storage::Compaction c;
    c.id = "c1";
    c.session_id = "s";
    c.first_kept_message_id = "m9";
    c.summary = "so far";
    c.status = CompactionStatus::Cut;
    c.created_at = "t";
    std::string out;
    serialize_compaction(c, out);
    EXPECT_EQ(out, R"({"id":"c1","session_id":"s","first_kept_message_id":"m9","summary":"so far",)"
                   R"("status":"cut","created_at":"t"})");
}

TEST(RecordJson, ChatMessageLeavesOutAnAbsentStage) {
    storage::ChatMessageRecord m;
    m.id = "m1";
    m.session_id = "s";
    m.role = ChatRole::Assistant;
    m.content = "héllo \u0001";
    m.status = MessageStatus::Streaming;
    m.created_at = "t";
    std::string out;
    serialize_chat_message(m, out);
    EXPECT_EQ(
        out,
        R"({"id":"m1","session_id":"s","role":"assistant","content":"héllo \u0001","reasoning":"",)"
        R"("status":"streaming","error":null,"prompt_tokens":null,"completion_tokens":null,)"
        R"("created_at":"t","notice":false})");

    m.stage = storage::ChatStage{};
    m.prompt_tokens = 4294967295u;
    m.completion_tokens = 0;
    out.clear();
    serialize_chat_message(m, out);
    EXPECT_TRUE(
        out.ends_with(R"("prompt_tokens":4294967295,"completion_tokens":0,"created_at":"t",)"
                      R"("notice":false,"stage":{"stage":"sent"}})"))
        << out;

    storage::ChatStage reading{storage::ChatStage::Kind::Reading, 10, 100, 0};
    out.clear();
    write_chat_stage(reading, out);
    EXPECT_EQ(out, R"({"stage":"reading","processed":10,"total":100,"cached":0})");
}

TEST(RecordJson, ToolActionWithAndWithoutPreviewAndProvenance) {
    storage::ToolAction a;
    a.id = "a1";
    a.session_id = "s";
    a.message_id = "m";
    a.call_id = "call_1";
    a.tool = "run_command";
    a.category = ToolCategory::Execute;
    a.summary = "run tests";
    a.arguments = R"({"program":"make"})";
    a.status = ActionStatus::AwaitingApproval;
    a.created_at = "t";
    std::string out;
    serialize_tool_action(a, out);
    EXPECT_EQ(
        out,
        R"({"id":"a1","session_id":"s","message_id":"m","call_id":"call_1","tool":"run_command",)"
        R"("category":"execute","summary":"run tests","arguments":"{\"program\":\"make\"}",)"
        R"("preview":null,"status":"awaiting_approval","decision":null,"result":null,"error":null,)"
        R"("created_at":"t","finished_at":null,"provider_id":null,"model_id":null,"provenance":null})");

    storage::CommandPreview command;
    command.program = "make";
    command.cwd = "/w";
    a.preview = command;
    storage::Provenance provenance;
    provenance.job_id = "j";
    provenance.job_type = JobType::ReviewDiff;
    provenance.provider_id = "p";
    provenance.model_id = "m";
    a.provenance = provenance;
    out.clear();
    serialize_tool_action(a, out);
    EXPECT_NE(
        out.find(R"("preview":{"kind":"command","program":"make","args":[],"cwd":"/w"},"status")"),
        std::string::npos)
        << out;
    EXPECT_TRUE(out.ends_with(
        R"("provenance":{"job_id":"j","job_type":"review_diff","provider_id":"p","model_id":"m"}})"))
        << out;
}

TEST(EventEnvelope, GoldenTexts) {
    EXPECT_EQ(serialize_event_envelope(ProvidersChanged{}),
              R"({"version":1,"event":{"type":"providers_changed"}})");
    EXPECT_EQ(serialize_event_envelope(TeamChanged{}),
              R"({"version":1,"event":{"type":"team_changed"}})");
    EXPECT_EQ(serialize_event_envelope(WorkspaceRemoved{"w1"}),
              R"({"version":1,"event":{"type":"workspace_removed","id":"w1"}})");
    EXPECT_EQ(
        serialize_event_envelope(FilesChanged{"w1", {"top.txt", "src/a.rs"}}),
        R"({"version":1,"event":{"type":"files_changed","workspace_id":"w1","paths":["top.txt","src/a.rs"]}})");
    EXPECT_EQ(
        serialize_event_envelope(CompatProgress{"p", "m", CheckId::StreamedToolCalls}),
        R"({"version":1,"event":{"type":"compat_progress","provider_id":"p","model_id":"m","check":"streamed_tool_calls"}})");
    EXPECT_EQ(
        serialize_event_envelope(ChatDelta{"s", "m", "", "line\nnext", 3, 0}),
        R"({"version":1,"event":{"type":"chat_delta","session_id":"s","message_id":"m","content":"",)"
        R"("reasoning":"line\nnext","content_at":3,"reasoning_at":0}})");
    EXPECT_EQ(
        serialize_event_envelope(ChatStageChanged{"s", "m", storage::ChatStage{}}),
        R"({"version":1,"event":{"type":"chat_stage","session_id":"s","message_id":"m","stage":{"stage":"sent"}}})");
    std::string opened = serialize_event_envelope(WorkspaceOpened{workspace()});
    EXPECT_TRUE(opened.starts_with(
        R"({"version":1,"event":{"type":"workspace_opened","workspace":{"id":"w1",)"));
    EXPECT_EQ(opened.find('\n'), std::string::npos) << "one line, for the event stream";
}

TEST(RecordJson, PositionMembersPutACommaOnlyAfterAnEarlierMember) {
    const struct {
        std::function<void(ObjectWriter&)> write;
        std::string member;
    } cases[] = {
        {[](ObjectWriter& o) { write_position_field(o, INT64_MIN); },
         R"("position":-9223372036854775808)"},
        {[](ObjectWriter& o) { write_position_field(o, -1); }, R"("position":-1)"},
        {[](ObjectWriter& o) { write_position_field(o, 0); }, R"("position":0)"},
        {[](ObjectWriter& o) { write_position_field(o, INT64_MAX); },
         R"("position":9223372036854775807)"},
    };
    for (const auto& c : cases) {
        const auto [first, later] = as_first_and_later(c.write);
        EXPECT_EQ(first, "{" + c.member + "}");
        EXPECT_EQ(later, R"({"id":"x",)" + c.member + "}");
    }
}

TEST(RecordJson, EnumerationMembersWriteTheirWordsByNumber) {
    auto member = [](const std::function<void(ObjectWriter&)>& write) {
        return as_first_and_later(write).second;
    };
    const std::string access[] = {"none", "ask", "edit", "agent"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(member([&](ObjectWriter& o) { write_access_field(o, Access(i)); }),
                  R"({"id":"x","access":")" + access[i] + "\"}");
    }
    const std::string approval[] = {"manual", "accept_edits", "auto", "plan", "bypass"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(member([&](ObjectWriter& o) { write_approval_field(o, Approval(i)); }),
                  R"({"id":"x","approval":")" + approval[i] + "\"}");
    }
    const std::string status[] = {"draft",      "queued",    "running", "waiting_for_approval",
                                  "paused",     "completed", "failed",  "cancelled",
                                  "interrupted"};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(member([&](ObjectWriter& o) { write_task_status_field(o, TaskStatus(i)); }),
                  R"({"id":"x","status":")" + status[i] + "\"}");
        std::string bare;
        write_task_status(TaskStatus(i), bare);
        EXPECT_EQ(bare, "\"" + status[i] + "\"");
    }
    const std::string checks[] = {"model_listed",        "tool_calls",     "tool_results",
                                  "streamed_tool_calls", "token_counts",   "json_replies",
                                  "reasoning",           "context_window", "long_prompt",
                                  "prefix_cache",        "long_run",       "speed"};
    for (int i = 0; i < 12; ++i) {
        std::string bare;
        write_compat_check(CheckId(i), bare);
        EXPECT_EQ(bare, "\"" + checks[i] + "\"");
    }
    std::string long_run;
    write_compat_check(CheckId::LongRun, long_run);
    EXPECT_EQ(long_run.size(), 10u);
}

}  // namespace
}  // namespace praxle::desktop
