#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <numeric>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "core/state.hpp"
#include "core/tests/fake_shell.hpp"
#include "dispatch/commands.hpp"
#include "dispatch/tests/command_fixture.hpp"

namespace praxle::desktop {
namespace {

using testing::FakeShell;

// Collects the one outcome of a call; a second delivery would be a fault.
struct Outcome {
    std::promise<CommandOutcome> promise;
    std::atomic<int> deliveries{0};
    std::thread::id thread;

    Responder responder() {
        return Responder([this](CommandOutcome outcome) {
            thread = std::this_thread::get_id();
            if (deliveries.fetch_add(1) == 0)
                promise.set_value(std::move(outcome));
        });
    }
};

class Dispatch : public ::testing::Test {
  protected:
    FakeShell shell;
    Executor executor;
    App app{shell, shell, executor};
};

TEST_F(Dispatch, UnknownNamesAreLeftToTheCaller) {
    app.commands().add("app_info", Runs::sync,
                       [](App&, std::string_view) -> CommandResult { return "1"; });
    for (const char* name : {"nope", "App_info", "app_info ", "", "app_inf"}) {
        Outcome outcome;
        CommandCall call{name, "{}", outcome.responder()};
        EXPECT_FALSE(dispatch_command(app.commands(), app, call)) << name;
        EXPECT_FALSE(call.responder.answered()) << name;
        call.responder.fail(command_not_found(call.name));
    }
    EXPECT_EQ(command_not_found("nope").json, "\"Command nope not found\"");
    EXPECT_EQ(command_not_found("a\"b").json, "\"Command a\\\"b not found\"");
}

TEST_F(Dispatch, SyncCommandsAnswerOnTheCallingThreadAsyncOnesOnTheExecutor) {
    std::thread::id sync_thread, async_thread;
    app.commands().add("sync_one", Runs::sync, [&](App&, std::string_view args) -> CommandResult {
        sync_thread = std::this_thread::get_id();
        return std::string(args);
    });
    app.commands().add("async_one", Runs::async, [&](App&, std::string_view args) -> CommandResult {
        async_thread = std::this_thread::get_id();
        return unexpected(CommandFailure{std::string(args)});
    });

    Outcome sync_outcome;
    CommandCall sync_call{"sync_one", "{\"a\":1}", sync_outcome.responder()};
    ASSERT_TRUE(dispatch_command(app.commands(), app, sync_call));
    EXPECT_EQ(sync_outcome.deliveries.load(), 1);  // answered before dispatch returned
    EXPECT_EQ(std::get<std::string>(sync_outcome.promise.get_future().get()), "{\"a\":1}");
    EXPECT_EQ(sync_thread, std::this_thread::get_id());

    Outcome async_outcome;
    CommandCall async_call{"async_one", "[2]", async_outcome.responder()};
    ASSERT_TRUE(dispatch_command(app.commands(), app, async_call));
    CommandOutcome got = async_outcome.promise.get_future().get();
    EXPECT_EQ(std::get<CommandFailure>(got).json, "[2]");
    EXPECT_NE(async_thread, std::this_thread::get_id());
    EXPECT_EQ(async_outcome.thread, async_thread);
}

TEST_F(Dispatch, EveryCallIsAnsweredExactlyOnce) {
    std::atomic<int> runs{0};
    app.commands().add("count", Runs::async, [&](App&, std::string_view) -> CommandResult {
        return std::to_string(runs.fetch_add(1));
    });
    app.commands().add("throws", Runs::async, [](App&, std::string_view) -> CommandResult {
        throw std::runtime_error("bad state");
    });
    constexpr int kCalls = 64;
    std::vector<std::unique_ptr<Outcome>> outcomes;
    for (int i = 0; i < kCalls; ++i) {
        outcomes.push_back(std::make_unique<Outcome>());
        CommandCall call{i % 2 ? "count" : "throws", "{}", outcomes.back()->responder()};
        ASSERT_TRUE(dispatch_command(app.commands(), app, call));
    }
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        CommandOutcome got = outcomes[i]->promise.get_future().get();
        if (i % 2) {
            EXPECT_TRUE(std::holds_alternative<std::string>(got));
        } else {
            EXPECT_EQ(std::get<CommandFailure>(got).json,
                      "\"command throws failed unexpectedly: bad state\"");
        }
    }
    executor.shutdown();
    for (const auto& outcome : outcomes)
        EXPECT_EQ(outcome->deliveries.load(), 1);
    EXPECT_EQ(runs.load(), kCalls / 2);
}

TEST_F(Dispatch, ACallTheExecutorCannotTakeIsDroppedNotLost) {
    app.commands().add("late", Runs::async,
                       [](App&, std::string_view) -> CommandResult { return "1"; });
    app.commands().add("late_in_order", Runs::ordered,
                       [](App&, std::string_view) -> CommandResult { return "1"; });
    executor.shutdown();
    for (const char* name : {"late", "late_in_order", "late_in_order"}) {
        Outcome outcome;
        CommandCall call{name, "{}", outcome.responder()};
        ASSERT_TRUE(dispatch_command(app.commands(), app, call));
        EXPECT_TRUE(std::holds_alternative<Dropped>(outcome.promise.get_future().get())) << name;
    }
}

// Ordered commands run off the calling thread, one at a time, in the order they were called.
TEST_F(Dispatch, OrderedCommandsRunOneAtATimeInCallOrder) {
    std::vector<int> order;  // written by one thread at a time, which the test checks
    std::atomic<int> inside{0}, most{0};
    std::atomic<bool> off_thread{true};
    const std::thread::id caller = std::this_thread::get_id();
    app.commands().add("ordered_one", Runs::ordered,
                       [&](App&, std::string_view args) -> CommandResult {
                           const int now = inside.fetch_add(1) + 1;
                           most.store(std::max(most.load(), now));
                           if (std::this_thread::get_id() == caller)
                               off_thread = false;
                           for (int i = 0; i < 100; ++i)
                               std::this_thread::yield();
                           order.push_back(std::stoi(std::string(args)));
                           inside.fetch_sub(1);
                           return std::string(args);
                       });
    constexpr int kCalls = 200;
    std::vector<std::unique_ptr<Outcome>> outcomes;
    for (int i = 0; i < kCalls; ++i) {
        outcomes.push_back(std::make_unique<Outcome>());
        CommandCall call{"ordered_one", std::to_string(i), outcomes.back()->responder()};
        ASSERT_TRUE(dispatch_command(app.commands(), app, call));
    }
    for (int i = 0; i < kCalls; ++i) {
        EXPECT_EQ(std::get<std::string>(
                      outcomes[static_cast<std::size_t>(i)]->promise.get_future().get()),
                  std::to_string(i));
    }
    std::vector<int> expected(kCalls);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(most.load(), 1);
    EXPECT_TRUE(off_thread.load());
}

// A caller that holds the database gets its database calls back unanswered at once, and every
// answer once it lets go.
TEST(DatabaseCommands, AnswerOffTheCallingThread) {
    testing::CommandFixture fixture;
    constexpr std::pair<std::string_view, std::string_view> kCalls[] = {
        {"app_info", "{}"},
        {"get_settings", "{}"},
        {"list_workspaces", "{}"},
        {"list_sessions", R"({"workspaceId":null})"},
        {"list_compactions", R"({"sessionId":"none"})"},
        {"list_providers", "{}"},
        {"list_tasks", "{}"},
        {"task_events", R"({"id":"none"})"},
        {"team_config", "{}"},
        {"model_profiles", "{}"},
        {"trust_records", "{}"},
    };
    std::vector<std::unique_ptr<Outcome>> outcomes;
    {
        DatabaseLock held = fixture.state().db.lock();
        for (const auto& [name, args] : kCalls) {
            outcomes.push_back(std::make_unique<Outcome>());
            CommandCall call{std::string(name), std::string(args), outcomes.back()->responder()};
            ASSERT_TRUE(dispatch_command(fixture.app.commands(), fixture.app, call)) << name;
            EXPECT_EQ(outcomes.back()->deliveries.load(), 0) << name << " answered on the caller";
        }
    }
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        CommandOutcome got = outcomes[i]->promise.get_future().get();
        EXPECT_FALSE(std::holds_alternative<Dropped>(got)) << kCalls[i].first;
    }
}

