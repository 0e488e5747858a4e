// The agent tools through the whole reply loop: a model on the loopback fake server reads,
// searches, edits, runs the tests and commits in a Git workspace, each change approved by the
// user from another thread; what each request carries and what lands on disk and in Git.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "context/prompt_sources.hpp"
#include "praxle/agent/agent_tools.hpp"
#include "praxle/agent/program_runner.hpp"
#include "praxle/agent/tool_definitions.hpp"
#include "praxle/platform/sandbox.hpp"
#include "praxle/storage/settings.hpp"
#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/git_fixtures.hpp"
#include "praxle/test_support/scoped_env.hpp"
#include "reply/agent_run.hpp"
#include "reply/tests/reply_server_fixture.hpp"
#include "reply/tool_calls.hpp"

namespace praxle::desktop {
namespace {

namespace fs = std::filesystem;
using testing::json;
using namespace testing::served;

struct AgentToolsEndToEnd : ServedReplyTest {
    test_support::TempDir home;
    test_support::IsolatedGitConfig git_config{fs::canonical(home.path())};
    fs::path root;

    AgentToolsEndToEnd() {
        f.app.manage<agent::ToolPlanner>(agent_tools_planner(pack_skill_lookup()));
        root = f.query<std::string>("SELECT root_path FROM workspaces WHERE id = ?1", {workspace});
        test_support::make_repository(root,
                                      {{"src/greeting.txt", "Hello, world\n"},
                                       {"run_tests.sh", "#!/bin/sh\necho all tests passed\n"}});
        fs::permissions(root / "run_tests.sh", fs::perms::owner_all);
        test_support::git_in(root, {"update-index", "--chmod=+x", "run_tests.sh"});
        test_support::git_in(root, {"commit", "-qm", "executable"});
        f.exec("UPDATE workspaces SET git_enabled = 1 WHERE id = ?1", {workspace});
    }

    // Answers the next `count` approvals the reply waits for with `approve`.
    std::jthread answer(int count, bool approve) {
        return std::jthread([this, count, approve] {
            std::set<std::string> answered;
            for (int i = 0; i < count; ++i) {
                json waiting = f.sink.wait_for([&](const json& e) {
                    return is_action_update(e, "awaiting_approval") &&
                           !answered.contains(testing::action_id(e));
                });
                if (waiting.is_null())
                    return;
                answered.insert(testing::action_id(waiting));
                f.call(
                    "decide_action",
                    json{{"actionId", testing::action_id(waiting)}, {"approve", approve}}.dump());
            }
        });
    }

