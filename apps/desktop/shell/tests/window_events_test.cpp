#include "window_events.hpp"

#include "core/event_sink.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace praxle::shell {
namespace {

using nlohmann::json;

constexpr std::uint32_t kLimit = 4294967295u;

desktop::AppEvent delta(const std::string& message, const std::string& content,
                        std::uint32_t content_at, const std::string& reasoning = "",
                        std::uint32_t reasoning_at = 0, const std::string& session = "s") {
    return desktop::ChatDelta{session, message, content, reasoning, content_at, reasoning_at};
}

// What the page receives, each event as {type, message, content, reasoning, at, rat} or the
// event's type alone.
std::vector<json> taken(WindowEventQueue& queue) {
    std::vector<json> out;
    for (const OutgoingEvent& e : queue.take(true)) {
        json event = json::parse(e.payload);
        if (e.name != "praxle://event") {
            out.push_back({{"named", e.name}, {"payload", event}});
            continue;
        }
        json inner = event["event"];
        if (inner["type"] != "chat_delta") {
            out.push_back({{"type", inner["type"]}});
            continue;
        }
        out.push_back({{"message", inner["message_id"]},
                       {"content", inner["content"]},
                       {"at", inner["content_at"]},
                       {"reasoning", inner["reasoning"]},
                       {"rat", inner["reasoning_at"]}});
    }
    return out;
}

json joined(const std::string& message, const std::string& content, std::uint32_t at,
            const std::string& reasoning = "", std::uint32_t rat = 0) {
    return {{"message", message},
            {"content", content},
            {"at", at},
            {"reasoning", reasoning},
            {"rat", rat}};
}

TEST(WindowEvents, TheFirstWordsOfATextAndAFinishedMessageGoAtOnce) {
    struct Case {
        desktop::AppEvent event;
        bool starts;
        bool at_once;
    };
    storage::ChatMessageRecord finished;
    finished.id = "m";
    finished.content = "Hello";
    const Case cases[] = {
        {delta("m", "Hel", 0), true, true},
        {delta("m", "lo", 3), false, false},
        {delta("m", "", 0, "Hmm", 0), true, true},
        {delta("m", "", 0, "more", 3), false, false},
        {delta("m", "Answer", 0, "", 40), true, true},  // the content after a reasoning
        {delta("m", "", 0), false, false},              // nothing to show
        {desktop::ChatStageChanged{"s", "m", storage::ChatStage{}}, false, false},
        {desktop::ChatFinished{finished}, false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(starts_text(c.event), c.starts) << desktop::serialize_event_envelope(c.event);
        EXPECT_EQ(flushes_at_once(c.event), c.at_once)
            << desktop::serialize_event_envelope(c.event);
    }
}

TEST(WindowEvents, PiecesThatFollowEachOtherJoinAtTheFirstOffset) {
    struct Case {
        const char* what;
        std::vector<desktop::AppEvent> events;
        std::vector<json> expected;
    };
    const Case cases[] = {
        {"content, with a letter outside the BMP counting 2",
         {delta("m", "Hé", 5), delta("m", "llo 😀", 7), delta("m", " there", 13)},
         {joined("m", "Héllo 😀 there", 5)}},
        {"content and reasoning interleaved, each one's first words alone",
         {delta("m", "", 0, "think", 0), delta("m", "A", 0, "", 5), delta("m", "", 1, " more", 5),
          delta("m", "B", 1, "", 10), delta("m", "C", 2, "", 10)},
         {joined("m", "", 0, "think", 0), joined("m", "A", 0, "", 5),
          joined("m", "BC", 1, " more", 5)}},
        {"a delta that carries both fields",
         {delta("m", "ab", 3, "x", 1), delta("m", "c", 5, "yz", 2)},
         {joined("m", "abc", 3, "xyz", 1)}},
        {"two messages streaming at once each join after their first words",
         {delta("a", "1", 0), delta("b", "x", 0), delta("a", "2", 1), delta("b", "y", 1),
          delta("a", "3", 2), delta("b", "z", 2)},
         {joined("a", "1", 0), joined("b", "x", 0), joined("a", "23", 1), joined("b", "yz", 1)}},
    };
    for (const Case& c : cases) {
        WindowEventQueue queue;
        for (const auto& event : c.events)
            queue.add(event);
        EXPECT_EQ(taken(queue), c.expected) << c.what;
    }
}

TEST(WindowEvents, AGapASaturatedOffsetOrAnyOtherEventEndsTheRun) {
    struct Case {
        const char* what;
        std::vector<desktop::AppEvent> events;
        std::vector<json> expected;
    };
    const Case cases[] = {
        {"a gap in the content",
         {delta("m", "ab", 0), delta("m", "d", 3), delta("m", "e", 4)},
         {joined("m", "ab", 0), joined("m", "de", 3)}},
        {"a piece that repeats text already sent",
         {delta("m", "ab", 0), delta("m", "b", 1)},
         {joined("m", "ab", 0), joined("m", "b", 1)}},
        {"the reasoning offset moved without its piece",
         {delta("m", "a", 0, "", 0), delta("m", "b", 1, "", 4)},
         {joined("m", "a", 0), joined("m", "b", 1, "", 4)}},
        {"an offset that reached the limit",
         {delta("m", "abc", kLimit - 3), delta("m", "d", kLimit), delta("m", "e", kLimit)},
         {joined("m", "abc", kLimit - 3), joined("m", "d", kLimit), joined("m", "e", kLimit)}},
        {"an event between the pieces",
         {delta("m", "a", 0), desktop::TeamChanged{}, delta("m", "b", 1)},
         {joined("m", "a", 0), {{"type", "team_changed"}}, joined("m", "b", 1)}},
        {"an event ends the runs of every message",
         {delta("a", "1", 0), delta("b", "x", 0), desktop::GitChanged{"w"}, delta("a", "2", 1),
          delta("b", "y", 1)},
         {joined("a", "1", 0),
          joined("b", "x", 0),
          {{"type", "git_changed"}},
          joined("a", "2", 1),
          joined("b", "y", 1)}},
        {"the same message id in another chat",
         {delta("m", "a", 0, "", 0, "s1"), delta("m", "b", 1, "", 0, "s2")},
         {joined("m", "a", 0), joined("m", "b", 1)}},
    };
    for (const Case& c : cases) {
        WindowEventQueue queue;
        for (const auto& event : c.events)
            queue.add(event);
        EXPECT_EQ(taken(queue), c.expected) << c.what;
    }
}

TEST(WindowEvents, NamedEventsKeepTheirPlaceAndNothingJoinsAcrossATake) {
    WindowEventQueue queue;
    EXPECT_TRUE(queue.add(delta("m", "a", 0))) << "the first event asks for a flush";
    EXPECT_FALSE(queue.add(std::string("praxle://close-requested"), std::string("null")));
    EXPECT_FALSE(queue.add(delta("m", "b", 1)));
    EXPECT_EQ(taken(queue),
              (std::vector<json>{joined("m", "a", 0),
                                 {{"named", "praxle://close-requested"}, {"payload", nullptr}},
                                 joined("m", "b", 1)}));
    EXPECT_TRUE(queue.add(delta("m", "c", 2))) << "an emptied queue asks again";
    EXPECT_EQ(taken(queue), (std::vector<json>{joined("m", "c", 2)}));
    EXPECT_TRUE(queue.take(true).empty());
}

// One step of what the page is sent: an event taken with the page listening, a take while it
// does not, or a new document.
using Step = std::function<void(WindowEventQueue&)>;

Step sent(desktop::AppEvent event) {
    return [event = std::move(event)](WindowEventQueue& queue) {
        queue.add(event);
        (void)queue.take(true);
    };
}

Step unheard(desktop::AppEvent event) {
    return [event = std::move(event)](WindowEventQueue& queue) {
        queue.add(event);
        EXPECT_TRUE(queue.take(false).empty()) << "nothing written for a page that does not listen";
    };
}

void replaced(WindowEventQueue& queue) {
    queue.forget_streamed();
}

desktop::AppEvent finished(const std::string& content, const std::string& reasoning = "") {
    storage::ChatMessageRecord message;
    message.id = "m";
    message.session_id = "s";
    message.role = storage::ChatRole::Assistant;
    message.content = content;
    message.reasoning = reasoning;
    message.created_at = "2026-01-01T00:00:00Z";
    return desktop::ChatFinished{std::move(message)};
}

TEST(WindowEvents, AFinishedMessageGoesWithoutTheTextThePageWasSentOfIt) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        desktop::AppEvent finish;
        json streamed;  // null: the message goes with its text
    };
    const json none = nullptr;
    const Case cases[] = {
        {"every piece from the first, over several takes, a letter outside the BMP counting 2",
         {sent(delta("m", "", 0, "Hmm", 0)), sent(delta("m", "Hé", 0, "", 3)),
          sent(delta("m", "llo 😀", 2, " ok", 3))},
         finished("Héllo 😀", "Hmm ok"),
         {{"content", 8}, {"reasoning", 6}}},
        {"pieces joined in one take",
         {[](WindowEventQueue& q) {
             q.add(delta("m", "ab", 0));
             q.add(delta("m", "cd", 2));
             (void)q.take(true);
         }},
         finished("abcd"),
         {{"content", 4}, {"reasoning", 0}}},
        {"a text the reply started over",
         {sent(delta("m", "old", 0)), sent(delta("m", "new", 0))},
         finished("new"),
         {{"content", 3}, {"reasoning", 0}}},
        {"a finished text that differs", {sent(delta("m", "ab ", 0))}, finished("ab"), none},
        {"a finished reasoning that differs",
         {sent(delta("m", "ab", 0, "x", 0))},
         finished("ab", "xy"),
         none},
        {"a piece missing",
         {sent(delta("m", "ab", 0)), sent(delta("m", "d", 3))},
         finished("abd"),
         none},
        {"the page's first piece was not the text's first",
         {sent(delta("m", "b", 1))},
         finished("b"),
         none},
        {"a piece taken while the page did not listen",
         {sent(delta("m", "a", 0)), unheard(delta("m", "b", 1)), sent(delta("m", "c", 2))},
         finished("abc"),
         none},
        {"a new document",
         {sent(delta("m", "a", 0)), replaced, sent(delta("m", "b", 1))},
         finished("ab"),
         none},
        {"a second finish of the message",
         {sent(delta("m", "a", 0)), sent(finished("a"))},
         finished("a"),
         none},
        {"no pieces at all", {}, finished("a"), none},
    };
    for (const Case& c : cases) {
        WindowEventQueue queue;
        for (const Step& step : c.steps)
            step(queue);
        queue.add(c.finish);
        const std::vector<OutgoingEvent> out = queue.take(true);
        ASSERT_EQ(out.size(), 1u) << c.what;
        const json envelope = json::parse(out[0].payload);
        const json message = envelope["event"]["message"];
        const auto& expected = std::get<desktop::ChatFinished>(c.finish).message;
        if (c.streamed.is_null()) {
            EXPECT_FALSE(envelope.contains("streamed")) << c.what;
            EXPECT_EQ(message["content"], expected.content) << c.what;
            EXPECT_EQ(message["reasoning"], expected.reasoning) << c.what;
        } else {
            EXPECT_EQ(envelope["streamed"], c.streamed) << c.what;
            EXPECT_EQ(message["content"], "") << c.what;
            EXPECT_EQ(message["reasoning"], "") << c.what;
        }
        EXPECT_EQ(message["id"], "m") << c.what << ": the rest of the message as it is";
        EXPECT_EQ(message["created_at"], expected.created_at) << c.what;
    }
}

}  // namespace
}  // namespace praxle::shell
