// Chats, messages and compactions: defaults, ordering, paging lookups and the lenient chat words
// against the strict message words.

#include "praxle/storage/chat.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "praxle/storage/recovery.hpp"
#include "test_db.hpp"

namespace praxle::storage {
namespace {

using testing::ok;
using V = std::vector<std::string>;

class ChatTest : public testing::StorageTest {
  protected:
    void SetUp() override {
        add_workspace("w1");
        add_provider("p1");
    }
    ChatSession chat(std::optional<std::string_view> workspace = "w1") {
        return ok(insert_session(conn, workspace, "p1", "llama", "A chat", SessionMode::Brainstorm,
                                 Access::Edit, V{"skill-a", "skill \"b\""}));
    }
    // Changes a column to a value its CHECK would refuse, as another tool might have.
    void force(const std::string& sql) {
        exec("PRAGMA ignore_check_constraints = 1; " + sql +
             "; PRAGMA ignore_check_constraints = 0;");
    }
};

TEST_F(ChatTest, NewChatReadsBackWithItsDefaults) {
    const ChatSession s = chat();
    EXPECT_EQ(s.workspace_id, std::optional<std::string>("w1"));
    EXPECT_EQ(s.mode, SessionMode::Brainstorm);
    EXPECT_EQ(s.access, Access::Edit);
    EXPECT_EQ(s.approval, Approval::Manual);
    EXPECT_EQ(s.thinking, Thinking::Default);
    EXPECT_EQ(s.skills, (V{"skill-a", "skill \"b\""}));
    EXPECT_EQ(s.created_at, s.updated_at);
    EXPECT_EQ(texts("SELECT skills FROM chat_sessions"), V{R"(["skill-a","skill \"b\""])"});
    EXPECT_EQ(texts("SELECT quote(token_rate) FROM chat_sessions"), V{"NULL"});
}

TEST_F(ChatTest, ListsSeparateChatsWithAndWithoutWorkspace) {
    const ChatSession a = chat();
    const ChatSession loose = chat(std::nullopt);
    const ChatSession b = chat();
    exec("UPDATE chat_sessions SET updated_at = '2025-01-0' || rowid || 'T00:00:00.000Z'");
    auto ids = [](const std::vector<ChatSession>& list) {
        V out;
        for (const auto& s : list)
            out.push_back(s.id);
        return out;
    };
    EXPECT_EQ(ids(ok(load_sessions(conn, "w1"))), (V{b.id, a.id}));
    EXPECT_EQ(ids(ok(load_sessions(conn, std::nullopt))), V{loose.id});

    // A new message moves its chat to the top, with the same time on both rows.
    const ChatMessageRecord m = ok(insert_message(conn, a.id, ChatRole::User, "hello", false));
    EXPECT_EQ(ids(ok(load_sessions(conn, "w1"))), (V{a.id, b.id}));
    EXPECT_EQ(ok(load_session(conn, a.id))->updated_at, m.created_at);
}

TEST_F(ChatTest, UpdatesRereadAndUnknownIdsGiveNone) {
    const ChatSession s = chat();
    EXPECT_EQ(ok(update_session_title(conn, s.id, "Renamed"))->title, "Renamed");
    EXPECT_EQ(ok(update_session_mode(conn, s.id, SessionMode::Chat))->mode, SessionMode::Chat);
    EXPECT_EQ(ok(update_session_access(conn, s.id, Access::Agent))->access, Access::Agent);
    EXPECT_EQ(ok(update_session_approval(conn, s.id, Approval::Bypass))->approval,
              Approval::Bypass);
    add_provider("p2");
    auto moved = ok(update_session_model(conn, s.id, "p2", "qwen"));
    EXPECT_EQ(moved->provider_id, std::optional<std::string>("p2"));
    EXPECT_EQ(moved->model_id, "qwen");
    EXPECT_EQ(ok(update_session_title(conn, "nope", "x")), std::nullopt);
    EXPECT_EQ(count("chat_sessions WHERE title = 'x'"), 0);
}

TEST_F(ChatTest, EachSettingReachesOnlyItsOwnColumn) {
    using Set = std::function<Result<std::optional<ChatSession>>(std::string_view)>;
    struct Case {
        std::size_t column;  // index into `columns`
        Set set;
        const char* stored;
    };
    const std::array<const char*, 6> columns{"title",    "mode",   "access",
                                             "approval", "skills", "thinking"};
    const Case cases[] = {
        {0, [&](std::string_view id) { return update_session_title(conn, id, "Renamed"); },
         "Renamed"},
        {1, [&](std::string_view id) { return update_session_mode(conn, id, SessionMode::Chat); },
         "chat"},
        {2, [&](std::string_view id) { return update_session_access(conn, id, Access::Agent); },
         "agent"},
        {3,
         [&](std::string_view id) { return update_session_approval(conn, id, Approval::Bypass); },
         "bypass"},
        {4,
         [&](std::string_view id) {
             return update_session_skills(conn, id, V{"x", "y \"z\""});
         },
         R"(["x","y \"z\""])"},
        {5, [&](std::string_view id) { return update_session_thinking(conn, id, Thinking::High); },
         "high"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(columns[c.column]);
        const ChatSession s = chat();
        exec("UPDATE chat_sessions SET updated_at = 'old'");
        auto stored = [&] {
            V row;
            for (const char* column : columns)
                row.push_back(texts(std::string("SELECT ") + column +
                                    " FROM chat_sessions WHERE id = '" + s.id + "'")
                                  .at(0));
            return row;
        };
        V expected = stored();
        expected[c.column] = c.stored;

        const auto changed = ok(c.set(s.id));
        ASSERT_TRUE(changed);
        EXPECT_EQ(stored(), expected);
        EXPECT_NE(changed->updated_at, "old");
        EXPECT_EQ(texts("SELECT updated_at FROM chat_sessions WHERE id = '" + s.id + "'"),
                  V{changed->updated_at});
        EXPECT_EQ(ok(c.set("nope")), std::nullopt);
        exec("DELETE FROM chat_sessions");
    }
}

TEST_F(ChatTest, ChatWordsFallBackMessageWordsDoNot) {
    const ChatSession s = chat();
    ok(insert_message(conn, s.id, ChatRole::Assistant, "reply", true));
    force(
        "UPDATE chat_sessions SET mode = 'Chat', access = 'admin', approval = 'always', thinking = "
        "'max', "
        "skills = 'not a list'");
    const auto read = ok(load_session(conn, s.id));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->mode, SessionMode::Chat);
    EXPECT_EQ(read->access, Access::None);
    EXPECT_EQ(read->approval, Approval::Manual);
    EXPECT_EQ(read->thinking, Thinking::Default);
    EXPECT_EQ(read->skills, V{});

