// Tool actions: the stored preview and provenance forms, the row reader, the updates, the page of
// a message view and the replay of earlier results.

#include "praxle/storage/tool_action.hpp"

#include <gtest/gtest.h>

#include "praxle/storage/chat.hpp"
#include "test_db.hpp"

namespace praxle::storage {
namespace {

using testing::ok;
using V = std::vector<std::string>;

TEST(PreviewJson, EachKindIsWrittenExactly) {
    const struct {
        ActionPreview preview;
        std::string text;
    } cases[] = {
        {PatchPreview{{FileDiff{"src/a.rs", true, "@@ -0,0 +1 @@\n+x\n", 1, 0, false},
                       FileDiff{"b \"q\".txt", false, "", 4294967295u, 2, true}}},
         R"({"kind":"patch","files":[{"path":"src/a.rs","is_new":true,"diff":"@@ -0,0 +1 @@\n+x\n","additions":1,)"
         R"("deletions":0,"read_only":false},{"path":"b \"q\".txt","is_new":false,"diff":"","additions":4294967295,)"
         R"("deletions":2,"read_only":true}]})"},
        {PatchPreview{}, R"({"kind":"patch","files":[]})"},
        {CommandPreview{"cargo", {"test", "--all"}, "/w", std::nullopt},
         R"({"kind":"command","program":"cargo","args":["test","--all"],"cwd":"/w"})"},
        {CommandPreview{"ls", {}, "/w", "reads /etc"},
         R"({"kind":"command","program":"ls","args":[],"cwd":"/w","outside":"reads /etc"})"},
        {CommandPreview{"make", {}, "/w", std::nullopt, true},
         R"({"kind":"command","program":"make","args":[],"cwd":"/w","sandboxed":true})"},
        {OutsidePreview{"/etc/passwd", "outside the workspace"},
         R"({"kind":"outside","path":"/etc/passwd","reason":"outside the workspace"})"},
        {CommitPreview{"Fix\n\nbody", {"a", "b/c"}},
         R"({"kind":"commit","message":"Fix\n\nbody","paths":["a","b/c"]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_preview(c.preview), c.text);
        EXPECT_EQ(decode_preview(c.text), c.preview) << c.text;
    }
    const Provenance p{"job-1", JobType::MechanicalEdit, "p1", "qwen"};
    EXPECT_EQ(
        encode_provenance(p),
        R"({"job_id":"job-1","job_type":"mechanical_edit","provider_id":"p1","model_id":"qwen"})");
    EXPECT_EQ(decode_provenance(encode_provenance(p)), p);
}

TEST(PreviewJson, LenientMembersAndRefusedTexts) {
    EXPECT_EQ(decode_preview(
                  R"({"cwd":"/w","args":[],"kind":"command","program":"ls","outside":null,"x":1})"),
              ActionPreview(CommandPreview{"ls", {}, "/w", std::nullopt}));
    EXPECT_EQ(decode_preview(R"({"kind":"commit","message":"m"} )"
                             "\n"),
              ActionPreview(CommitPreview{"m", {}}));
    EXPECT_EQ(
        decode_preview(
            R"({"kind":"patch","files":[{"path":"a","is_new":false,"diff":"","additions":1,"deletions":2}]})"),
        ActionPreview(PatchPreview{{FileDiff{"a", false, "", 1, 2, false}}}));
    // A member of another variant is not looked at.
    EXPECT_TRUE(decode_preview(R"({"kind":"outside","path":"p","reason":"r","files":7})"));

    for (
        const char* bad : {
            R"({"kind":"outside","path":"p","reason":"r"} x)",
            R"({"kind":"deploy"})",
            R"({"path":"p","reason":"r"})",
            R"({"kind":"patch","files":[{"path":"a","is_new":false,"diff":"","additions":4294967296,"deletions":0}]})",
            R"({"kind":"patch","files":[{"path":"a","is_new":false,"diff":"","additions":1.0,"deletions":0}]})",
            R"({"kind":"commit","paths":[]})",
            R"({"kind":"outside","path":"p","path":"q","reason":"r"})",
            R"({"kind":"outside","kind":"outside","path":"p","reason":"r"})",
            R"({"kind":"command","program":"ls","args":"-l","cwd":"/"})",
            "",
            "null",
        }) {
        EXPECT_EQ(decode_preview(bad), std::nullopt) << bad;
    }
    for (
        const char* bad : {
            R"({"job_id":"j","job_type":"translate","provider_id":"p","model_id":"m"})",
            R"({"job_id":"j","job_type":"code_task","provider_id":"p"})",
            R"({"job_id":"j","job_id":"k","job_type":"code_task","provider_id":"p","model_id":"m"})",
        }) {
        EXPECT_EQ(decode_provenance(bad), std::nullopt) << bad;
    }
}

class ToolActionTest : public testing::StorageTest {
  protected:
    void SetUp() override {
        add_workspace("w1");
        add_provider("p1");
        session =
            ok(insert_session(conn, "w1", "p1", "m", "chat", SessionMode::Chat, Access::Agent, {}))
                .id;
    }
    std::string message(const char* content = "turn") {
        return ok(insert_message(conn, session, ChatRole::Assistant, content, false)).id;
    }
    NewToolAction action(const std::string& message_id, const char* tool = "workspace_read",
                         ActionStatus status = ActionStatus::Running) {
        NewToolAction n;
        n.session_id = session;
        n.message_id = message_id;
        n.call_id = std::string("call-") + tool;
        n.tool = tool;
        n.category = ToolCategory::Read;
        n.summary = "Read a file";
        n.arguments = R"({"path":"a.txt"})";
        n.status = status;
        n.provider_id = "p1";
        n.model_id = "m";
        return n;
    }
    void force(const std::string& sql) {
        exec("PRAGMA ignore_check_constraints = 1; " + sql +
             "; PRAGMA ignore_check_constraints = 0;");
    }
    static V ids(const std::vector<ToolAction>& list) {
        V out;
        for (const auto& a : list)
            out.push_back(a.id);
        return out;
    }
    std::string session;
};

TEST_F(ToolActionTest, InsertStoresEveryColumnAndReadsBack) {
    NewToolAction n = action(message());
    n.preview = CommandPreview{"cargo", {"build"}, "/w", std::nullopt};
    n.provenance = Provenance{"job-1", JobType::CodeTask, "p9", "worker"};
    const ToolAction a = ok(insert_tool_action(conn, n));
    EXPECT_EQ(a.preview, n.preview);
    EXPECT_EQ(a.provenance, n.provenance);
    EXPECT_EQ(a.status, ActionStatus::Running);
    EXPECT_EQ(a.provider_id, std::optional<std::string>("p1"));
    EXPECT_EQ(a.finished_at, std::nullopt);
    EXPECT_EQ(texts("SELECT preview FROM tool_actions"),
              V{R"({"kind":"command","program":"cargo","args":["build"],"cwd":"/w"})"});
    EXPECT_EQ(texts("SELECT quote(model_result) || quote(decision) FROM tool_actions"),
              V{"NULLNULL"});

    NewToolAction orphan = action("no-such-message");
    auto refused = insert_tool_action(conn, orphan);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, StorageError::Kind::Sqlite);
}

TEST_F(ToolActionTest, UndecodableJsonReadsAsAbsentUnknownWordsFailTheRow) {
    const ToolAction a = ok(insert_tool_action(conn, action(message())));
    exec(
        "UPDATE tool_actions SET preview = '{\"kind\":\"outside\",\"path\":\"p\",\"reason\":\"r\"} "
        "x', "
        "provenance = '{\"job_id\":\"j\"}'");
    const auto read = ok(load_tool_action(conn, a.id));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->preview, std::nullopt);
    EXPECT_EQ(read->provenance, std::nullopt);
    EXPECT_EQ(ok(list_session_actions(conn, session)).size(), 1u);

