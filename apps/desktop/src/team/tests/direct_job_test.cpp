// Direct jobs against a real database, a real Git repository and the real agent tools: the
// worker's tool calls, the answer step with its comparison and diff, and the decision with its
// notes in order.
#include "team/direct_job.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/run_registry.hpp"
#include "core/team_runtime_ops.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/storage/team.hpp"
#include "praxle/test_support/fake_model_server.hpp"
#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/git_fixtures.hpp"
#include "praxle/test_support/scoped_env.hpp"
#include "praxle/workspace/listing.hpp"
#include "team/job_ops.hpp"
#include "team/team_run.hpp"
#include "team/tests/team_fixture.hpp"
#include "workspaces/workspace_idle.hpp"

namespace praxle::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kJob = "job1";
const std::string kNotAllowedWord =
    "Error (not_allowed): workers can only use workspace_list, workspace_read, workspace_search, "
    "edit_file and write_file, not ";

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The real tools, watched: what each call was given, and a hook before a change runs.
class WatchedTools final : public agent::ToolPlanner {
  public:
    explicit WatchedTools(std::shared_ptr<agent::ToolPlanner> real) : real_(std::move(real)) {}

    Expected<agent::PlannedAction, agent::ToolError> plan_tool_call(
        const agent::ToolContext& context, std::string_view tool, std::string_view arguments,
        Access access, Approval approval) const override {
        seen_locks = context.file_locks;
        seen_record = context.worker_job;
        return real_->plan_tool_call(context, tool, arguments, access, approval);
    }
    Expected<agent::ToolOutcome, agent::ToolError> execute_tool_call(
        const agent::ToolContext& context, const agent::PlannedAction& action,
        const StopFlag& stop) const override {
        if (before_execute)
            before_execute();
        if (fail_execute)
            return unexpected(agent::ToolError{agent::ToolErrorKind::Failed, "disk full"});
        return real_->execute_tool_call(context, action, stop);
    }

    std::function<void()> before_execute;
    bool fail_execute = false;
    mutable std::map<std::string, agent::FileLock> seen_locks;
    mutable std::shared_ptr<agent::WorkerFileRecord> seen_record;

  private:
    std::shared_ptr<agent::ToolPlanner> real_;
};

class DirectJobTest : public testing::TeamFixture {
  protected:
    DirectJobTest() : git_config_(commands.dir().path()) {
        const char* path = std::getenv("PATH");
        const std::string real_path = path ? path : "";
        for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"}) {
            if (fs::exists(fs::path(folder) / "git")) {
                test_support::write_recording_git(commands.dir() / "bin", git_log(),
                                                  fs::path(folder) / "git");
                break;
            }
        }
        env_.set("PATH", (commands.dir() / "bin").native() + ":" + real_path);

        add_provider("p1", "Box");
        test_support::make_repository(
            root(),
            {{"src/menu.js", "one\ntwo\n"}, {"src/other.js", "other\n"}, {"src/old.js", "old\n"}});
        auto opened = call("open_workspace_path", {{"path", root().string()}});
        EXPECT_TRUE(opened.ok) << opened.json;
        workspace_id = json::parse(opened.json)["id"];
        {
            DatabaseLock lock = state().db.lock();
            storage::Connection& conn = lock.connection();
            session_id = storage::insert_session(conn, workspace_id, "p1", "lead", "Chat",
                                                 SessionMode::Chat, Access::Edit, {})
                             ->id;
            message_id =
                storage::insert_message(conn, session_id, ChatRole::Assistant, "", false)->id;
        }
        exec("UPDATE chat_sessions SET approval = 'accept_edits'");
        exec(
            "INSERT INTO tool_actions (id, session_id, message_id, call_id, tool, category, "
            "summary, arguments, status, created_at) VALUES ('job1', '" +
            session_id + "', '" + message_id +
            "', 'c0', 'team_delegate', 'read', 'Delegate code_task', '{}', 'running', "
            "'2025-01-01T00:00:00.000Z')");
        exec(
            "INSERT INTO team_jobs (id, session_id, job_type, provider_id, model_id, status, "
            "owned_files, created_at) VALUES ('job1', '" +
            session_id +
            "', 'code_task', 'p1', 'w1', 'running', '[\"src/menu.js\",\"src/new.js\",\"src/"
            "old.js\"]', '2025-01-01T00:00:00.000Z')");
        tools = std::make_shared<WatchedTools>(commands.app.state<agent::ToolPlanner>());
        commands.app.manage<agent::ToolPlanner>(tools);
    }

    fs::path root() const { return commands.dir() / "repo"; }
    fs::path git_log() const { return commands.dir() / "git.log"; }

    // A direct job's context built by hand, as the decision would: the owned files with their
    // snapshots, nothing read yet.
    std::shared_ptr<DirectRunContext> context(std::vector<std::string> owned = {
                                                  "src/menu.js", "src/new.js", "src/old.js"}) {
        auto made = std::make_shared<DirectRunContext>();
        made->job_id = std::string(kJob);
        made->session_id = session_id;
        made->workspace_id = workspace_id;
        made->message_id = message_id;
        made->provider_id = "p1";
        made->model_id = "w1";
        made->provenance = storage::Provenance{std::string(kJob), JobType::CodeTask, "p1", "w1"};
        auto tool_context = worker_tool_context(state(), workspace_id);
        EXPECT_TRUE(tool_context);
        made->read_record = std::make_shared<agent::WorkerFileRecord>(owned);
        // Nothing read yet: every owned file is known as missing until the worker reads it.
        for (const std::string& path : owned)
            made->read_record->set_read_hash(agent::lock_key(path), std::nullopt);
        tool_context->worker_job = made->read_record;
        made->tool_context = std::make_shared<const agent::ToolContext>(*tool_context);
        for (const std::string& path : owned) {
            const fs::path file = root() / path;
            made->snapshots.push_back({path, fs::exists(file)
                                                 ? std::optional<std::string>(read_file(file))
                                                 : std::nullopt});
        }
        made->leader_access = Access::Edit;
        return made;
    }

    WorkerCallResult tool(DirectRunContext& ctx, std::string_view name, const json& args) {
        return run_worker_tool_call(commands.app, name, args.dump(), ctx);
    }

    // The events since the last look, as (type, the event).
    std::vector<json> new_events() {
        std::vector<json> out;
        const std::vector<std::string> all = commands.events();
        for (std::size_t i = seen_events_; i < all.size(); ++i)
            out.push_back(json::parse(all[i])["event"]);
        seen_events_ = all.size();
        return out;
    }
    static std::vector<std::string> types(const std::vector<json>& events) {
        std::vector<std::string> out;
        for (const json& event : events)
            out.push_back(event["type"]);
        return out;
    }

    std::string column(const std::string& sql) {
        DatabaseLock lock = state().db.lock();
        auto found = storage::query_one(lock.connection(), sql, {}, [](const storage::Row& r) {
            return storage::row_get_text(r, 0);
        });
        EXPECT_TRUE(found) << found.error().display();
        return found && *found ? **found : std::string("(none)");
    }
    std::string changed_files() {
        return column("SELECT changed_files FROM team_jobs WHERE id = 'job1'");
    }
    // The worker's actions as "call_id status tool".
    std::vector<std::string> actions() {
        DatabaseLock lock = state().db.lock();
        auto listed = storage::list_session_actions(lock.connection(), session_id);
        std::vector<std::string> out;
        for (const storage::ToolAction& action : *listed) {
            if (action.id != kJob)
                out.push_back(action.call_id + " " + std::string(to_word(action.status)) + " " +
                              action.tool);
        }
        return out;
    }

    test_support::IsolatedGitConfig git_config_;
    test_support::ScopedEnv env_;
    std::string workspace_id;
    std::string session_id;
    std::string message_id;
    std::shared_ptr<WatchedTools> tools;
    std::size_t seen_events_ = 0;
};