    force("UPDATE chat_messages SET role = 'tool', status = 'weird'");
    auto list = load_session_messages(conn, s.id);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().display(), "stored value is invalid: unknown chat role \"tool\"")
        << "role before status";
    force("UPDATE chat_messages SET role = 'user'");
    auto one =
        load_message(conn, ok(query_one(conn, "SELECT id FROM chat_messages", {}, [](const Row& r) {
                               return row_get_text(r, 0);
                           })).value());
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().display(), "stored value is invalid: unknown message status \"weird\"");
    EXPECT_TRUE(ok(load_session(conn, s.id))) << "the chat itself still loads";
}

TEST_F(ChatTest, MessagesStoreRolesStatusesAndTokenCounts) {
    const ChatSession s = chat();
    const auto streaming = ok(insert_message(conn, s.id, ChatRole::Assistant, "", true));
    const auto user = ok(insert_message(conn, s.id, ChatRole::System, "typed", false));
    EXPECT_EQ(streaming.status, MessageStatus::Streaming);
    EXPECT_EQ(user.role, ChatRole::User) << "any role but assistant is stored as user";
    EXPECT_EQ(user.status, MessageStatus::Complete);
    EXPECT_EQ(user.reasoning, "");
    EXPECT_FALSE(user.notice);
    EXPECT_EQ(user.stage, std::nullopt);

    exec("UPDATE chat_messages SET prompt_tokens = 4294967295, completion_tokens = 7, notice = 3");
    auto m = ok(load_message(conn, user.id));
    EXPECT_EQ(m->prompt_tokens, std::optional<std::uint32_t>(4294967295u));
    EXPECT_TRUE(m->notice);
    for (const char* bad : {"-1", "4294967296", "1.5"}) {
        exec(std::string("UPDATE chat_messages SET prompt_tokens = ") + bad);
        auto failed = load_message(conn, user.id);
        ASSERT_FALSE(failed) << bad;
        EXPECT_EQ(failed.error().kind, StorageError::Kind::Sqlite) << bad;
    }
}

// A checkpoint writes the text of a row that is still streaming, never over a final save; the
// text survives start-up recovery, which marks the row interrupted.
TEST_F(ChatTest, CheckpointsWriteOnlyStreamingRowsAndSurviveRecovery) {
    const ChatSession s = chat();
    const auto done = ok(insert_message(conn, s.id, ChatRole::Assistant, "", true));
    const auto live = ok(insert_message(conn, s.id, ChatRole::Assistant, "", true));
    EXPECT_TRUE(ok(checkpoint_message(conn, done.id, "Hel", "hmm")));
    ok(finish_message(conn, done.id, "Hello", "hmm.", MessageStatus::Complete, std::nullopt, 3, 2));
    const auto before = testing::dump(conn);
    // Late checkpoints of a saved row, and of a row that is gone, change nothing.
    EXPECT_FALSE(ok(checkpoint_message(conn, done.id, "Hel", "hmm")));
    EXPECT_FALSE(ok(checkpoint_message(conn, "gone", "x", "y")));
    EXPECT_EQ(testing::dump(conn), before);

    EXPECT_TRUE(ok(checkpoint_message(conn, live.id, "partial 😀", "think")));
    ok(recover_interrupted_work(conn));
    EXPECT_EQ(texts("SELECT status || ',' || content || ',' || reasoning || ',' || "
                    "COALESCE(prompt_tokens, '-') FROM chat_messages ORDER BY rowid"),
              (V{"complete,Hello,hmm.,3", "interrupted,partial 😀,think,-"}));
}