    force("UPDATE tool_actions SET category = 'network', status = 'queued'");
    const std::string want = "stored value is invalid: unknown tool category \"network\"";
    EXPECT_EQ(load_tool_action(conn, a.id).error().display(), want) << "category is checked first";
    EXPECT_EQ(list_session_actions(conn, session).error().display(), want);
    EXPECT_EQ(load_page_actions(conn, session, 0, 100).error().display(), want);
    force("UPDATE tool_actions SET category = 'read'");
    EXPECT_EQ(load_tool_action(conn, a.id).error().display(),
              "stored value is invalid: unknown action status \"queued\"");
}

TEST_F(ToolActionTest, DecisionsFinishingAndOutcomes) {
    const ToolAction a = ok(
        insert_tool_action(conn, action(message(), "edit_file", ActionStatus::AwaitingApproval)));
    ok(set_tool_action_decision(conn, a.id, ActionStatus::Running, "approved"));
    ok(set_tool_action_decision(conn, a.id, ActionStatus::Running, std::nullopt));
    EXPECT_EQ(ok(load_tool_action(conn, a.id))->decision, std::optional<std::string>("approved"));
    ok(set_tool_action_decision(conn, "nope", ActionStatus::Running, "approved"));

    ToolActionFinish f{ActionStatus::Done,   std::nullopt, "applied",
                       "ok: 1 file changed", std::nullopt, std::nullopt};
    ToolAction done = ok(finish_tool_action(conn, a.id, f));
    EXPECT_EQ(done.decision, std::optional<std::string>("approved"))
        << "no decision keeps the stored one";
    EXPECT_EQ(done.status, ActionStatus::Done);
    EXPECT_TRUE(done.finished_at);
    f.decision = "denied";
    f.status = ActionStatus::Denied;
    EXPECT_EQ(ok(finish_tool_action(conn, a.id, f)).decision, std::optional<std::string>("denied"));
    EXPECT_EQ(finish_tool_action(conn, "nope", f).error().display(),
              "stored value is invalid: tool action nope vanished");

    const ToolAction worker = ok(
        insert_tool_action(conn, action(message(), "workspace_list", ActionStatus::Interrupted)));
    EXPECT_EQ(
        ok(update_tool_action_outcome(conn, worker.id, ActionStatus::Cancelled, "r", std::nullopt))
            .status,
        ActionStatus::Done);
    const ToolAction failed =
        ok(update_tool_action_outcome(conn, worker.id, ActionStatus::Failed, std::nullopt, "boom"));
    EXPECT_EQ(failed.status, ActionStatus::Failed);
    EXPECT_EQ(failed.error, std::optional<std::string>("boom"));
    EXPECT_TRUE(ok(load_session_tool_replay(conn, session)).size() == 1)
        << "a worker's call never replays";

    const Provenance p{"job-2", JobType::ReviewDiff, "p1", "w"};
    EXPECT_EQ(ok(update_tool_action_provenance(conn, worker.id, p)).provenance, p);
    EXPECT_EQ(update_tool_action_provenance(conn, "nope", p).error().display(),
              "stored value is invalid: tool action nope vanished");
}

