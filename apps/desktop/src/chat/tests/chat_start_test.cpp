// Sending a message: the start of a reply.
#include <gtest/gtest.h>

#include "chat/chat_commands.hpp"
#include "chat/tests/chat_command_fixture.hpp"
#include "core/run_registry.hpp"

namespace praxle::desktop::testing {
namespace {

using test_support::GatePtr;
using test_support::Reply;
using test_support::ScriptedReply;

class ChatReplies : public ChatCommandFixture {
  protected:
    // The model server answers every chat request only once `gate` opens.
    GatePtr hold_replies() {
        auto& server = model_server();
        GatePtr gate = server.gate();
        ScriptedReply answer;
        answer.content = {"Done."};
        server.on("POST", server.chat_path(), [gate, answer](const auto&) {
            return Reply::pieces(test_support::openai_sse(answer)).hold(gate);
        });
        return gate;
    }

    Json send(const std::string& session_id, std::string_view content) {
        return ok("send_message", {{"sessionId", session_id}, {"content", content}});
    }

    // Stops the chat's reply and waits until it has unregistered.
    void finish(const std::string& session_id) {
        (void)cancel_session_run(state(), session_id);
        EXPECT_TRUE(wait_until_idle(session_id));
    }

    std::int64_t messages_of(const std::string& session_id) {
        return count("SELECT COUNT(*) FROM chat_messages WHERE session_id = ?1", {session_id});
    }
};

TEST_F(ChatReplies, SendStoresBothMessagesNamesTheChatAndAnnouncesUserFirst) {
    hold_replies();
    std::string chat = add_chat().id;
    const std::string content = "\n  \n   Fix the build  \nthen the tests";
    Json started = send(chat, content);

    EXPECT_EQ(keys(started), (std::vector<std::string>{"user", "assistant"}));
    const Json& user = started["user"];
    const Json& assistant = started["assistant"];
    EXPECT_EQ(user["role"], "user");
    EXPECT_EQ(user["content"], content);
    EXPECT_EQ(user["status"], "complete");
    EXPECT_EQ(assistant["role"], "assistant");
    EXPECT_EQ(assistant["content"], "");
    EXPECT_EQ(assistant["status"], "streaming");
    EXPECT_FALSE(assistant.contains("stage"));

    std::vector<Json> announced = events("chat_message_started");
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_EQ(announced[0]["message"], user);
    EXPECT_EQ(announced[1]["message"], assistant);
    EXPECT_EQ(scalar("SELECT title FROM chat_sessions WHERE id = ?1", {chat}), "Fix the build");
    EXPECT_EQ(
        scalar("SELECT id FROM chat_messages WHERE session_id = ?1 ORDER BY rowid LIMIT 1", {chat}),
        user["id"].get<std::string>());
    EXPECT_TRUE(is_session_running(state(), chat));
    finish(chat);
}

TEST_F(ChatReplies, OnlyAChatStillCalledNewChatIsNamed) {
    hold_replies();
    for (const char* title : {"new chat", "New chat ", "Mine"}) {
        SCOPED_TRACE(title);
        std::string chat = add_chat().id;
        exec("UPDATE chat_sessions SET title = ?2 WHERE id = ?1", {chat, title});
        send(chat, "Rename me");
        EXPECT_EQ(scalar("SELECT title FROM chat_sessions WHERE id = ?1", {chat}), title);
        finish(chat);
    }
}

TEST(ChatTitle, FirstNonBlankLineCutToSixtyCharacters) {
    const std::string sixty(60, 'a');
    std::string greek;
    for (int i = 0; i < 61; ++i)
        greek += "λ";
    struct Case {
        std::string content;
        std::string title;
    };
    const Case cases[] = {
        {"\n\n  Fix the build \nmore", "Fix the build"},
        {"\t\r\n\u00a0one\r\ntwo", "one"},
        {sixty, sixty},
        {sixty + "b", sixty + "…"},
        {greek, greek.substr(0, 120) + "…"},
        {"   padded  " + sixty, "padded  " + sixty.substr(0, 52) + "…"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(title_from_message(c.content), c.title);
    }
}

TEST(ChatStart, OnlyTheExactContinueTextLeavesTeamJobsRunning) {
    struct Case {
        const char* content;
        bool settles;
    };
    const Case cases[] = {
        {"Continue where you left off.", false},
        {" \n Continue where you left off.\t", false},
        {"continue where you left off.", true},
        {"Continue where you left off", true},
        {"Continue where you left off. Then stop.", true},
        {"Fix the build", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(start_settles_team_jobs(c.content), c.settles);
    }
}

// Jobs still waiting or running are stopped by the next message, and the chat says so just
// before the message; a finished job, or the continue text, stops nothing that runs.
TEST_F(ChatReplies, AMessageThatStopsRunningJobsSaysSoInTheChat) {
    hold_replies();
    const auto add_entry = [&](const std::string& session, const std::string& id,
                               TeamJobState job_state) {
        state().team_runtime.with([&](TeamRuntimeData& runtime) {
            TeamJobEntry entry;
            entry.state = std::move(job_state);
            entry.job_id = id;
            entry.session_id = session;
            entry.provider_id = "p";
            entry.model_id = "worker";
            runtime.jobs.push_back(std::move(entry));
        });
    };
    const struct {
        std::vector<TeamJobState> jobs;
        const char* content;
        const char* notice;
    } cases[] = {
        {{TeamJobRunning{}},
         "Next",
         "Sending a new message stopped 1 worker job that was still running. Its result won't "
         "reach the leader; ask again if you still need that work."},
        {{TeamJobRunning{}, TeamJobWaiting{"Local"}, TeamJobDone{"line", "text"}},
         "Next",
         "Sending a new message stopped 2 worker jobs that were still running. Their results "
         "won't reach the leader; ask again if you still need that work."},
        {{TeamJobDone{"line", "text"}}, "Next", nullptr},
        {{TeamJobRunning{}}, "Continue where you left off.", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        const std::string chat = add_chat().id;
        for (std::size_t i = 0; i < c.jobs.size(); ++i)
            add_entry(chat, chat + "-job-" + std::to_string(i), c.jobs[i]);
        Json started = send(chat, c.content);
        const std::vector<std::string> stored = [&] {
            std::vector<std::string> rows;
            DatabaseLock lock = state().db.lock();
            auto messages = storage::load_session_messages(lock.connection(), chat);
            EXPECT_TRUE(messages);
            for (const auto& m : *messages)
                rows.push_back(std::string(to_word(m.role)) + (m.notice ? " notice: " : ": ") +
                               m.content);
            return rows;
        }();
        std::vector<std::string> expected;
        if (c.notice)
            expected.push_back(std::string("assistant notice: ") + c.notice);
        expected.push_back(std::string("user: ") + c.content);
        expected.push_back("assistant: ");
        EXPECT_EQ(stored, expected);
        std::vector<Json> finished;
        for (const Json& event : events("chat_finished"))
            if (event["message"]["session_id"] == chat)
                finished.push_back(event);
        if (c.notice) {
            ASSERT_EQ(finished.size(), 1u);
            EXPECT_EQ(finished[0]["message"]["content"], c.notice);
            EXPECT_EQ(finished[0]["message"]["notice"], true);
        } else {
            EXPECT_TRUE(finished.empty());
        }
        EXPECT_EQ(keys(started), (std::vector<std::string>{"user", "assistant"}));
        finish(chat);
    }
}

TEST_F(ChatReplies, RefusalsInOrderStoreNothingAndClaimNothing) {
    std::string chat = add_chat().id;
    std::string orphan = add_chat().id;
    exec("UPDATE chat_sessions SET provider_id = NULL WHERE id = ?1", {orphan});
    struct Case {
        const char* name;
        std::string session_id;
        const char* content;
        Json expected;
    };
    const Case cases[] = {
        {"blank text before the chat lookup", "missing", " \n\t ",
         error("invalid_input", "type a message first")},
        {"unknown chat", "missing", "hi", error("not_found", "chat not found")},
        {"provider deleted", orphan, "hi",
         error("invalid_input", "this chat's provider was deleted; pick another model")},
        {"blank text in a real chat", chat, "\n \n",
         error("invalid_input", "type a message first")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure("send_message", {{"sessionId", c.session_id}, {"content", c.content}}),
                  c.expected);
        EXPECT_FALSE(is_session_running(state(), c.session_id));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages"), 0);
    EXPECT_TRUE(events().empty());
}

TEST_F(ChatReplies, ASecondSendWhileTheReplyRunsIsBusy) {
    hold_replies();
    std::string chat = add_chat().id;
    send(chat, "first");
    EXPECT_EQ(failure("send_message", {{"sessionId", chat}, {"content", "second"}}),
              error("busy", "a reply is still streaming in this chat"));
    EXPECT_EQ(messages_of(chat), 2);
    EXPECT_EQ(events("chat_message_started").size(), 2u);

    // Cancelling does not end the claim at once; the reply ends it.
    ok("cancel_generation", {{"sessionId", chat}});
    ASSERT_TRUE(wait_until_idle(chat));
    send(chat, "again");
    EXPECT_EQ(messages_of(chat), 4);
    finish(chat);
}

TEST_F(ChatReplies, AFileChangingChatWaitsForTheWorkspaceUnlessItPlans) {
    hold_replies();
    std::string workspace = add_workspace();
    RunInput other;
    other.provider_id = "p";
    other.workspace_id = workspace;
    other.may_change_files = true;
    ASSERT_TRUE(register_run(state(), "other-chat", other));

    Json plan_message = error("busy",
                              "another chat or task is changing this workspace; wait for it, "
                              "or switch this chat to Plan");
    plan_message["detail"] = "workspace_busy";
    std::string editing = add_chat(workspace, Access::Edit).id;
    EXPECT_EQ(failure("send_message", {{"sessionId", editing}, {"content", "change it"}}),
              plan_message);
    EXPECT_EQ(messages_of(editing), 0);

    std::string planning = add_chat(workspace, Access::Agent, Approval::Plan).id;
    std::string asking = add_chat(workspace, Access::Ask).id;
    std::string elsewhere = add_chat(std::nullopt, Access::None).id;
    for (const std::string& chat : {planning, asking, elsewhere}) {
        send(chat, "read it");
        EXPECT_TRUE(is_session_running(state(), chat));
        finish(chat);
    }
    (void)unregister_run(state(), "other-chat");
}

TEST_F(ChatReplies, AFailedStoreLeavesNoMessageNoClaimAndNoEvent) {
    std::string chat = add_chat().id;
    exec(
        "CREATE TEMP TRIGGER refuse_assistant BEFORE INSERT ON chat_messages WHEN NEW.role = "
        "'assistant' BEGIN SELECT RAISE(ABORT, 'the disk is full'); END");
    EXPECT_EQ(failure("send_message", {{"sessionId", chat}, {"content", "hello"}}),
              error("storage", "the disk is full"));
    EXPECT_EQ(messages_of(chat), 0);
    EXPECT_EQ(scalar("SELECT title FROM chat_sessions WHERE id = ?1", {chat}), "New chat");
    EXPECT_FALSE(is_session_running(state(), chat));
    EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace praxle::desktop::testing
