#include "praxle/providers/think.hpp"

#include <gtest/gtest.h>

#include "praxle/test_support/fake_clock.hpp"

namespace praxle::providers {
namespace {

using events::Content;
using events::ContentHeld;
using events::Reasoning;
using Events = std::vector<StreamEvent>;

std::string show(const Events& list) {
    std::string out;
    for (const StreamEvent& e : list) {
        if (auto* c = std::get_if<Content>(&e))
            out += "C(" + c->text + ") ";
        if (auto* r = std::get_if<Reasoning>(&e))
            out += "R(" + r->text + ") ";
        if (std::holds_alternative<ContentHeld>(e))
            out += "held ";
    }
    return out;
}

struct Stream {
    test_support::FakeClock clock;
    ThinkSplitter splitter;
    Events events;

    static ThinkSplitter::Options options(std::optional<ThinkStart> hint, bool json_mode) {
        ThinkSplitter::Options o;
        o.hint = hint;
        o.json_mode = json_mode;
        return o;
    }
    explicit Stream(std::optional<ThinkStart> hint, bool json_mode = false)
        : splitter(options(hint, json_mode), clock) {}

    EmitEvent sink() {
        return [this](StreamEvent e) { events.push_back(std::move(e)); };
    }
    Events feed(std::string_view text) {
        events.clear();
        splitter.feed_content(text, sink());
        return events;
    }
    Events finish(bool normally = true) {
        events.clear();
        splitter.finish(normally, sink());
        return events;
    }
};

TEST(ThinkSplitter, TagsSplitAcrossDeltas) {
    Stream run(std::nullopt);
    EXPECT_EQ(show(run.feed("  ")), "");
    EXPECT_EQ(show(run.feed("<th")), "");
    EXPECT_EQ(show(run.feed("ink>Let me")), "R(Let me) ");
    EXPECT_EQ(show(run.feed(" see</th")), "R( see) ");
    EXPECT_EQ(show(run.feed("ink>\n\n")), "");
    EXPECT_EQ(show(run.feed("Answer")), "C(Answer) ");
    EXPECT_EQ(show(run.finish()), "");
    EXPECT_EQ(run.splitter.learned(), ThinkStart::Plain);
}

TEST(ThinkSplitter, LateCloseWithoutHint) {
    Stream run(std::nullopt);
    EXPECT_EQ(show(run.feed("Working it out")), "held ");
    run.clock.advance(std::chrono::seconds(9));
    EXPECT_EQ(show(run.feed("\n</think>\n\nThe answer")), "R(Working it out\n) C(The answer) ");
    EXPECT_EQ(show(run.feed(" is 4")), "C( is 4) ");
    EXPECT_EQ(run.splitter.learned(), ThinkStart::Open);
}

TEST(ThinkSplitter, HeldAnswerIsReleasedBySizeTimeOrEnd) {
    {
        Stream run(std::nullopt);
        EXPECT_EQ(show(run.feed(std::string(2000, 'a'))), "held ");
        Events out = run.feed(std::string(100, 'b'));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(std::get<Content>(out[0]).text.size(), 2100u);
    }
    {
        Stream run(std::nullopt);
        EXPECT_EQ(show(run.feed("Hello")), "held ");
        run.clock.advance(std::chrono::seconds(10));
        EXPECT_EQ(show(run.feed(" there")), "C(Hello there) ");
        // The watch still sees a late close after a line feed and learns from it, without
        // changing this stream's split.
        EXPECT_EQ(show(run.feed("\n</think>x")), "C(\n</think>x) ");
        EXPECT_EQ(run.splitter.learned(), ThinkStart::Open);
    }
    {
        Stream run(std::nullopt);
        EXPECT_EQ(show(run.feed("Hi")), "held ");
        EXPECT_EQ(show(run.finish()), "C(Hi) ");
        ThinkStarts starts;
        ChatReply reply;
        reply.finish_reason = FinishReason::Stop;
        learn_think_start(starts, "http://box/v1", "m", run.splitter, reply);
        EXPECT_EQ(starts.get(think_key("http://box/v1", "m")), ThinkStart::Plain);
    }
}

TEST(ThinkSplitter, OpenHintWithoutCloseIsContentAfterAll) {
    Stream run(ThinkStart::Open);
    EXPECT_EQ(show(run.feed("The answer")), "R(The answer) ");
    EXPECT_EQ(show(run.feed(" is 4")), "R( is 4) ");
    EXPECT_EQ(show(run.finish(true)), "C(The answer is 4) ");

    Stream cut(ThinkStart::Open);
    cut.feed("Thinking");
    EXPECT_EQ(show(cut.finish(false)), "");
}

TEST(ThinkSplitter, PlainAndJsonAnswersPassAtOnce) {
    Stream json(std::nullopt, /*json_mode=*/true);
    EXPECT_EQ(show(json.feed(" {\"a\":")), "C( {\"a\":) ");
    EXPECT_EQ(json.splitter.learned(), std::nullopt);
    ThinkStarts starts;
    ChatReply reply;
    learn_think_start(starts, "http://box", "m", json.splitter, reply);
    EXPECT_EQ(starts.get(think_key("http://box", "m")), std::nullopt);

    Stream plain(ThinkStart::Plain);
    EXPECT_EQ(show(plain.feed("Hi <think>")), "C(Hi <think>) ");
}

TEST(ThinkSplitter, SeparateReasoningFieldMakesTheStreamPlain) {
    Stream run(std::nullopt);
    run.splitter.feed_reasoning("  step one", run.sink());
    run.splitter.feed_reasoning(" step two", run.sink());
    EXPECT_EQ(show(run.events), "R(step one) R( step two) ");
    EXPECT_EQ(show(run.feed("Answer")), "C(Answer) ");
    EXPECT_EQ(run.splitter.learned(), ThinkStart::Plain);
}

TEST(ThinkSplitter, ToolCallsReleaseHeldText) {
    Stream run(std::nullopt);
    EXPECT_EQ(show(run.feed("Let me check")), "held ");
    run.events.clear();
    run.splitter.note_tool_calls(run.sink());
    EXPECT_EQ(show(run.events), "C(Let me check) ");
}

TEST(LearnThinkStart, WritesOnlyChangesAndSkipsUnfinishedReplies) {
    ThinkStarts starts;
    const std::string key = think_key("http://box/v1/", "m");
    Stream open(ThinkStart::Open);
    open.feed("x</think>y");
    ChatReply reply;
    reply.finish_reason = FinishReason::Length;
    learn_think_start(starts, "http://box/v1", "m", open.splitter, reply);
    EXPECT_EQ(starts.get(key), std::nullopt);
    reply.cancelled = true;
    reply.finish_reason = FinishReason::Stop;
    learn_think_start(starts, "http://box/v1", "m", open.splitter, reply);
    EXPECT_EQ(starts.get(key), std::nullopt);

    reply.cancelled = false;
    learn_think_start(starts, "http://box/v1", "m", open.splitter, reply);
    EXPECT_EQ(starts.take_changed(key), ThinkStart::Open);
    learn_think_start(starts, "http://box/v1", "m", open.splitter, reply);
    EXPECT_EQ(starts.take_changed(key), std::nullopt);

    // A preload never replaces what was learned; forgetting a server drops all its models.
    preload_think_start(starts, "http://box/v1", "m", ThinkStart::Plain);
    preload_think_start(starts, "http://box/v1", "other", ThinkStart::Plain);
    preload_think_start(starts, "http://box/v1/x", "m", ThinkStart::Plain);
    EXPECT_EQ(starts.get(key), ThinkStart::Open);
    EXPECT_EQ(starts.take_changed(think_key("http://box/v1", "other")), std::nullopt);
    forget_think_starts(starts, "http://box/v1");
    EXPECT_EQ(starts.get(key), std::nullopt);
    EXPECT_EQ(starts.get(think_key("http://box/v1", "other")), std::nullopt);
    EXPECT_EQ(starts.get(think_key("http://box/v1/x", "m")), ThinkStart::Plain);
}

}  // namespace
}  // namespace praxle::providers