    std::vector<json> finished_actions() {
        std::vector<json> done;
        for (const json& event : f.sink.of_type("tool_action_updated")) {
            const std::string status = event["action"]["status"];
            if (status != "running" && status != "awaiting_approval")
                done.push_back(event["action"]);
        }
        return done;
    }
};

TEST_F(AgentToolsEndToEnd, ReadSearchEditRunAndCommit) {
    script({
        sse(tool_call("workspace_read", R"({"path":"src/greeting.txt"})", "c1")),
        sse(tool_call("workspace_search", R"({"query":"Hello"})", "c2")),
        sse(tool_call("edit_file",
                      R"({"path":"src/greeting.txt","old_text":"world","new_text":"Praxle"})",
                      "c3")),
        sse(tool_call("run_command", R"({"program":"./run_tests.sh"})", "c4")),
        sse(tool_call("git_commit", R"({"message":"Greet Praxle","paths":["src/greeting.txt"]})",
                      "c5")),
        sse(text("Done.")),
    });
    auto chat = f.add_chat(workspace, Access::Agent, Approval::Manual);
    auto request = f.start(chat, "change the greeting");
    std::jthread user = answer(3, true);
    ReplyOutcome outcome = run_reply(*request);
    user.join();
    EXPECT_EQ(outcome.kind, ReplyOutcome::Kind::Completed);

    EXPECT_EQ(test_support::read_file(root / "src/greeting.txt"), "Hello, Praxle\n");
    EXPECT_EQ(test_support::git_in(root, {"log", "-1", "--format=%s"}), "Greet Praxle\n");
    EXPECT_FALSE(f.sink.of_type("files_changed").empty());
    EXPECT_FALSE(f.sink.of_type("git_changed").empty());

    auto bodies = chat_requests();
    ASSERT_EQ(bodies.size(), 6u);
    json offered = json::array();
    for (std::size_t index = 0; index <= 9; ++index)
        offered.push_back(agent::build_tool_definition(index));
    for (const json& body : bodies)
        EXPECT_EQ(body["tools"], offered);
    EXPECT_TRUE(has_tool_message(bodies[1], "src/greeting.txt (1 line)\nHello, world"));
    EXPECT_TRUE(mentions(bodies[2], "src/greeting.txt:1: Hello, world"));
    EXPECT_TRUE(has_tool_message(bodies[3], "Applied: src/greeting.txt (+1 −1)"));
    EXPECT_TRUE(has_tool_message(bodies[4], "exit code 0\n--- stdout ---\nall tests passed\n\n"));
    const std::string short_hash = test_support::git_in(root, {"log", "-1", "--format=%h"});
    EXPECT_TRUE(has_tool_message(
        bodies[5],
        "Committed " + short_hash.substr(0, short_hash.size() - 1) + " \"Greet Praxle\""));

    auto done = finished_actions();
    ASSERT_EQ(done.size(), 5u);
    EXPECT_TRUE(done[3]["result"].get<std::string>().starts_with("exit code 0 in "));
    EXPECT_EQ(done[2]["decision"], "approved");
}

TEST_F(AgentToolsEndToEnd, FieldErrorsUnicodeMatchesAndEscapedNamesReachTheModel) {
    const std::string greek =
        "\u0395\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC \u03BA\u03B5\u03AF"
        "\u03BC\u03B5\u03BD\u03B1";
    test_support::write_file(root / "docs/greek.txt", greek + "\nplain\n");
    test_support::write_file(root / "docs/new\nline.py", "print(1)\n");
    script({
        sse(tool_call("workspace_read", R"("calc.py")", "c1")),
        sse(tool_call("workspace_search", R"({"query":"x","context":null})", "c2")),
        sse(tool_call("workspace_search",
                      "{\"query\":\"\u0395\u03BB\u03BB\u03B7\u03BD\\\\w+\","
                      "\"regex\":true}",
                      "c3")),
        sse(tool_call("workspace_list", R"({"path":"docs"})", "c4")),
        sse(tool_call("workspace_read", R"({"path":"docs/new\nline.py"})", "c5")),
        sse(text("Done.")),
    });
    auto chat = f.add_chat(workspace, Access::Agent, Approval::Manual);
    auto request = f.start(chat, "look around");
    EXPECT_EQ(run_reply(*request).kind, ReplyOutcome::Kind::Completed);

    auto bodies = chat_requests();
    ASSERT_EQ(bodies.size(), 6u);
    EXPECT_TRUE(has_tool_message(
        bodies[1],
        "Error (invalid_arguments): invalid type: string \"calc.py\", expected struct ReadArgs "
        "at line 1 column 9"));
    EXPECT_TRUE(has_tool_message(bodies[2],
                                 "Error (invalid_arguments): invalid type: null, expected u64 "
                                 "for `context` at line 1 column 27"));
    EXPECT_TRUE(mentions(bodies[3], "docs/greek.txt:1: " + greek)) << bodies[3].dump();
    EXPECT_TRUE(has_tool_message(bodies[4], "docs/greek.txt (" + std::to_string(greek.size() + 7) +
                                                " bytes)\ndocs/new\\nline.py (9 bytes)"))
        << bodies[4].dump();
    EXPECT_TRUE(has_tool_message(bodies[5], "docs/new\\nline.py (1 line)\nprint(1)"))
        << bodies[5].dump();

    std::vector<std::string> titles;
    for (const json& action : finished_actions())
        titles.push_back(action["summary"]);
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Read docs/new\\nline.py"), titles.end());
}

TEST_F(AgentToolsEndToEnd, ADeniedEditLeavesTheFileAlone) {
    script({
        sse(tool_call("edit_file",
                      R"({"path":"src/greeting.txt","old_text":"world","new_text":"x"})")),
        sse(text("Understood.")),
    });
    auto chat = f.add_chat(workspace, Access::Agent, Approval::Manual);
    auto request = f.start(chat);
    std::jthread user = answer(1, false);
    run_reply(*request);
    user.join();
    EXPECT_EQ(test_support::read_file(root / "src/greeting.txt"), "Hello, world\n");
    EXPECT_TRUE(has_tool_message(chat_requests()[1], kDeniedResult));
}

TEST_F(AgentToolsEndToEnd, AnOutsideReadWaitsEvenInBypassMode) {
    test_support::write_file(root.parent_path() / "outside.txt", "out there\n");
    script({sse(tool_call("workspace_read", R"({"path":"../outside.txt"})")), sse(text("Ok."))});
    auto chat = f.add_chat(workspace, Access::Agent, Approval::Bypass);
    auto request = f.start(chat);
    std::jthread user([&] {
        json waiting =
            f.sink.wait_for([](const json& e) { return is_action_update(e, "awaiting_approval"); });
        const std::string full = (root.parent_path() / "outside.txt").string();
        EXPECT_EQ(waiting["action"]["preview"]["reason"], full + " is outside the project");
        f.call("decide_action",
               json{{"actionId", testing::action_id(waiting)}, {"approve", true}}.dump());
    });
    run_reply(*request);
    user.join();
    EXPECT_TRUE(mentions(chat_requests()[1], "out there"));
}

// A folder outside the system's temporary folder, which the command sandbox replaces with an
// empty one: programs put here stay visible inside it.
struct OutsideTempFolder {
    fs::path path;
    OutsideTempFolder() {
        std::string name = "/var/tmp/praxle-fake-bin-XXXXXX";
        if (!::mkdtemp(name.data()))
            ADD_FAILURE() << "cannot make " << name;
        path = name;
    }
    ~OutsideTempFolder() {
        std::error_code error;
        fs::remove_all(path, error);
    }
    OutsideTempFolder(const OutsideTempFolder&) = delete;
    OutsideTempFolder& operator=(const OutsideTempFolder&) = delete;
};

// An Auto chat with commands kept inside the project and the real run_command: fake cargo and
// npm come first on PATH. Recognised tests and Git reads run unasked, inside the sandbox; the
// rest wait for the user (who denies them here).
struct AutoModeEndToEnd : AgentToolsEndToEnd {
    OutsideTempFolder bin;
    test_support::ScopedEnv env;
    agent::ToolServices services;