TEST_F(ToolActionTest, PageHoldsItsMessagesActionsAndEveryUnfinishedOne) {
    const std::string m1 = message("1"), m2 = message("2"), m3 = message("3");
    const ToolAction old_waiting =
        ok(insert_tool_action(conn, action(m1, "edit_file", ActionStatus::AwaitingApproval)));
    const ToolAction old_done =
        ok(insert_tool_action(conn, action(m1, "workspace_read", ActionStatus::Done)));
    const ToolAction on_page =
        ok(insert_tool_action(conn, action(m2, "workspace_read", ActionStatus::Done)));
    const ToolAction on_page_running =
        ok(insert_tool_action(conn, action(m3, "run_command", ActionStatus::Running)));
    const auto low = ok(load_message_rowid(conn, session, m2)).value();
    const auto high = ok(load_message_rowid(conn, session, m3)).value();
    EXPECT_EQ(ids(ok(load_page_actions(conn, session, low, high))),
              (V{old_waiting.id, on_page.id, on_page_running.id}));
    (void)old_done;
}

TEST_F(ToolActionTest, HistoryBlanksOldResultsOutsideTheKeptTools) {
    const std::string m1 = message("1"), m2 = message("2");
    auto finished = [&](const std::string& m, const char* tool, const char* arguments) {
        NewToolAction n = action(m, tool);
        n.arguments = arguments;
        const ToolAction a = ok(insert_tool_action(conn, n));
        ok(finish_tool_action(conn, a.id,
                              {ActionStatus::Done, std::nullopt, "r",
                               std::string("result of ") + tool, std::nullopt, std::nullopt}));
    };
    finished(m1, "workspace_read", R"({"path":"a"})");
    finished(m1, "edit_file", R"({"FROM-JOB":"j1"})");
    finished(m1, "team_wait", R"({"job":"j1"})");
    finished(m2, "workspace_read", R"({"path":"b"})");
    ok(insert_tool_action(conn, action(m2, "git_status")));  // no model result: never replayed

    const std::string_view keep[] = {"skill_load", "team_wait", "team_delegate", "team_review"};
    auto show = [](const std::vector<ToolReplay>& replays) {
        V out;
        for (const auto& r : replays)
            out.push_back(r.tool + " " + r.arguments + " [" + r.model_result + "]");
        return out;
    };
    EXPECT_EQ(show(ok(load_tool_history(conn, session, std::nullopt, keep))),
              (V{R"(workspace_read {"path":"a"} [result of workspace_read])",
                 R"(edit_file {"FROM-JOB":"j1"} [result of edit_file])",
                 R"(team_wait {"job":"j1"} [result of team_wait])",
                 R"(workspace_read {"path":"b"} [result of workspace_read])"}));
    EXPECT_EQ(show(ok(load_tool_history(conn, session, "no-such-message", keep))).size(), 4u);
    EXPECT_EQ(show(ok(load_tool_history(conn, session, m2, keep))),
              (V{"workspace_read {} []", R"(edit_file {"FROM-JOB":"j1"} [])",
                 R"(team_wait {"job":"j1"} [result of team_wait])",
                 R"(workspace_read {"path":"b"} [result of workspace_read])"}));
    EXPECT_EQ(ok(load_message_tool_replay(conn, m1)).size(), 3u);
}