// ---- Worker tool calls ----

TEST_F(DirectJobTest, ChangesAreRecordedFirstAndNumberedByChangesOnly) {
    auto ctx = context();
    (void)new_events();
    auto read = tool(*ctx, "workspace_read", {{"path", "src/menu.js"}});
    ASSERT_TRUE(read);
    EXPECT_NE(read->find("two"), std::string::npos) << *read;
    EXPECT_TRUE(new_events().empty());
    EXPECT_EQ(tools->seen_record, ctx->read_record);

    std::string listed_before_change;
    tools->before_execute = [&] { listed_before_change = changed_files(); };
    auto edited =
        tool(*ctx, "edit_file", {{"path", "src/menu.js"}, {"old_text", "two"}, {"new_text", "2"}});
    ASSERT_TRUE(edited) << edited.error().text;
    EXPECT_EQ(listed_before_change, R"(["src/menu.js"])");
    EXPECT_EQ(read_file(root() / "src/menu.js"), "one\n2\n");
    std::vector<json> events = new_events();
    EXPECT_EQ(types(events),
              (std::vector<std::string>{"tool_action_updated", "files_changed", "git_changed"}));
    EXPECT_EQ(events[0]["action"]["call_id"], "job1:1");
    EXPECT_EQ(events[0]["action"]["message_id"], message_id);
    EXPECT_EQ(events[0]["action"]["provenance"]["job_id"], "job1");
    EXPECT_EQ(events[1]["paths"], json::array({"src/menu.js"}));

    // Reads between changes take no number; a second change of the file lists it once.
    ASSERT_TRUE(tool(*ctx, "workspace_read", {{"path", "src/menu.js"}}));
    ASSERT_TRUE(tool(*ctx, "workspace_list", {{"path", "src"}}));
    for (auto reply : {tool(*ctx, "write_file", {{"path", "src/new.js"}, {"content", "made\n"}}),
                       tool(*ctx, "edit_file",
                            {{"path", "src/menu.js"}, {"old_text", "one"}, {"new_text", "1"}})}) {
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->starts_with("Error")) << *reply;
    }
    EXPECT_EQ(actions(),
              (std::vector<std::string>{"job1:1 done edit_file", "job1:2 done write_file",
                                        "job1:3 done edit_file"}));
    EXPECT_EQ(changed_files(), R"(["src/menu.js","src/new.js"])");
}

TEST_F(DirectJobTest, RefusedCallsStoreNothing) {
    auto ctx = context();
    ASSERT_TRUE(tool(*ctx, "workspace_read", {{"path", "src/other.js"}}));
    (void)new_events();
    struct Case {
        std::string tool;
        json args;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"run_command", {{"program", "ls"}}, kNotAllowedWord + "run_command"},
        {"Edit_file", {{"path", "src/menu.js"}}, kNotAllowedWord + "Edit_file"},
        {"git_commit", {{"message", "x"}}, kNotAllowedWord + "git_commit"},
        {"write_file",
         {{"path", "src/other.js"}, {"content", "taken\n"}},
         "Error (not_allowed): src/other.js is not one of the files you own; you may change only "
         "src/menu.js, src/new.js, src/old.js"},
        // Not read since it changed: the worker must read it whole first.
        {"edit_file",
         {{"path", "src/menu.js"}, {"old_text", "one"}, {"new_text", "1"}},
         "Error (failed): src/menu.js: changed since you last read it; read the whole file again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        auto reply = tool(*ctx, c.tool, c.args);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, c.reply);
    }
    EXPECT_EQ(read_file(root() / "src/other.js"), "other\n");
    EXPECT_TRUE(actions().empty());
    EXPECT_EQ(changed_files(), "[]");
    EXPECT_TRUE(new_events().empty());
    EXPECT_EQ(ctx->call_counter.load(), 0u);
}