    AutoModeEndToEnd() {
        for (const char* name : {"cargo", "npm"}) {
            test_support::write_file(
                bin.path / name, std::string("#!/bin/sh\nmkdir -p target && echo ran > target/") +
                                     name + "\n{ echo escaped > '" +
                                     (bin.path / "escaped-").string() + name +
                                     "'; } 2>/dev/null\necho fake " + name + " \"$@\"\n");
            fs::permissions(bin.path / name, fs::perms::owner_all);
        }
        const char* path = std::getenv("PATH");
        env.set("PATH", bin.path.string() + ":" + (path ? path : "/usr/bin:/bin"));
        test_support::write_file(root / "Cargo.toml", "[package]\nname = \"x\"\n");
        test_support::write_file(root / "package.json", R"({"scripts":{"test":"node test.js"}})");
        test_support::write_file(root / "test.js", "console.log('ok')\n");
    }

    // The chat's one turn calls these five commands in order; the reply goes on to its end.
    void run_auto_turn() {
        ScriptedReply turn;
        turn.finish_reason = "tool_calls";
        const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
            {"cargo", {"test", "--release"}},
            {"npm", {"test"}},
            {"git", {"log", "--oneline"}},
            {"cargo", {"run"}},
            {"git", {"push"}},
        };
        for (std::size_t i = 0; i < commands.size(); ++i) {
            const json arguments{{"program", commands[i].first}, {"args", commands[i].second}};
            turn.tool_calls.push_back(test_support::ScriptedToolCall{
                "call_" + std::to_string(i), "run_command", {arguments.dump()}});
        }
        script({sse(turn), sse(text("Done."))});
        f.app.manage<agent::ToolPlanner>(agent::make_agent_tools(services));
        auto chat = f.add_chat(workspace, Access::Agent, Approval::Auto);
        chat_id = chat.id;
        auto request = f.start(chat, "check the project");
        ReplyOutcome outcome = run_reply(*request);
        EXPECT_EQ(outcome.kind, ReplyOutcome::Kind::Completed);
    }

    // The stored actions in call order: (status, decision).
    std::vector<std::pair<ActionStatus, std::string>> stored_actions() {
        DatabaseLock lock = f.state().db.lock();
        auto actions = storage::list_session_actions(lock.connection(), chat_id);
        EXPECT_TRUE(actions);
        std::vector<std::pair<ActionStatus, std::string>> out(5);
        for (const auto& action : actions.value_or(std::vector<storage::ToolAction>{}))
            out.at(std::stoul(action.call_id.substr(5))) = {action.status,
                                                            action.decision.value_or("")};
        return out;
    }

    // The result the model got for call `index`, from the request after the turn.
    std::string result_of(std::size_t index) {
        auto bodies = chat_requests();
        EXPECT_EQ(bodies.size(), 2u);
        for (const json& message : bodies.back()["messages"]) {
            if (message["role"] == "tool" &&
                message["tool_call_id"] == "call_" + std::to_string(index))
                return message["content"];
        }
        return "";
    }