TEST_F(ToolActionTest, HistoryRowsKeepTheirStatusAndDeliveredJobs) {
    const std::string m = message();
    using Ids = std::optional<std::vector<std::string>>;
    const struct {
        ActionStatus status;
        Ids job_ids;
    } cases[] = {
        {ActionStatus::Done, std::vector<std::string>{"j1", "j2"}},
        {ActionStatus::Done, std::vector<std::string>{}},
        {ActionStatus::Failed, std::nullopt},
    };
    for (const auto& c : cases) {
        const ToolAction a = ok(insert_tool_action(conn, action(m, "team_wait")));
        ok(finish_tool_action(conn, a.id,
                              {c.status, "auto", "r", "text", std::nullopt, c.job_ids}));
    }
    const std::string_view keep[] = {"team_wait"};
    for (const auto& rows : {ok(load_tool_history(conn, session, std::nullopt, keep)),
                             ok(load_message_tool_replay(conn, m))}) {
        ASSERT_EQ(rows.size(), std::size(cases));
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].status, cases[i].status) << i;
            EXPECT_EQ(rows[i].job_ids, cases[i].job_ids) << i;
        }
    }
}

TEST_F(ToolActionTest, InterruptingTouchesOnlyUnfinishedActions) {
    EXPECT_EQ(ok(interrupt_running_tool_actions(conn)), 0);
    const std::string m = message();
    const ToolAction running =
        ok(insert_tool_action(conn, action(m, "run_command", ActionStatus::Running)));
    const ToolAction waiting =
        ok(insert_tool_action(conn, action(m, "edit_file", ActionStatus::AwaitingApproval)));
    const ToolAction done = ok(
        finish_tool_action(conn, ok(insert_tool_action(conn, action(m))).id,
                           {ActionStatus::Done, "auto", "r", "kept", std::nullopt, std::nullopt}));
    ok(set_tool_action_decision(conn, waiting.id, ActionStatus::AwaitingApproval, "asked"));
    EXPECT_EQ(ok(interrupt_running_tool_actions(conn)), 2);
    for (const auto& id : {running.id, waiting.id}) {
        const auto a = ok(load_tool_action(conn, id)).value();
        EXPECT_EQ(a.status, ActionStatus::Interrupted);
        EXPECT_TRUE(a.finished_at);
    }
    EXPECT_EQ(ok(load_tool_action(conn, waiting.id))->decision,
              std::optional<std::string>("asked"));
    EXPECT_EQ(ok(load_tool_action(conn, done.id)), done);
    EXPECT_EQ(
        texts("SELECT model_result FROM tool_actions ORDER BY rowid"),
        (V{std::string(kInterruptedActionResult), std::string(kInterruptedActionResult), "kept"}));
}

}  // namespace
}  // namespace praxle::storage
