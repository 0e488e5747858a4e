#include "context/history.hpp"

#include <gtest/gtest.h>

#include "context/prompt_texts.hpp"
#include "context/tests/chat_builders.hpp"

namespace praxle::desktop {
namespace {

using testing::ChatBuilder;
namespace text = prompt_text;

struct Sent {
    ChatRole role;
    std::string content;
    bool operator==(const Sent&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Sent& sent) {
    return out << to_word(sent.role) << ": " << sent.content.substr(0, 120);
}

std::vector<Sent> sent(const TurnHistory& history) {
    std::vector<Sent> out;
    for (const auto& message : history.request.messages)
        out.push_back({message.role, message.content});
    return out;
}

struct Build {
    TurnPrompt prompt;
    std::optional<std::uint32_t> window;
    std::optional<std::string> current;
    std::optional<storage::Compaction> compaction;
    std::optional<float> rate;

    TurnHistory run(const ChatBuilder& chat) const {
        HistoryInputs inputs;
        inputs.session_id = "chat";
        inputs.model_id = "model";
        inputs.messages = chat.messages;
        inputs.tool_rows = chat.rows;
        if (current)
            inputs.current_message_id = *current;
        inputs.prompt = &prompt;
        inputs.window = window;
        HistoryFacts facts;
        facts.last_compaction = compaction ? &*compaction : nullptr;
        facts.token_rate = rate;
        return assemble_history(inputs, facts);
    }
};

TEST(History, EmptyChatsAndTheCurrentMessage) {
    ChatBuilder chat;
    Build build;
    EXPECT_TRUE(build.run(chat).request.messages.empty());
    build.prompt.system = "sys";
    build.prompt.closing_note = "note";
    EXPECT_EQ(sent(build.run(chat)),
              (std::vector<Sent>{{ChatRole::System, "sys"}, {ChatRole::User, "note"}}));

    // The current message is the first: nothing of the conversation, and no summary.
    std::string first = chat.user("hello");
    chat.assistant("");
    build.prompt.closing_note.reset();
    build.current = first;
    build.compaction = chat.compaction(first, "summary");
    EXPECT_EQ(sent(build.run(chat)), (std::vector<Sent>{{ChatRole::System, "sys"}}));
}

TEST(History, ACompactionIsUsedOnlyWhenItsFirstKeptMessageIsBeforeTheCurrentOne) {
    ChatBuilder chat;
    chat.user("old question");
    chat.assistant("");  // emptied by the turn's query
    std::string kept = chat.assistant("kept answer");
    std::string current = chat.assistant("");
    Build build;
    build.prompt.system = "sys";
    build.current = current;

    for (std::string missing : {std::string("gone"), current}) {
        build.compaction = chat.compaction(missing, "summary");
        EXPECT_EQ(sent(build.run(chat)), (std::vector<Sent>{{ChatRole::System, "sys"},
                                                            {ChatRole::User, "old question"},
                                                            {ChatRole::Assistant, "kept answer"}}));
    }

    // In use: the newest earlier user message goes first, the summary into the system message.
    build.compaction = chat.compaction(kept, "what happened");
    EXPECT_EQ(sent(build.run(chat)),
              (std::vector<Sent>{{ChatRole::System,
                                  "sys\n\n---\n\nThe conversation so far was compacted. This is "
                                  "a summary of the earlier messages:\n\nwhat happened"},
                                 {ChatRole::User, "old question"},
                                 {ChatRole::Assistant, "kept answer"}}));

    // Without any earlier user message, the placeholder stands first.
    ChatBuilder no_user;
    no_user.assistant("greeting");
    std::string kept2 = no_user.assistant("kept");
    build.current.reset();
    build.prompt.system.clear();
    build.compaction = no_user.compaction(kept2, "s");
    EXPECT_EQ(sent(build.run(no_user)),
              (std::vector<Sent>{{ChatRole::System, std::string(text::kCompactedHead) + "s"},
                                 {ChatRole::User, std::string(text::kSummarisedPlaceholder)},
                                 {ChatRole::Assistant, "kept"}}));
}

TEST(History, NewestUserMessageCutInTheMiddle) {
    ChatBuilder chat;
    std::string big(3'145'728 - 4, 'x');
    big = "\u00e9\u00e9" + big;  // starts with two-byte characters
    chat.user(big);
    TurnHistory history = Build{}.run(chat);
    ASSERT_EQ(history.request.messages.size(), 1u);
    const std::string& content = history.request.messages[0].content;
    std::string marker =
        std::string(text::kUserCutHead) + "3.0 MB" + std::string(text::kUserCutTail);
    EXPECT_EQ(content, big.substr(0, 131072) + marker + big.substr(big.size() - 131072));
    ASSERT_TRUE(history.user_cut);
    EXPECT_EQ(*history.user_cut, (UserCut{3'145'728, 262'144}));
    EXPECT_TRUE(history.left_out);

    // A cut that would split a character steps back (head) and forward (tail).
    ChatBuilder split;
    std::string odd = "a\u00e9" + std::string(100, 'y') + "\u00e9b";  // 106 bytes
    split.user(odd);
    Build small;
    small.window = 2;  // budget 5: two bytes at each end
    TurnHistory cut = small.run(split);
    EXPECT_EQ(cut.request.messages[0].content, "a" + std::string(text::kUserCutHead) + "1 KB" +
                                                   std::string(text::kUserCutTail) + "b");
    EXPECT_EQ(cut.user_cut->kept, 2u);
}

TEST(History, MidReplyTheNewestMessageKeepsItsResultsSharingTheRoom) {
    ChatBuilder chat;
    chat.user(std::string(1500, 'u'));  // beyond what the user budget has left
    chat.assistant("a1");
    chat.user("question");
    chat.assistant("working");
    chat.call("workspace_read", "{}", std::string(40, 's'));
    chat.call("workspace_read", "{}", std::string(5000, 'l'));
    chat.call("workspace_search", "{}", std::string(3000, 'm'));
    std::string current = chat.assistant("");
    Build build;
    build.window = 1000;  // budget 2700, floor 300, user budget 1350
    build.current = current;
    TurnHistory history = build.run(chat);

    const auto& messages = history.request.messages;
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[0].content, "question");  // "a1" did not fit after the results
    EXPECT_EQ(messages[1].content, "working");
    ASSERT_EQ(messages[1].tool_calls.size(), 3u);
    EXPECT_EQ(messages[1].tool_calls[1].id, "c1");
    EXPECT_EQ(messages[2].content, std::string(40, 's'));
    // room = 2700 - 8 - 6 - 7 = 2679; 40 fits, the two long ones share 2639 / 2 = 1319.
    std::string marker(text::kResultCutMarker);
    EXPECT_EQ(messages[3].content, std::string(1319, 'l') + marker);
    EXPECT_EQ(messages[4].content, std::string(1319, 'm') + marker);
    EXPECT_EQ(messages[3].tool_call_id, "c1");
    EXPECT_TRUE(history.left_out);
}

TEST(History, StoppedRepliesMergesAndWhatIsNeverSent) {
    ChatBuilder chat;
    chat.user("first");
    chat.add(ChatRole::Assistant, "", MessageStatus::Cancelled);  // stopped before any text
    chat.user("second");
    chat.add(ChatRole::Assistant, "broken", MessageStatus::Error);
    chat.call("workspace_read", "{}", "never sent");
    chat.user("third");
    chat.assistant("a notice");
    chat.last().notice = true;
    chat.assistant("answer");
    chat.last().reasoning = "never sent either";
    chat.call("bad name!", "{\"x\":1}", "r");
    chat.call(std::string(65, 'n'), "{}", "r");
    chat.call(std::string(64, 'n'), "{}", "r");
    chat.add(ChatRole::Assistant, "", MessageStatus::Cancelled);  // nothing newer is sent

    TurnHistory history = Build{}.run(chat);
    const auto& messages = history.request.messages;
    EXPECT_EQ(sent(history),
              (std::vector<Sent>{{ChatRole::User, "first"},
                                 {ChatRole::Assistant, std::string(text::kStoppedPlaceholder)},
                                 {ChatRole::User, "second\n\nthird"},
                                 {ChatRole::Assistant, "answer"},
                                 {ChatRole::Tool, "r"},
                                 {ChatRole::Tool, "r"},
                                 {ChatRole::Tool, "r"}}));
    ASSERT_EQ(messages[3].tool_calls.size(), 3u);
    EXPECT_EQ(messages[3].tool_calls[0].name, "unknown_tool");
    EXPECT_EQ(messages[3].tool_calls[0].arguments, "{\"x\":1}");
    EXPECT_EQ(messages[3].tool_calls[1].name, "unknown_tool");
    EXPECT_EQ(messages[3].tool_calls[2].name, std::string(64, 'n'));
    EXPECT_FALSE(history.left_out);

    // Under 39 bytes of budget the placeholder is left out.
    ChatBuilder tight;
    tight.user(std::string(10, 'q'));
    tight.add(ChatRole::Assistant, "", MessageStatus::Cancelled);
    tight.user(std::string(10, 'r'));
    Build build;
    build.window = 20;  // budget 54: 10 + 10 leave 34
    EXPECT_EQ(sent(build.run(tight)),
              (std::vector<Sent>{
                  {ChatRole::User, std::string(10, 'q') + "\n\n" + std::string(10, 'r')}}));
}

// A reply cut off by a crash (interrupted after a restart, or left streaming by a failed save)
// keeps the text it had streamed: it is sent like a stopped reply's partial text. One that had
// no text yet is not sent, and gets no stopped placeholder either.
TEST(History, CutOffRepliesAreSentLikeStoppedOnesWithTheirText) {
    auto chat_with = [](MessageStatus cut_off) {
        ChatBuilder chat;
        chat.user("q1");
        chat.add(ChatRole::Assistant, "partial", cut_off);
        chat.user("q2");
        chat.add(ChatRole::Assistant, "", MessageStatus::Interrupted);
        chat.user("q3");
        chat.add(ChatRole::Assistant, "half", MessageStatus::Streaming);
        chat.user("q4");
        return chat;
    };
    const std::vector<Sent> expected{{ChatRole::User, "q1"},
                                     {ChatRole::Assistant, "partial"},
                                     {ChatRole::User, "q2\n\nq3"},
                                     {ChatRole::Assistant, "half"},
                                     {ChatRole::User, "q4"}};
    EXPECT_EQ(sent(Build{}.run(chat_with(MessageStatus::Interrupted))), expected);
    EXPECT_EQ(sent(Build{}.run(chat_with(MessageStatus::Cancelled))), expected);

    // The figures count them the same way: the text as a stopped reply's, the empty one not at
    // all (the chat without it gives the same figures).
    Build build;
    build.window = 400;
    ChatBuilder without_empty;
    for (const auto& message : chat_with(MessageStatus::Cancelled).messages) {
        if (message.id != "m3")
            without_empty.add(message.role, message.content, message.status);
    }
    const TurnHistory stopped = build.run(chat_with(MessageStatus::Cancelled));
    EXPECT_EQ(stopped.prompt_bytes, build.run(without_empty).prompt_bytes);
    EXPECT_EQ(stopped.context.used, build.run(without_empty).context.used);
    for (MessageStatus cut_off : {MessageStatus::Interrupted, MessageStatus::Streaming}) {
        const TurnHistory history = build.run(chat_with(cut_off));
        EXPECT_EQ(history.prompt_bytes, stopped.prompt_bytes) << to_word(cut_off);
        EXPECT_EQ(history.context.used, stopped.context.used) << to_word(cut_off);
        EXPECT_EQ(history.context.can_compact, stopped.context.can_compact) << to_word(cut_off);
    }
}

// A team row is in force while a job it delivered is unreviewed. The jobs come from the row's
// stored ids; a row stored before them is read from its text. A review counts once it is done.
TEST(History, TeamRowsInForceFollowTheirStoredJobsAndReviews) {
    using Ids = std::optional<std::vector<std::string>>;
    const struct {
        const char* name;
        Ids delivered;
        const char* result;
        ActionStatus review_status;
        bool in_force;
    } cases[] = {
        {"stored ids, unreviewed", std::vector<std::string>{"a1"}, "collected",
         ActionStatus::Failed, true},
        {"stored ids, reviewed", std::vector<std::string>{"a1"}, "collected", ActionStatus::Done,
         false},
        {"stored ids win over the text", std::vector<std::string>{},
         "Job a1 (summarize_file) done by m", ActionStatus::Failed, false},
        {"old row read from its text", std::nullopt, "Job a1 (summarize_file) done by m",
         ActionStatus::Failed, true},
        {"old row reviewed", std::nullopt, "Job a1 (summarize_file) done by m", ActionStatus::Done,
         false},
        {"a denied review reviews nothing", std::vector<std::string>{"a1"}, "collected",
         ActionStatus::Denied, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChatBuilder chat;
        chat.user("start");
        chat.assistant("waiting");
        chat.call("team_wait", "{}", c.result).job_ids = c.delivered;
        std::string kept = chat.user("review");
        chat.assistant("reviewing");
        chat.call("team_review", "{\"job_id\":\"a1\"}", "text").status = c.review_status;

        Build build;
        build.prompt.system = "sys";
        build.compaction = chat.compaction(kept, "summary");
        const std::string system = build.run(chat).request.messages[0].content;
        EXPECT_EQ(system.find("[team_wait {}]") != std::string::npos, c.in_force) << system;
    }
}

TEST(History, EarlierToolResultsStayInForceAfterACompaction) {
    ChatBuilder chat;
    chat.user("start");
    chat.assistant("delegating");
    chat.call("team_delegate", "{}", "Job a1 (queued)\r\nJob b2 (queued)\nJob c3 done");
    chat.call("skill_load", "{\"name\":\"tidy\"}", "old tidy");
    chat.call("skill_load", "{\"name\":\"tidy\"}", "tidy v2");
    chat.call("skill_load", "{\"name\":\"lint\"}", "lint");
    chat.call("workspace_read", "{}", "");  // emptied by the turn's query: never in force
    chat.user("review");
    chat.assistant("reviewing");
    chat.call("team_review", "{\"job_id\":\"a1\"}", "Error (failed): not ready");
    std::string kept = chat.user("go on");
    chat.assistant("applying");
    chat.call("skill_load", "{\"name\":\"lint\"}", "lint again");  // kept: hides the older load
    chat.call("team_review", "{\"job_id\":\"a1\"}", "Accepted");

    Build build;
    build.prompt.system = "sys";
    build.compaction = chat.compaction(kept, "summary");
    std::string system = build.run(chat).request.messages[0].content;
    EXPECT_EQ(system, "sys\n\n---\n\n" + std::string(text::kCompactedHead) +
                          "summary\n\nThese earlier tool results are still in force and are "
                          "repeated in full:\n\n[team_delegate {}]\nJob a1 (queued)\r\nJob b2 "
                          "(queued)\nJob c3 done\n\n[skill_load {\"name\":\"tidy\"}]\ntidy v2");

    // Once both named jobs are reviewed (b2 through from_job), the delegation is no longer in
    // force.
    chat.call("edit_file", "{\"from_job\":\"b2\"}", "applied");
    system = build.run(chat).request.messages[0].content;
    EXPECT_EQ(system.find("team_delegate"), std::string::npos);
    EXPECT_NE(system.find("tidy v2"), std::string::npos);

    // The in-force budget is 60 % of the window.
    build.window = 10;
    system = build.run(chat).request.messages[0].content;
    EXPECT_EQ(system.find("These earlier tool results"), std::string::npos);
}

TEST(History, Figures) {
    ChatBuilder chat;
    chat.user(std::string(600, 'a'));
    chat.assistant(std::string(300, 'b'));
    chat.last().prompt_tokens = 200;
    chat.user(std::string(90, 'c'));
    Build build;
    build.prompt.system = std::string(30, 's');
    build.prompt.tools = {nlohmann::json{{"name", "x"}}};  // {"name":"x"}: 12 bytes
    build.window = 400;
    TurnHistory history = build.run(chat);
    EXPECT_EQ(history.prompt_bytes, 30u + 600 + 300 + 90 + 12);
    EXPECT_EQ(history.fixed_bytes, 42u);
    EXPECT_TRUE(history.measured);
    EXPECT_EQ(history.measured_tokens, 200u);
    EXPECT_EQ(history.bytes_since_measured, 390u);
    EXPECT_EQ(history.context.used, 200u + 130);
    EXPECT_FALSE(history.context.estimated);
    EXPECT_EQ(history.window_basis, 400u);
    EXPECT_EQ(history.context.limit, std::nullopt);  // the prompt's window, not W
    EXPECT_TRUE(history.context.can_compact);
    EXPECT_EQ(history.request.model, "model");
    EXPECT_EQ(history.request.tools.size(), 1u);

    build.rate = 2.0f;
    EXPECT_EQ(build.run(chat).context.used, 200u + 195);
    // A count below half of what the covered bytes suggest is not trusted.
    chat.messages[1].prompt_tokens = 160;
    EXPECT_EQ(build.run(chat).context.used, 516u);
    EXPECT_TRUE(build.run(chat).context.estimated);

    // Counts made before the compaction in use do not count.
    build.rate.reset();
    build.window.reset();
    build.compaction = chat.compaction("m2", "s");
    history = build.run(chat);
    EXPECT_FALSE(history.measured);
    EXPECT_TRUE(history.context.estimated);
    EXPECT_EQ(history.window_basis, (history.prompt_bytes + 2) / 3);
    EXPECT_EQ(history.context.used, history.window_basis);
    EXPECT_FALSE(history.context.can_compact);  // the tail would not move past m2
}

TEST(History, Helpers) {
    EXPECT_EQ(json_string_field("{\"name\":\"tidy\"}", "name"), "tidy");
    EXPECT_EQ(json_string_field("{\"name\":1}", "name"), std::nullopt);
    EXPECT_EQ(json_string_field("[\"name\"]", "name"), std::nullopt);
    EXPECT_EQ(json_string_field("not json", "name"), std::nullopt);
    EXPECT_EQ(json_string_field("{\"from\\u005fjob\":\"j\"}", "from_job"), "j");
    EXPECT_EQ(cut_with_marker("abc", 3, "!"), "abc");
    EXPECT_EQ(cut_with_marker("ab\u00e9", 3, "!"), "ab!");
    EXPECT_EQ(cut_with_marker("\u00e9", 1, "!"), "!");
}

}  // namespace
}  // namespace praxle::desktop