    std::string chat_id;
};

platform::SandboxSupport unavailable_sandbox(std::string why) {
    platform::SandboxSupport support;
    support.unavailable = std::move(why);
    return support;
}

// The helper of the command sandbox is a program of its own in the tests.
const platform::SandboxSupport& probed_sandbox() {
#ifdef PRAXLE_SANDBOX_HELPER
    static const platform::SandboxSupport support =
        platform::probe_sandbox("/usr/bin/bwrap", PRAXLE_SANDBOX_HELPER);
#else
    static const platform::SandboxSupport support =
        unavailable_sandbox("no sandbox helper in this build");
#endif
    return support;
}

TEST_F(AutoModeEndToEnd, RecognisedCommandsRunInTheSandboxAndTheRestWait) {
    const platform::SandboxSupport& support = probed_sandbox();
    if (!support.available())
        GTEST_SKIP() << "the command sandbox cannot be set up here: " << support.unavailable;
    // The runner fixes its PATH on first use; this test must be the process's first runner.
    const std::string child_path = agent::command_environment("/bin/true", {}, "/").front();
    if (!child_path.starts_with("PATH=" + bin.path.string() + ":"))
        GTEST_SKIP() << "an earlier test fixed the child PATH; run this test on its own";
    services.sandbox_support = [] -> const platform::SandboxSupport& { return probed_sandbox(); };
    {
        DatabaseLock lock = f.state().db.lock();
        auto settings = storage::load_settings(lock.connection());
        ASSERT_TRUE(settings && settings->agent_confine_commands);
    }
    std::jthread user = answer(2, false);
    run_auto_turn();
    user.join();

    using Stored = std::pair<ActionStatus, std::string>;
    EXPECT_EQ(stored_actions(), (std::vector<Stored>{{ActionStatus::Done, "auto"},
                                                     {ActionStatus::Done, "auto"},
                                                     {ActionStatus::Done, "auto"},
                                                     {ActionStatus::Denied, "denied"},
                                                     {ActionStatus::Denied, "denied"}}));
    EXPECT_EQ(result_of(0), "exit code 0\n--- stdout ---\nfake cargo test --release\n\n");
    EXPECT_EQ(result_of(1), "exit code 0\n--- stdout ---\nfake npm test\n\n");
    const std::string log = result_of(2);
    EXPECT_TRUE(log.starts_with("exit code 0\n--- stdout ---\n")) << log;
    EXPECT_NE(log.find(" executable\n"), std::string::npos) << log;
    EXPECT_EQ(result_of(3), kDeniedResult);
    EXPECT_EQ(result_of(4), kDeniedResult);
    // Inside the sandbox the project was writable and nothing outside it was.
    EXPECT_EQ(test_support::read_file(root / "target/cargo"), "ran\n");
    EXPECT_EQ(test_support::read_file(root / "target/npm"), "ran\n");
    EXPECT_FALSE(fs::exists(bin.path / "escaped-cargo"));
    EXPECT_FALSE(fs::exists(bin.path / "escaped-npm"));
}

// Where the sandbox cannot be set up, the commands that would run unasked wait as well, and say
// why.
TEST_F(AutoModeEndToEnd, WithoutTheSandboxEveryCommandWaits) {
    static const platform::SandboxSupport missing =
        unavailable_sandbox("bubblewrap is not installed");
    services.sandbox_support = [] -> const platform::SandboxSupport& { return missing; };
    std::mutex mutex;
    std::vector<json> waited;
    f.sink.on_event([&](const json& event) {
        if (!is_action_update(event, "awaiting_approval"))
            return;
        std::lock_guard lock(mutex);
        waited.push_back(event["action"]);
    });
    std::jthread user = answer(5, false);
    run_auto_turn();
    user.join();
    f.sink.on_event({});

    for (const auto& [status, decision] : stored_actions()) {
        EXPECT_EQ(status, ActionStatus::Denied);
        EXPECT_EQ(decision, "denied");
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(waited.size(), 5u);
    const std::string reason =
        "this computer cannot keep commands inside the project (bubblewrap is not installed), so "
        "each command needs your approval";
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(waited[i]["preview"].value("outside", ""), reason) << i;
    for (std::size_t i = 3; i < 5; ++i)
        EXPECT_FALSE(waited[i]["preview"].contains("outside")) << i;
    EXPECT_FALSE(fs::exists(root / "target"));
}

}  // namespace
}  // namespace praxle::desktop
