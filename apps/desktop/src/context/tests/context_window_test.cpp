#include "context/context_window.hpp"

#include <gtest/gtest.h>

#include "context/chat_context.hpp"
#include "context/tests/model_fixture.hpp"
#include "core/session_caches.hpp"
#include "providers/provider_service.hpp"

namespace praxle::desktop {
namespace {

using namespace std::chrono_literals;

class ContextWindowTest : public ::testing::Test {
  protected:
    explicit ContextWindowTest(std::optional<std::uint32_t> reported = 32768) : model(reported) {
        chat = model.db.add_chat();
    }
    ChatContext reply(CancellationToken token = CancellationToken()) {
        return build_chat_context(model.state(), chat, "p", std::move(token));
    }
    std::size_t listings() const { return model.server.count("/v1/models"); }

    testing::ModelFixture model;
    storage::ChatSession chat;
};

TEST_F(ContextWindowTest, AskedOncePerReplyAndReportedWindowsNeverGoStale) {
    ChatContext first = reply();
    EXPECT_EQ(model_context_window(model.state(), first), 32768u);
    std::size_t asked = listings();
    EXPECT_GE(asked, 1u);
    EXPECT_EQ(model_context_window(model.state(), first), 32768u);
    EXPECT_EQ(listings(), asked);  // the reply's cell answers

    // Much later, with the server gone, a new reply still finds the reported window.
    model.fixture_clock().advance(100000s);
    model.db.exec("UPDATE providers SET base_url = 'http://127.0.0.1:9' WHERE id = 'p'");
    ChatContext later = reply();
    EXPECT_EQ(model_context_window(model.state(), later), 32768u);
    // The question failed, so the cell stays empty and the next turn asks again.
    EXPECT_EQ(later.caches->context_window.get(), nullptr);
}

TEST_F(ContextWindowTest, ACancelledReplyAnswersFromTheCacheAndLeavesItsCellEmpty) {
    CancellationToken token;
    token.cancel();
    ChatContext cancelled = reply(token);
    EXPECT_EQ(model_context_window(model.state(), cancelled), std::nullopt);
    EXPECT_EQ(cancelled.caches->context_window.get(), nullptr);
    EXPECT_EQ(listings(), 0u);
}

class UnreportedWindowTest : public ContextWindowTest {
  protected:
    UnreportedWindowTest() : ContextWindowTest(std::nullopt) {}
};

TEST_F(UnreportedWindowTest, LearnedWindowsHoldForNineHundredSeconds) {
    ChatContext current = reply();
    EXPECT_EQ(model_context_window(model.state(), current), std::nullopt);
    ASSERT_NE(current.caches->context_window.get(), nullptr);  // filled with none

    // A refusal teaches 8192: the later turns of the reply read it from the cache.
    remember_model_window(model.state(), "p", "model", 8192);
    std::size_t asked = listings();
    EXPECT_EQ(model_context_window(model.state(), current), 8192u);
    EXPECT_EQ(listings(), asked);

    // A reply started within 900 seconds keeps 8192 to its end.
    model.fixture_clock().advance(899s);
    ChatContext next = reply();
    EXPECT_EQ(model_context_window(model.state(), next), 8192u);
    model.fixture_clock().advance(10s);
    EXPECT_EQ(model_context_window(model.state(), next), 8192u);
    EXPECT_EQ(model_context_window(model.state(), current), std::nullopt);
    EXPECT_EQ(model_context_window(model.state(), reply()), std::nullopt);

    remember_model_window(model.state(), "p", "model", 0);  // never recorded
    EXPECT_FALSE(cached_model_window(model.state(), "p", "model").fresh);
}

TEST_F(ContextWindowTest, ForgettingAProviderDropsEveryWindowOfIt) {
    record_reported_window(model.state(), "p", "a", 4096);
    remember_model_window(model.state(), "p", "b", 2048);
    remember_model_window(model.state(), "q", "a", 1024);
    forget_provider_windows(model.state(), "p");
    EXPECT_FALSE(cached_model_window(model.state(), "p", "a").fresh);
    EXPECT_FALSE(cached_model_window(model.state(), "p", "b").fresh);
    EXPECT_TRUE(cached_model_window(model.state(), "q", "a").fresh);
}

}  // namespace
}  // namespace praxle::desktop
