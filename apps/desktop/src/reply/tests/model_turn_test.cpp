#include "reply/model_turn.hpp"

#include <gtest/gtest.h>

#include "core/session_caches.hpp"
#include "reply/agent_run.hpp"
#include "reply/tests/reply_server_fixture.hpp"

namespace praxle::desktop {
namespace {

using Kind = ReplyOutcome::Kind;
using test_support::Reply;
using test_support::ScriptedReply;
using testing::json;
using namespace testing::served;

TEST(OverflowBudget, WindowOverRequestedSizeOrHalf) {
    struct Case {
        std::optional<std::uint32_t> window;
        std::vector<std::uint32_t> counts;
        std::uint64_t prompt_bytes;
        std::uint32_t budget;
    };
    const Case cases[] = {
        // Estimate 8500 tokens; the server names its window 8192 and the request 9000.
        {8192, {8192, 9000}, 25'500, 7736},
        // No numbers: half of the smaller of estimate (5000) and window.
        {4096, {}, 15'000, 2048},
        {std::nullopt, {}, 15'000, 2500},
        // The largest count is not above the base: halve.
        {32768, {1000, 2000}, 30'000, 5000},
        {std::nullopt, {}, 0, 1},
        {std::nullopt, {}, 4, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(overflow_budget(c.window, c.counts, c.prompt_bytes), c.budget) << c.prompt_bytes;

    using Counts = std::vector<std::uint32_t>;
    EXPECT_EQ(window_from_overflow(Counts{9000, 8192}), 8192u);
    EXPECT_EQ(window_from_overflow(Counts{8192, 8192}), std::nullopt);
    EXPECT_EQ(window_from_overflow(Counts{0, 9000}), std::nullopt);
    EXPECT_EQ(window_from_overflow(Counts{8192}), std::nullopt);
}

constexpr std::string_view kOverflowText =
    "This model's maximum context length is 8192 tokens. However, you requested 9000 tokens.";

using ModelTurnTest = ServedReplyTest;

TEST_F(ModelTurnTest, ATurnSendsAtMostFourRequestsWhenThePromptNeverFits) {
    script({overflow(std::string(kOverflowText))});
    auto chat = f.add_chat(workspace, Access::Ask);
    ReplyOutcome outcome = run_reply(*f.start(chat));
    EXPECT_EQ(outcome.kind, Kind::Failed);
    EXPECT_NE(outcome.message.find("maximum context length"), std::string::npos) << outcome.message;
    EXPECT_EQ(chat_requests().size(), 4u);
    // Learned from two different counts, with no window reported.
    EXPECT_EQ(cached_model_window(f.state(), "p", "model").window, 8192u);
}

TEST_F(ModelTurnTest, AnOverflowIsRecoveredByTheNextRequest) {
    script({overflow("prompt is too long"), sse(text("fits now"))});
    auto chat = f.add_chat(workspace, Access::Ask);
    EXPECT_EQ(run_reply(*f.start(chat)).kind, Kind::Completed);
    EXPECT_EQ(chat_requests().size(), 2u);
    EXPECT_FALSE(cached_model_window(f.state(), "p", "model").fresh);
    EXPECT_EQ(messages(chat.id).back().content, "fits now");
}

TEST_F(ModelTurnTest, AnOtherErrorEndsTheTurnAtOnce) {
    script({overflow("model not loaded")});
    auto chat = f.add_chat(workspace, Access::Ask);
    ReplyOutcome outcome = run_reply(*f.start(chat));
    EXPECT_EQ(outcome.kind, Kind::Failed);
    EXPECT_EQ(chat_requests().size(), 1u);
}

// The run loop decides on the failure's kind, never on its text.
TEST_F(ModelTurnTest, TurnErrorsKeepTheProvidersFailureKind) {
    using ProviderKind = providers::ProviderError::Kind;
    auto turn_of = [](testing::ReplyFixture& fixture, ReplyRequest& request) {
        ReplyTurnState turn;
        std::string content;
        std::string reasoning;
        TurnInputs inputs{.nudge = std::nullopt,
                          .message_id = request.assistant_message_id,
                          .pending_note = nullptr};
        return run_model_turn(request, fixture.state(), inputs, turn, content, reasoning);
    };

    ScriptedReply broke = text("half");
    broke.finish_reason = "error";
    struct Case {
        Reply reply;
        ProviderKind kind;
    };
    const Case cases[] = {
        {overflow("model not loaded"), ProviderKind::Status},
        {sse(broke), ProviderKind::ServerError},
        {Reply::json("{}", 200).drop(), ProviderKind::ConnectionLost},
    };
    for (const Case& c : cases) {
        script({c.reply});
        auto request = f.start(f.add_chat(workspace, Access::Ask));
        auto turn = turn_of(f, *request);
        ASSERT_FALSE(turn);
        EXPECT_EQ(turn.error().kind, c.kind) << turn.error().error.message;
        EXPECT_EQ(turn.error().error.code, ErrorCode::Provider);
        EXPECT_EQ(turn.error().lost_connection(), c.kind == ProviderKind::ConnectionLost);
        EXPECT_FALSE(turn.error().cancelled());
    }

    // Nothing listens here.
    testing::ReplyFixture closed("http://127.0.0.1:9");
    auto unreachable = closed.start(closed.add_chat(std::nullopt, Access::Ask));
    auto turn = turn_of(closed, *unreachable);
    ASSERT_FALSE(turn);
    EXPECT_EQ(turn.error().kind, ProviderKind::Unreachable);
    EXPECT_TRUE(turn.error().lost_connection());

    // A stop before the request is a cancelled turn, whatever stopped it.
    auto stopped = f.start(f.add_chat(workspace, Access::Ask));
    stopped->context.cancel.cancel();
    turn = turn_of(f, *stopped);
    ASSERT_FALSE(turn);
    EXPECT_TRUE(turn.error().cancelled());
    EXPECT_FALSE(turn.error().lost_connection());

    // A failure around the request keeps no kind.
    auto gone = f.start(f.add_chat(workspace, Access::Ask));
    gone->context.provider_id = "missing";
    turn = turn_of(f, *gone);
    ASSERT_FALSE(turn);
    EXPECT_EQ(turn.error().kind, std::nullopt);
    EXPECT_FALSE(turn.error().lost_connection());
}

TEST_F(ModelTurnTest, UsedTokensTrustTheServersCountOnlyWhenPlausible) {
    auto used_after = [&](std::uint32_t prompt_tokens) {
        ScriptedReply reply = text("answer");
        reply.usage = std::pair<std::uint32_t, std::uint32_t>{prompt_tokens, 2};
        script({sse(reply)});
        auto chat = f.add_chat(workspace, Access::Ask);
        f.sink.clear();
        run_reply(*f.start(chat));
        return f.sink.of_type("context_changed").back()["state"];
    };
    // A count below half of the estimate (a server counting only the uncached part).
    json low = used_after(3);
    EXPECT_EQ(low["estimated"], true);
    EXPECT_GT(low["used"].get<std::uint32_t>(), 3u);
    json high = used_after(50'000);
    EXPECT_EQ(high["estimated"], false);
    EXPECT_EQ(high["used"], 50'002);  // the count plus ceil("answer" / 3)
}

// Announced once per reply and sent size: the second step sends less of the message (the tool
// result takes room), so it is announced again with the new size.
TEST_F(ModelTurnTest, AMessageCutInTheMiddleIsAnnouncedPerSentSize) {
    f.tools->plan_ok(agent::Tool::WorkspaceRead);
    script({sse(tool_call("workspace_read", "{}")), sse(text("done"))});
    auto chat = f.add_chat(workspace, Access::Ask);
    EXPECT_EQ(run_reply(*f.start(chat, std::string(3'000'000, 'x'))).kind, Kind::Completed);
    auto added = f.sink.of_type("compaction_added");
    std::vector<json> notices;
    for (const auto& e : added) {
        if (e["compaction"]["summary"].get<std::string>().starts_with("Your message is "))
            notices.push_back(e["compaction"]);
    }
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_NE(notices[0]["summary"], notices[1]["summary"]);
    EXPECT_EQ(notices[0]["status"], "cut");
    const std::string summary = notices[0]["summary"];
    EXPECT_TRUE(
        summary.starts_with("Your message is 2.9 MB, more than this model's context window "
                            "holds. Praxle sent the first "))
        << summary;
    EXPECT_TRUE(summary.ends_with("% between them was left out.")) << summary;
    // Kept from the step's own message.
    EXPECT_EQ(notices[0]["first_kept_message_id"], messages(chat.id)[1].id);
    EXPECT_EQ(notices[1]["first_kept_message_id"], messages(chat.id)[2].id);
}

struct TinyWindowTest : ServedReplyTest {
    TinyWindowTest() : ServedReplyTest(100) {}
};

TEST_F(TinyWindowTest, TheSmallWindowNoticeComesOncePerChat) {
    script({sse(text("ok"))});
    auto chat = f.add_chat(workspace, Access::Ask);
    run_reply(*f.start(chat));
    run_reply(*f.start(chat, "again"));
    std::size_t count = 0;
    for (const auto& notice : notices(chat.id)) {
        if (notice.starts_with("This model's context window is too small for this chat's Mode"))
            ++count;
    }
    EXPECT_EQ(count, 1u);
}

}  // namespace
}  // namespace praxle::desktop