// The finished message comes back from the write itself: equal to the row read back, for every
// kind of end, and written for a second connection by the time it returns.
TEST_F(ChatTest, FinishedMessageEqualsTheRowReadBack) {
    const ChatSession s = chat();
    Connection other = ok(Connection::open((dir / "praxle.sqlite").string()));
    struct Case {
        std::string content, reasoning;
        MessageStatus status;
        std::optional<std::string> error;
        std::optional<std::uint32_t> prompt, completion;
        bool notice = false;
    };
    const std::string long_text = std::string(300'000, 'x') + "😀" + std::string(1, '\0') + "end";
    const Case cases[] = {
        {long_text, "hmm 🙂", MessageStatus::Complete, std::nullopt, 4'000'000'000u, 7},
        {"partial", "", MessageStatus::Error, "the server broke off", std::nullopt, std::nullopt},
        {"", "", MessageStatus::Cancelled, "", 0, std::nullopt},
        {"Stopped.", "", MessageStatus::Interrupted, std::nullopt, std::nullopt, 3, true},
    };
    for (const Case& c : cases) {
        const auto row = ok(insert_message(conn, s.id, ChatRole::Assistant, "", true));
        EXPECT_TRUE(ok(checkpoint_message(conn, row.id, "par", "hm")));
        if (c.notice)
            exec("UPDATE chat_messages SET notice = 1 WHERE id = '" + row.id + "'");
        const auto finished = ok(finish_message(conn, row.id, c.content, c.reasoning, c.status,
                                                c.error, c.prompt, c.completion));
        ASSERT_TRUE(finished) << to_word(c.status);
        EXPECT_EQ(*finished, ok(load_message(other, row.id))) << to_word(c.status);
        EXPECT_EQ(finished->content, c.content);
        EXPECT_EQ(finished->notice, c.notice);
    }
    // A user's row reads back with its role; a row that is gone gives none and changes nothing.
    const auto user = ok(insert_message(conn, s.id, ChatRole::User, "hi", false));
    const auto user_finished = ok(finish_message(conn, user.id, "hi!", "", MessageStatus::Complete,
                                                 std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(user_finished, ok(load_message(other, user.id)));
    EXPECT_EQ(user_finished->role, ChatRole::User);
    const auto before = testing::dump(conn);
    EXPECT_EQ(
        ok(finish_message(conn, "gone", "x", "y", MessageStatus::Complete, std::nullopt, 1, 2)),
        std::nullopt);
    EXPECT_EQ(testing::dump(conn), before);
}

TEST_F(ChatTest, PagingLookups) {
    const ChatSession s = chat();
    const ChatSession other = chat();
    const auto first = ok(insert_message(conn, s.id, ChatRole::User, "1", false));
    const auto foreign = ok(insert_message(conn, other.id, ChatRole::User, "x", false));
    const auto second = ok(insert_message(conn, s.id, ChatRole::Assistant, "2", false));
    const auto first_rowid = ok(load_message_rowid(conn, s.id, first.id));
    const auto second_rowid = ok(load_message_rowid(conn, s.id, second.id));
    ASSERT_TRUE(first_rowid && second_rowid);
    EXPECT_EQ(ok(load_message_rowid(conn, s.id, foreign.id)), std::nullopt);
    EXPECT_FALSE(ok(has_earlier_messages(conn, s.id, *first_rowid)));
    EXPECT_TRUE(ok(has_earlier_messages(conn, s.id, *second_rowid)));

    V order;
    for (const auto& m : ok(load_session_messages(conn, s.id)))
        order.push_back(m.content);
    EXPECT_EQ(order, (V{"1", "2"}));
}

TEST_F(ChatTest, LastCompactionIsTheNewestCompletedOne) {
    const ChatSession s = chat();
    ok(insert_compaction(conn, s.id, "m1", "cut note", true));
    EXPECT_EQ(ok(load_last_compaction(conn, s.id)), std::nullopt);
    const Compaction a = ok(insert_compaction(conn, s.id, "m2", "summary one", false));
    const Compaction b = ok(insert_compaction(conn, s.id, "m3", "summary two", false));
    ok(insert_compaction(conn, s.id, "m4", "cut again", true));
    EXPECT_EQ(a.status, CompactionStatus::Completed);
    EXPECT_EQ(ok(load_last_compaction(conn, s.id)), b);

    // The compaction list of the chat commands reads every row and stops at an unknown word.
    force("UPDATE chat_compactions SET status = 'done' WHERE id = '" + a.id + "'");
    EXPECT_EQ(ok(load_last_compaction(conn, s.id)), b);
    auto stmt = ok(conn.prepare("SELECT " + std::string(kCompactionColumns) +
                                " FROM chat_compactions WHERE session_id = ?1 ORDER BY rowid"));
    ok(stmt.bind({s.id}));
    EXPECT_EQ(ok(next_compaction_row(stmt))->summary, "cut note");
    auto bad = next_compaction_row(stmt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "stored value is invalid: unknown compaction status \"done\"");
}

}  // namespace
}  // namespace praxle::storage