TEST(Responder, AnUnansweredResponderDeliversDropped) {
    std::vector<int> kinds;
    {
        Responder responder(
            [&](CommandOutcome outcome) { kinds.push_back(static_cast<int>(outcome.index())); });
        Responder moved = std::move(responder);
        EXPECT_TRUE(responder.answered());
    }
    EXPECT_EQ(kinds, std::vector<int>{2});
}

TEST(FolderPicker, AnswersThroughAOneShotCell) {
    FakeShell shell;
    std::function<void(FolderChoice)> pending;
    shell.picker = [&](std::function<void(FolderChoice)> on_chosen) {
        pending = std::move(on_chosen);
    };
    auto receiver = pick_folder(shell, "Open a project folder");
    EXPECT_EQ(shell.requests(), std::vector<std::string>{"pick Open a project folder"});
    std::thread ui([&] { pending(FolderChoice{std::filesystem::path("/work/project")}); });
    auto choice = receiver.wait(CancellationToken());
    ui.join();
    ASSERT_TRUE(choice.has_value());
    ASSERT_TRUE(choice->has_value());
    EXPECT_EQ(**choice, std::filesystem::path("/work/project"));

    // The loop ended before the user chose: the cell closes without an answer.
    shell.picker = [](std::function<void(FolderChoice)>) {};
    EXPECT_EQ(pick_folder(shell, "x").wait(CancellationToken()).error(), RecvError::closed);
}

TEST(SecondLaunch, BringsTheWindowForwardOnceStartUpIsDone) {
    FakeShell shell;
    Executor executor;
    App app(shell, shell, executor);
    activate_main_window(app, {"praxle", "/some/folder"}, "/home");
    EXPECT_TRUE(shell.requests().empty()) << "nothing before start-up registered its state";

    app.mark_started();
    shell.window = false;
    activate_main_window(app, {}, "");
    EXPECT_TRUE(shell.requests().empty()) << "nothing without window main";

    shell.window = true;
    shell.failing = {"unminimize", "show"};
    activate_main_window(app, {"praxle", "/some/folder"}, "/home");
    EXPECT_EQ(shell.requests(), (std::vector<std::string>{"unminimize", "show", "focus"}));
}

TEST(SharedState, IsFoundByTypeOnceHandedOver) {
    FakeShell shell;
    Executor executor;
    App app(shell, shell, executor);
    struct Remote {
        int port = 7247;
    };
    EXPECT_EQ(app.state<Remote>(), nullptr);
    app.manage(std::make_shared<Remote>());
    ASSERT_NE(app.state<Remote>(), nullptr);
    EXPECT_EQ(app.state<Remote>()->port, 7247);
    EXPECT_EQ(app.state<int>(), nullptr);
}

}  // namespace
}  // namespace praxle::desktop
