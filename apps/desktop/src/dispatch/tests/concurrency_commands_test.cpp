#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/app.hpp"
#include "core/tests/fake_shell.hpp"
#include "dispatch/commands.hpp"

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
    executor.shutdown();
    Outcome outcome;
    CommandCall call{"late", "{}", outcome.responder()};
    ASSERT_TRUE(dispatch_command(app.commands(), app, call));
    EXPECT_TRUE(std::holds_alternative<Dropped>(outcome.promise.get_future().get()));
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