TEST_F(DirectJobTest, TheChatIsReadAgainAtEveryChange) {
    struct Case {
        std::string update;
    };
    const std::vector<Case> cases = {
        {"UPDATE chat_sessions SET approval = 'manual'"},
        {"UPDATE chat_sessions SET approval = 'plan'"},
        {"UPDATE chat_sessions SET access = 'ask'"},
        {"DELETE FROM chat_sessions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.update);
        auto ctx = context();
        exec("SAVEPOINT mode");
        exec(c.update);
        // A read still works; the next change stops the job.
        ASSERT_TRUE(tool(*ctx, "workspace_read", {{"path", "src/menu.js"}}));
        auto edited = tool(*ctx, "edit_file",
                           {{"path", "src/menu.js"}, {"old_text", "two"}, {"new_text", "2"}});
        ASSERT_FALSE(edited);
        EXPECT_EQ(edited.error(),
                  (TeamToolFailure{"the chat's Mode no longer allows direct changes",
                                   TeamFailureCode::Cancelled, false}));
        exec("ROLLBACK TO mode");
        exec("RELEASE mode");
        EXPECT_EQ(read_file(root() / "src/menu.js"), "one\ntwo\n");
        EXPECT_EQ(changed_files(), "[]");
    }
    // Delegated below edit, it never may.
    auto ctx = context();
    ctx->leader_access = Access::Ask;
    ASSERT_TRUE(tool(*ctx, "workspace_read", {{"path", "src/menu.js"}}));
    EXPECT_EQ(tool(*ctx, "write_file", {{"path", "src/new.js"}, {"content", "x"}}).error().text,
              "the chat's Mode no longer allows direct changes");
    ctx->leader_access = Access::Edit;
    ctx->cancel.cancel();
    EXPECT_EQ(tool(*ctx, "write_file", {{"path", "src/new.js"}, {"content", "x"}}).error(),
              (TeamToolFailure{"stopped", TeamFailureCode::Cancelled, false}));
    EXPECT_TRUE(actions().empty());
}

TEST_F(DirectJobTest, AFailedChangeKeepsItsPathAndSendsOnlyTheActionUpdate) {
    auto ctx = context();
    ASSERT_TRUE(tool(*ctx, "workspace_read", {{"path", "src/menu.js"}}));
    (void)new_events();
    tools->fail_execute = true;
    auto reply =
        tool(*ctx, "edit_file", {{"path", "src/menu.js"}, {"old_text", "two"}, {"new_text", "2"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, "Error (failed): disk full");
    std::vector<json> events = new_events();
    ASSERT_EQ(types(events), std::vector<std::string>{"tool_action_updated"});
    EXPECT_EQ(events[0]["action"]["status"], "failed");
    EXPECT_EQ(events[0]["action"]["error"], "disk full");
    EXPECT_EQ(changed_files(), R"(["src/menu.js"])");
    EXPECT_EQ(actions(), std::vector<std::string>{"job1:1 failed edit_file"});
}

TEST_F(DirectJobTest, TheCallSeesOtherJobsLocksButNotItsOwn) {
    state().team_runtime.with([&](TeamRuntimeData& runtime) {
        TeamJobEntry own;
        own.job_id = std::string(kJob);
        own.session_id = session_id;
        own.workspace_id = workspace_id;
        own.state = TeamJobRunning{};
        ASSERT_TRUE(register_team_job(runtime, own, workspace_id, session_id, {"src/menu.js"}));
        TeamJobEntry other = own;
        other.job_id = "job2";
        ASSERT_TRUE(register_team_job(runtime, other, workspace_id, session_id, {"src/third.js"}));
    });
    auto ctx = context();
    ASSERT_TRUE(tool(*ctx, "workspace_read", {{"path", "src/menu.js"}}));
    EXPECT_EQ(tools->seen_locks, (std::map<std::string, agent::FileLock>{
                                     {"src/third.js", {"job2", agent::FilesBusy::Running}}}));
    auto edited =
        tool(*ctx, "edit_file", {{"path", "src/menu.js"}, {"old_text", "two"}, {"new_text", "2"}});
    ASSERT_TRUE(edited);
    EXPECT_EQ(read_file(root() / "src/menu.js"), "one\n2\n");
}

TEST_F(DirectJobTest, TheAnswerWaitsForAChangeInProgressAndBarsLaterOnes) {
    auto ctx = context({"src/menu.js"});
    ASSERT_TRUE(tool(*ctx, "workspace_read", {{"path", "src/menu.js"}}));
    std::promise<void> inside;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    tools->before_execute = [&] {
        inside.set_value();
        released.wait();
    };
    std::future<WorkerCallResult> change = std::async(std::launch::async, [&] {
        return tool(*ctx, "edit_file",
                    {{"path", "src/menu.js"}, {"old_text", "two"}, {"new_text", "2"}});
    });
    inside.get_future().wait();
    std::future<DirectAnswer> answer = std::async(std::launch::async, [&] {
        return finish_direct_answer("w1 on Box", std::string(R"({"notes": " done "})"), *ctx);
    });
    // The answer cannot finish while the change holds the state lock.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    ASSERT_TRUE(change.get());
    DirectAnswer finished = answer.get();
    ASSERT_TRUE(finished.outcome);
    EXPECT_EQ(*finished.outcome, "done");
    EXPECT_EQ(finished.changes.files, std::vector<std::string>{"src/menu.js"});
    EXPECT_EQ(finished.changes.diff,
              "--- a/src/menu.js\n+++ b/src/menu.js\n@@ -1,2 +1,2 @@\n one\n-two\n+2\n");

    tools->before_execute = nullptr;
    ASSERT_TRUE(tool(*ctx, "workspace_read", {{"path", "src/menu.js"}}));
    EXPECT_EQ(
        tool(*ctx, "edit_file", {{"path", "src/menu.js"}, {"old_text", "one"}, {"new_text", "1"}})
            .error(),
        (TeamToolFailure{"stopped", TeamFailureCode::Cancelled, false}));
}

// ---- The answer ----

TEST_F(DirectJobTest, TheAnswerListsCreatedDeletedAndChangedFilesButNotRestoredOnes) {
    auto ctx = context({"src/menu.js", "src/new.js", "src/old.js", "src/other.js", "src/never.js"});
    write_file(root() / "src/new.js", "made\n");
    fs::remove(root() / "src/old.js");
    write_file(root() / "src/other.js", "changed\n");
    write_file(root() / "src/other.js", "other\n");
    write_file(root() / "src/menu.js", "one\nTWO\n");
    DirectAnswer answer = finish_direct_answer("w1 on Box", std::string(R"({"notes":"ok"})"), *ctx);
    EXPECT_EQ(answer.changes.files,
              (std::vector<std::string>{"src/menu.js", "src/new.js", "src/old.js"}));
    EXPECT_EQ(answer.changes.diff,
              "--- a/src/menu.js\n+++ b/src/menu.js\n@@ -1,2 +1,2 @@\n one\n-two\n+TWO\n"
              "--- /dev/null\n+++ b/src/new.js\n@@ -0,0 +1 @@\n+made\n"
              "--- a/src/old.js\n+++ b/src/old.js\n@@ -1 +0,0 @@\n-old\n");
    EXPECT_FALSE(answer.changes.cut);
}

TEST_F(DirectJobTest, TheAnswerIsReadAsNotesAlone) {
    auto ctx = context({"src/menu.js"});
    write_file(root() / "src/menu.js", "changed\n");
    using Outcome = Expected<std::string, TeamToolFailure>;
    const TeamToolFailure timed_out{"w1 on Box did not finish in time",
                                    TeamFailureCode::BudgetExceeded, true};
    struct Case {
        Outcome given;
        Outcome expected;
    };
    const std::vector<Case> cases = {
        {std::string("{\"notes\": \"\\n  done, I think \\n\"}"), std::string("done, I think")},
        {std::string("<think>hm</think>{\"notes\":\"\"}"), std::string("")},
        {std::string(R"({"notes":"x","files":[]})"),
         unexpected(TeamToolFailure{"w1 on Box answered, but the answer does not match the schema: "
                                    "unknown field `files`, expected `notes`",
                                    TeamFailureCode::InvalidResult, false})},
        {std::string(R"({"note":"x"})"),
         unexpected(TeamToolFailure{"w1 on Box answered, but the answer does not match the schema: "
                                    "unknown field `note`, expected `notes`",
                                    TeamFailureCode::InvalidResult, false})},
        {std::string(R"({"declined": true, "reason": "too big"})"),
         unexpected(TeamToolFailure{"w1 on Box declined: too big", TeamFailureCode::WorkerDeclined,
                                    false})},
        {std::string("sure"),
         unexpected(TeamToolFailure{"w1 on Box answered, but the answer is not a JSON object",
                                    TeamFailureCode::InvalidResult, false})},
        {unexpected(timed_out), unexpected(timed_out)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given ? *c.given : c.given.error().text);
        DirectAnswer answer = finish_direct_answer("w1 on Box", c.given, *ctx);
        EXPECT_EQ(answer.outcome, c.expected)
            << (answer.outcome ? *answer.outcome : answer.outcome.error().text);
        // Whatever the answer, what changed is listed.
        EXPECT_EQ(answer.changes.files, std::vector<std::string>{"src/menu.js"});
    }
}

TEST(DirectDiffCut, KeepsWholeLinesWithinTheLimit) {
    const std::string line(99, 'x');  // 100 bytes with its line break
    std::string diff;
    for (int i = 0; i < 600; ++i)
        diff += line + "\n";
    struct Case {
        std::string diff;
        std::size_t kept;
        bool cut;
    };
    const std::string long_line(60001, 'y');
    // A character of four bytes straddling byte 60000, after 59998 bytes of whole lines.
    const std::string straddle = std::string(59997, 'z') + "\n" + "ab" + "\xF0\x9F\xA4\x96" + "\n";
    const std::vector<Case> cases = {
        {diff, 60000, false},
        {diff + "!", 60000, true},
        {diff.substr(0, 59990) + "\n" + std::string(20, 'q') + "\n", 59991, true},
        {long_line + "\n", 0, true},
        {long_line, 0, true},
        {straddle, 59998, true},
    };
    for (const Case& c : cases) {
        bool cut = false;
        const std::string kept = cut_direct_diff(c.diff, agent::kDirectDiffLimitBytes, cut);
        EXPECT_EQ(kept.size(), c.kept);
        EXPECT_EQ(kept, c.diff.substr(0, c.kept));
        EXPECT_EQ(cut, c.cut);
    }
}

TEST_F(DirectJobTest, ResultStepStoresTheChangedFilesAndWordsTheResult) {
    struct Case {
        std::vector<std::string> edits;  // owned files the worker rewrote
        Expected<std::string, TeamToolFailure> outcome;
        std::string json_keys;
        std::string summary;
        std::string stored;
        std::string notes;
    };
    const TeamToolFailure timed_out{"timed out", TeamFailureCode::BudgetExceeded, true};
    const std::vector<Case> cases = {
        {{},
         std::string(R"({"notes":" nothing to do "})"),
         "notes",
         "changed nothing",
         "[]",
         "nothing to do"},
        {{"src/menu.js"},
         unexpected(timed_out),
         "notes files diff",
         "changed 1 file directly",
         R"(["src/menu.js"])",
         ""},
        {{"src/menu.js", "src/new.js"},
         std::string(R"({"notes":"both"})"),
         "notes files diff",
         "changed 2 files directly",
         R"(["src/menu.js","src/new.js"])",
         "both"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.summary);
        auto ctx = context({"src/menu.js", "src/new.js"});
        for (const std::string& path : c.edits)
            write_file(root() / path, "rewritten\n");
        DirectResult result = direct_result_step(state(), "w1 on Box", c.outcome, *ctx);
        EXPECT_EQ(result.summary, c.summary);
        EXPECT_EQ(changed_files(), c.stored);
        const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(result.result_json);
        std::string keys;
        for (const auto& [key, value] : doc.items())
            keys += (keys.empty() ? "" : " ") + key;
        EXPECT_EQ(keys, c.json_keys);
        EXPECT_EQ(doc["notes"], c.notes);
        EXPECT_EQ(result.notes.has_value(), c.outcome.has_value());
        test_support::git_in(root(), {"checkout", "--", "."});
        fs::remove(root() / "src/new.js");
    }
}

// ---- The decision ----

class DirectDecisionTest : public DirectJobTest {
  protected:
    DirectDecisionTest() {
        exec(
            "INSERT INTO model_profiles (provider_id, model_id, direct_edits) VALUES ('p1', "
            "'w1', 1)");
        TeamJobEntry entry;
        entry.job_id = std::string(kJob);
        entry.session_id = session_id;
        entry.workspace_id = workspace_id;
        entry.state = TeamJobRunning{};
        state().team_runtime.with([&](TeamRuntimeData& runtime) { runtime.jobs.push_back(entry); });
        RunInput run{.provider_id = "p1",
                     .workspace_id = workspace_id,
                     .task_id = "t1",
                     .may_change_files = false,
                     .team_job = true};
        EXPECT_TRUE(register_run(state(), "job:t1", run).has_value());
    }

    DirectDecisionInput input() {
        DirectDecisionInput made;
        made.job_id = std::string(kJob);
        made.session_id = session_id;
        made.workspace_id = workspace_id;
        made.run_key = "job:t1";
        made.provider_id = "p1";
        made.model_id = "w1";
        made.use_tools = true;
        made.spec.job_type = JobType::CodeTask;
        made.spec.instructions = "Rename the menu.";
        made.spec.owned_files = {"src/menu.js", "src/new.js"};
        made.leader_access = Access::Edit;
        return made;
    }

    DirectDecision decide(const DirectDecisionInput& given) {
        return decide_direct(
            state(), given,
            [&](const agent::ToolContext& tool_context, const std::vector<std::string>& owned,
                const std::vector<agent::JobFile>&) -> Expected<DirectSetup, agent::ToolError> {
                ++prepared;
                if (prepare_error)
                    return unexpected(*prepare_error);
                DirectSetup setup;
                setup.read_record = std::make_shared<agent::WorkerFileRecord>(owned);
                agent::ToolContext with_record = tool_context;
                with_record.worker_job = setup.read_record;
                setup.tool_context = std::make_shared<const agent::ToolContext>(with_record);
                for (const std::string& path : owned)
                    setup.snapshots.push_back({path, std::nullopt});
                return setup;
            });
    }

    std::string note() { return column("SELECT coalesce(direct_note, 'NULL') FROM team_jobs"); }
    std::size_t git_runs() {
        return fs::exists(git_log()) ? test_support::read_git_records(git_log()).size() : 0;
    }
    std::optional<std::string> claim() { return state().runs.find("job:t1")->edits_for; }

    int prepared = 0;
    std::optional<agent::ToolError> prepare_error;
};

TEST_F(DirectDecisionTest, NoDecisionAndNoNoteOutsideDirectCodeTasks) {
    struct Case {
        const char* name;
        std::function<void(DirectDecisionInput&)> change;
        std::string setup_sql;
    };
    const std::vector<Case> cases = {
        {"another job type",
         [](DirectDecisionInput& in) { in.spec.job_type = JobType::WriteUnitTest; }, ""},
        {"a reworked job", [](DirectDecisionInput& in) { in.tries = 2; }, ""},
        {"a worker without direct edits, even in manual", [](DirectDecisionInput&) {},
         "UPDATE model_profiles SET direct_edits = 0"},
        {"another worker", [](DirectDecisionInput& in) { in.model_id = "w2"; }, ""},
    };
    fs::remove(git_log());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("SAVEPOINT c");
        if (!c.setup_sql.empty()) {
            exec(c.setup_sql);
            exec("UPDATE chat_sessions SET approval = 'manual'");
        }
        DirectDecisionInput given = input();
        c.change(given);
        EXPECT_TRUE(std::holds_alternative<NotDirect>(decide(given)));
        EXPECT_EQ(note(), "NULL");
        exec("ROLLBACK TO c");
        exec("RELEASE c");
    }
    EXPECT_EQ(git_runs(), 0u);
}

TEST_F(DirectDecisionTest, NotesComeInTheirOrderAndReleaseTheClaim) {
    struct Case {
        const char* name;
        std::string sql;  // undone after the case
        std::function<void(DirectDecisionTest&, DirectDecisionInput&)> change;
        std::string note;
        bool asks_git;
        bool row_kept = true;  // deleting the chat or the action takes the job's row with it
    };
    auto none = [](DirectDecisionTest&, DirectDecisionInput&) {};
    const std::vector<Case> cases = {
        {"untested, even in plan", "UPDATE chat_sessions SET approval = 'plan'",
         [](DirectDecisionTest&, DirectDecisionInput& in) { in.use_tools = false; },
         "the worker has not passed the tool test", false},
        {"plan", "UPDATE chat_sessions SET approval = 'plan'", none,
         "this chat's access mode does not allow changing files", false},
        {"delegated under ask", "",
         [](DirectDecisionTest&, DirectDecisionInput& in) { in.leader_access = Access::Ask; },
         "this chat's access mode does not allow changing files", false},
        {"manual", "UPDATE chat_sessions SET approval = 'manual'", none,
         "file changes in this chat need the user's approval, or are off", false},
        {"a missing chat", "DELETE FROM chat_sessions", none,
         "file changes in this chat need the user's approval, or are off", false, false},
        {"Git off", "UPDATE workspaces SET git_enabled = 0", none, "Git is off for this workspace",
         false},
        {"an owned file with an uncommitted change", "",
         [this](DirectDecisionTest&, DirectDecisionInput&) {
             write_file(root() / "src/menu.js", "edited\n");
         },
         "some of its files have uncommitted changes, so Git couldn't restore them", true},
        {"another chat's run that may change files", "",
         [this](DirectDecisionTest&, DirectDecisionInput&) {
             RunInput other{.provider_id = "p1",
                            .workspace_id = workspace_id,
                            .task_id = std::nullopt,
                            .may_change_files = true,
                            .team_job = false};
             ASSERT_TRUE(register_run(state(), "other-chat", other).has_value());
         },
         "another run is changing this workspace", true},
        {"the team_delegate action gone", "DELETE FROM tool_actions", none,
         "its team_delegate call is gone", true, false},
        {"files that cannot be prepared", "",
         [this](DirectDecisionTest&, DirectDecisionInput&) {
             prepare_error =
                 agent::ToolError{agent::ToolErrorKind::NotAllowed, ".env may hold secrets"};
         },
         "its files can't be changed directly: .env may hold secrets", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("SAVEPOINT c");
        if (!c.sql.empty())
            exec(c.sql);
        DirectDecisionInput given = input();
        c.change(*this, given);
        fs::remove(git_log());
        DirectDecision decision = decide(given);
        ASSERT_TRUE(std::holds_alternative<DirectNote>(decision));
        EXPECT_EQ(std::get<DirectNote>(decision).text, c.note);
        if (c.row_kept) {
            EXPECT_EQ(note(), c.note);
            EXPECT_EQ(column("SELECT CAST(direct AS TEXT) FROM team_jobs"), "0");
        }
        EXPECT_EQ(git_runs() > 0, c.asks_git);
        EXPECT_EQ(claim(), std::nullopt);
        exec("ROLLBACK TO c");
        exec("RELEASE c");
        exec("UPDATE team_jobs SET direct_note = NULL");
        test_support::git_in(root(), {"checkout", "--", "."});
        unregister_run(state(), "other-chat");
        prepare_error.reset();
    }
    EXPECT_EQ(prepared, 1);
}

TEST_F(DirectDecisionTest, GoingAheadClaimsTheWorkspaceAndMarksTheJob) {
    // The leader chat's own reply and its other direct job do not hold it off.
    RunInput lead{.provider_id = "p1",
                  .workspace_id = workspace_id,
                  .task_id = std::nullopt,
                  .may_change_files = true,
                  .team_job = false};
    ASSERT_TRUE(register_run(state(), session_id, lead).has_value());
    DirectDecisionInput given = input();
    given.spec.owned_files = {"src/menu.js", "src/brand-new.js"};
    DirectDecision decision = decide(given);
    ASSERT_TRUE(std::holds_alternative<DirectGoAhead>(decision));
    const DirectGoAhead& go = std::get<DirectGoAhead>(decision);
    EXPECT_EQ(claim(), session_id);
    EXPECT_EQ(column("SELECT CAST(direct AS TEXT) FROM team_jobs"), "1");
    EXPECT_EQ(note(), "NULL");
    EXPECT_TRUE(state().team_runtime.with(
        [](const TeamRuntimeData& runtime) { return runtime.jobs[0].direct; }));
    EXPECT_EQ(worker_changing_files(state(), workspace_id),
              "a worker is changing files in this workspace (job job1); wait for it to finish");
    EXPECT_EQ(go.context->message_id, message_id);
    EXPECT_EQ(go.context->provenance, (storage::Provenance{"job1", JobType::CodeTask, "p1", "w1"}));
    EXPECT_EQ(go.context->call_counter.load(), 0u);
    EXPECT_EQ(go.prompt, direct_worker_prompt(given.spec));
    EXPECT_TRUE(go.prompt.system.starts_with(
        "You are a worker model inside Praxle, a coding assistant. A lead model gave you one "
        "job: write the code its instructions describe, in the files you own."));
    EXPECT_TRUE(go.prompt.system.ends_with(
        "- If the job is beyond you, or the input is not what the instructions describe, answer "
        "{\"declined\": true, \"reason\": \"<why, in one sentence>\"} instead."));
    EXPECT_NE(go.prompt.user.find("Rename the menu."), std::string::npos);
}

// ---- The run of a direct job ----

using test_support::RecordedRequest;
using test_support::ScriptedReply;
using test_support::ScriptedToolCall;

ScriptedReply tool_turn(const std::string& name, const json& args) {
    ScriptedReply reply;
    reply.tool_calls = {ScriptedToolCall{"call-" + name, name, {args.dump()}}};
    reply.finish_reason = "tool_calls";
    return reply;
}

test_support::FakeModel worker_model() {
    test_support::FakeModel model;
    model.id = "w1";
    model.context_length = 32768;
    return model;
}

ScriptedReply answer_turn(std::string text) {
    ScriptedReply reply;
    reply.content = {std::move(text)};
    return reply;
}

// The whole run of a code_task on a worker allowed to change files, against a worker model on
// loopback that reads its owned file, edits it, tries another file and answers.
class DirectRunTest : public DirectJobTest {
  protected:
    DirectRunTest() {
        exec(
            "INSERT INTO model_profiles (provider_id, model_id, direct_edits) VALUES ('p1', "
            "'w1', 1)");
        exec("UPDATE providers SET base_url = '" + worker.base_url() + "' WHERE id = 'p1'");
        {
            DatabaseLock lock = state().db.lock();
            EXPECT_TRUE(storage::replace_team_leader(lock.connection(), {"p1", "lead"},
                                                     std::nullopt, "2025-01-01T00:00:00.000Z"));
            EXPECT_TRUE(storage::add_team_worker(lock.connection(), {"p1", "w1"},
                                                 "2025-01-01T00:00:01.000Z"));
        }
        exec("UPDATE team_jobs SET owned_files = '[\"src/menu.js\"]'");
        TeamJobEntry entry;
        entry.state = TeamJobWaiting{"Box"};
        entry.job_id = std::string(kJob);
        entry.session_id = session_id;
        entry.workspace_id = workspace_id;
        entry.provider_id = "p1";
        entry.model_id = "w1";
        entry.cancel = cancel;
        entry.job_type = JobType::CodeTask;
        auto registered = state().team_runtime.with([&](TeamRuntimeData& runtime) {
            return register_team_job(runtime, std::move(entry), workspace_id, session_id,
                                     agent::list_job_lock_paths({"src/menu.js"}));
        });
        EXPECT_TRUE(registered);
        worker.set_reply_handler([this](const RecordedRequest&) {
            switch (++turns) {
                case 1:
                    return tool_turn("workspace_read", {{"path", "src/menu.js"}});
                case 2:
                    return tool_turn(
                        "edit_file",
                        {{"path", "src/menu.js"}, {"old_text", "two"}, {"new_text", "2"}});
                case 3:
                    return tool_turn("write_file",
                                     {{"path", "src/other.js"}, {"content", "taken\n"}});
                default:
                    return answer_turn(R"({"notes": " done "})");
            }
        });
    }

    JobRunInput run_input() {
        JobRunInput input;
        input.job_id = std::string(kJob);
        input.session_id = session_id;
        input.workspace_id = workspace_id;
        input.worker.worker = {"p1", "w1"};
        input.worker.use_tools = true;
        input.title = "w1 on Box";
        input.spec.job_type = JobType::CodeTask;
        input.spec.instructions = "Rename the menu.";
        input.spec.owned_files = {"src/menu.js"};
        input.task.id = "t1";
        input.cancel = cancel;
        input.leader_access = Access::Edit;
        input.prompt = agent::build_worker_prompt(input.spec);
        return input;
    }

    std::optional<TeamJobState> final_state() {
        return state().team_runtime.with(
            [&](TeamRuntimeData& runtime) -> std::optional<TeamJobState> {
                for (const TeamJobEntry& entry : runtime.jobs)
                    if (entry.job_id == kJob)
                        return entry.state;
                return std::nullopt;
            });
    }

    std::vector<std::string> offered_tools(const RecordedRequest& request) {
        std::vector<std::string> names;
        for (const json& tool_json : request.json().value("tools", json::array()))
            names.push_back(tool_json["function"]["name"]);
        return names;
    }

    test_support::FakeModelServer worker{test_support::ServerFlavor::Vllm, {worker_model()}};
    CancellationToken cancel;
    std::atomic<int> turns{0};
};

TEST_F(DirectRunTest, AnAllowedWorkerChangesItsOwnFileAndTheLeaderReadsTheDiff) {
    run_team_job(commands.app, run_input());

    EXPECT_EQ(read_file(root() / "src/menu.js"), "one\n2\n");
    EXPECT_EQ(read_file(root() / "src/other.js"), "other\n");

    auto sent = worker.requests_to("/v1/chat/completions");
    ASSERT_EQ(sent.size(), 4U);
    EXPECT_EQ(offered_tools(sent[0]),
              (std::vector<std::string>{"workspace_list", "workspace_read", "workspace_search",
                                        "edit_file", "write_file"}));
    EXPECT_NE(sent[0].body.find("edit_file or write_file to change files"), std::string::npos);
    // The refused write went back to the worker as its tool message.
    const json last_tool = sent[3].json()["messages"].back();
    EXPECT_EQ(last_tool["role"], "tool");
    EXPECT_TRUE(last_tool["content"].get<std::string>().starts_with("Error")) << last_tool;

    auto state_now = final_state();
    ASSERT_TRUE(state_now);
    const auto* done = std::get_if<TeamJobDone>(&*state_now);
    ASSERT_NE(done, nullptr);
    EXPECT_NE(done->result.find("changed 1 file directly"), std::string::npos) << done->result;
    EXPECT_NE(done->model_result.find("Its notes: done"), std::string::npos) << done->model_result;
    EXPECT_NE(done->model_result.find("Its changes are already in the project: src/menu.js."),
              std::string::npos)
        << done->model_result;
    EXPECT_NE(done->model_result.find("-two\n+2\n"), std::string::npos) << done->model_result;

    EXPECT_EQ(column("SELECT direct || '|' || status || '|' || changed_files || '|' || "
                     "coalesce(direct_note, 'NULL') FROM team_jobs WHERE id = 'job1'"),
              R"(1|done|["src/menu.js"]|NULL)");
    const json result = json::parse(column("SELECT result FROM team_jobs WHERE id = 'job1'"));
    EXPECT_EQ(result["notes"], "done");
    EXPECT_EQ(result["files"], json::array({"src/menu.js"}));
    // The worker's change is an action of the leader's chat; the refused write changed nothing.
    EXPECT_EQ(actions(), (std::vector<std::string>{"job1:1 done edit_file"}));
    // The slot and the workspace claim ended with the run; the locks went with the job.
    EXPECT_TRUE(state().runs.snapshot().empty());
    state().team_runtime.with(
        [&](TeamRuntimeData& runtime) { EXPECT_FALSE(runtime.lock_owners.contains("job1")); });
}

TEST_F(DirectRunTest, AnUncommittedOwnedFileGivesTheOrdinaryRunWithItsNote) {
    write_file(root() / "src/menu.js", "one\ntwo\nthree\n");
    worker.set_reply_handler([](const RecordedRequest&) {
        return answer_turn(R"({"declined": true, "reason": "no"})");
    });
    run_team_job(commands.app, run_input());

    EXPECT_EQ(column("SELECT direct || '|' || coalesce(direct_note, 'NULL') FROM team_jobs"),
              "0|some of its files have uncommitted changes, so Git couldn't restore them");
    auto sent = worker.requests_to("/v1/chat/completions");
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(offered_tools(sent[0]),
              (std::vector<std::string>{"workspace_list", "workspace_read", "workspace_search"}));
    EXPECT_EQ(sent[0].body.find("edit_file or write_file"), std::string::npos);
    EXPECT_EQ(read_file(root() / "src/menu.js"), "one\ntwo\nthree\n");
    EXPECT_TRUE(state().runs.snapshot().empty());
}

TEST_F(DirectRunTest, AStoppedChangeEndsTheJobAndReleasesTheClaim) {
    // The chat leaves the edit modes while the worker works: its next change stops the job.
    worker.set_reply_handler([this](const RecordedRequest&) {
        switch (++turns) {
            case 1:
                return tool_turn("workspace_read", {{"path", "src/menu.js"}});
            case 2:
                exec("UPDATE chat_sessions SET approval = 'manual'");
                return tool_turn("edit_file",
                                 {{"path", "src/menu.js"}, {"old_text", "two"}, {"new_text", "2"}});
            default:
                return answer_turn(R"({"notes": "never"})");
        }
    });
    run_team_job(commands.app, run_input());

    EXPECT_EQ(worker.count("/v1/chat/completions"), 2U);
    EXPECT_EQ(read_file(root() / "src/menu.js"), "one\ntwo\n");
    auto state_now = final_state();
    ASSERT_TRUE(state_now);
    const auto* failed = std::get_if<TeamJobFailed>(&*state_now);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->failure.text, kModeNoLongerAllows);
    EXPECT_EQ(failed->failure.code, TeamFailureCode::Cancelled);
    EXPECT_EQ(column("SELECT direct || '|' || status || '|' || changed_files FROM team_jobs"),
              "1|cancelled|[]");
    EXPECT_EQ(json::parse(column("SELECT result FROM team_jobs"))["notes"], "");
    EXPECT_TRUE(state().runs.snapshot().empty());
}

TEST_F(DirectRunTest, AToolCallThatThrowsTellsTheWorkerAndTheJobGoesOn) {
    tools->before_execute = [] { throw std::runtime_error("disk on fire"); };
    worker.set_reply_handler([this](const RecordedRequest&) {
        return ++turns == 1 ? tool_turn("workspace_read", {{"path", "src/menu.js"}})
                            : answer_turn(R"({"notes": "could not read"})");
    });
    run_team_job(commands.app, run_input());

    auto sent = worker.requests_to("/v1/chat/completions");
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[1].json()["messages"].back()["content"], "Error (failed): disk on fire");
    EXPECT_EQ(column("SELECT status || '|' || result FROM team_jobs"),
              R"(done|{"notes":"could not read"})");
    EXPECT_TRUE(state().runs.snapshot().empty());
}

TEST_F(DirectRunTest, ARequestThatThrowsAfterAnEditFailsNamingTheChangedFiles) {
    // The worker edits its file; the reasoning of its next turn makes the event delivery throw,
    // which unwinds out of the worker request itself.
    commands.shell.on_emit = [](const std::string& payload) {
        if (payload.find("\"providers_changed\"") != std::string::npos)
            throw std::runtime_error("the window went away");
    };
    worker.set_reply_handler([this](const RecordedRequest&) {
        switch (++turns) {
            case 1:
                return tool_turn("workspace_read", {{"path", "src/menu.js"}});
            case 2:
                return tool_turn("edit_file",
                                 {{"path", "src/menu.js"}, {"old_text", "two"}, {"new_text", "2"}});
            default: {
                ScriptedReply reply = answer_turn(R"({"notes": "never read"})");
                reply.reasoning = {"thinking"};
                return reply;
            }
        }
    });
    run_team_job(commands.app, run_input());

    EXPECT_EQ(worker.count("/v1/chat/completions"), 3U);
    EXPECT_EQ(read_file(root() / "src/menu.js"), "one\n2\n");
    auto state_now = final_state();
    ASSERT_TRUE(state_now);
    const auto* failed = std::get_if<TeamJobFailed>(&*state_now);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->failure.code, TeamFailureCode::Failed);
    EXPECT_NE(failed->failure.text.find("It did not finish normally: the window went away."),
              std::string::npos)
        << failed->failure.text;
    EXPECT_NE(failed->failure.text.find("Its changes are already in the project: src/menu.js."),
              std::string::npos)
        << failed->failure.text;
    EXPECT_EQ(column("SELECT status || '|' || changed_files || '|' || result FROM team_jobs"),
              R"(failed|["src/menu.js"]|{"notes":"","files":["src/menu.js"],"diff":""})");
    // The claim and the slot ended with the run, the file locks with the job.
    EXPECT_TRUE(state().runs.snapshot().empty());
    state().team_runtime.with(
        [&](TeamRuntimeData& runtime) { EXPECT_FALSE(runtime.lock_owners.contains("job1")); });
}

}  // namespace
}  // namespace praxle::desktop
