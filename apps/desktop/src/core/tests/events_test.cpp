#include "core/events.hpp"

#include <gtest/gtest.h>

#include "core/app.hpp"
#include "core/tests/fake_shell.hpp"
#include "praxle/base/executor.hpp"
#include "praxle/base/text.hpp"
#include "remote/remote.hpp"

namespace praxle::desktop {
namespace {

using namespace std::chrono_literals;

class EmitTest : public ::testing::Test {
  protected:
    std::vector<std::string> window_events() {
        std::vector<std::string> found;
        for (const std::string& r : shell_.requests()) {
            if (r.starts_with("event praxle://event "))
                found.push_back(r.substr(21));
        }
        return found;
    }
    testing::FakeShell shell_;
    Executor executor_;
    App app_{shell_, shell_, executor_};
};

TEST_F(EmitTest, TheWindowGetsEveryEventAndTheRemoteQueueOnlyWhileSomeoneListens) {
    emit_app_event(app_, WorkspaceClosed{"before-remote"});
    auto remote = std::make_shared<Remote>();
    manage_remote(app_, remote);
    emit_app_event(app_, WorkspaceClosed{"nobody-listens"});

    auto first = remote->events->subscribe();
    auto second = remote->events->subscribe();
    emit_app_event(app_, TeamChanged{});
    emit_app_event(app_, WorkspaceClosed{"w"});
    for (auto* subscription : {&first, &second}) {
        auto a = subscription->receive(CancellationToken(), deadline_after(5s));
        auto b = subscription->receive(CancellationToken(), deadline_after(5s));
        ASSERT_TRUE(a && b);
        EXPECT_EQ(*a, R"({"version":1,"event":{"type":"team_changed"}})");
        EXPECT_EQ(*b, R"({"version":1,"event":{"type":"workspace_closed","id":"w"}})");
        EXPECT_FALSE(subscription->receive(CancellationToken(), deadline_after(0ns)))
            << "nothing older was kept";
    }
    std::vector<std::string> window = window_events();
    ASSERT_EQ(window.size(), 4u);
    EXPECT_EQ(window[0],
              R"({"version":1,"event":{"type":"workspace_closed","id":"before-remote"}})");
    EXPECT_EQ(window[3], R"({"version":1,"event":{"type":"workspace_closed","id":"w"}})");
}

TEST_F(EmitTest, TheRemoteQueueGetsOneTextPerPieceOfAReply) {
    auto remote = std::make_shared<Remote>();
    manage_remote(app_, remote);
    auto stream = remote->events->subscribe();
    // Pieces that follow each other, which the window may join into one delta.
    std::vector<std::string> sent;
    std::uint32_t at = 0;
    for (const char* piece : {"Hé", "llo", " 😀"}) {
        ChatDelta delta{"s", "m", piece, "", at, 0};
        sent.push_back(serialize_event_envelope(delta));
        emit_app_event(app_, std::move(delta));
        at += utf16_len(piece);
    }
    std::vector<std::string> texts;
    while (auto text = stream.receive(CancellationToken(), deadline_after(0ns)))
        texts.push_back(*text);
    EXPECT_EQ(texts, sent);
    EXPECT_NE(texts[2].find(R"("content_at":5)"), std::string::npos);
    EXPECT_EQ(window_events(), sent) << "the window's sink gets every event too";
}

}  // namespace
}  // namespace praxle::desktop
