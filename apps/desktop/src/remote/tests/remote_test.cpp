#include "remote/remote.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "core/app.hpp"
#include "core/tests/fake_shell.hpp"
#include "praxle/base/executor.hpp"
#include "praxle/test_support/hang_bound.hpp"

namespace praxle::desktop {
namespace {

using namespace std::chrono_literals;

// Server instances that the test lets end: each start records its port and token, then waits
// until the test answers it (or its token is cancelled).
class RemoteTest : public ::testing::Test {
  protected:
    struct Start {
        std::uint16_t port;
        CancellationToken token;
        std::optional<Expected<void, std::string>> answer;
    };

    RemoteTest() {
        remote_->start_server = [this](App&, const CancellationToken& token,
                                       std::uint16_t port) -> Expected<void, std::string> {
            std::unique_lock lock(mutex_);
            starts_.push_back(Start{port, token, std::nullopt});
            std::size_t index = starts_.size() - 1;
            changed_.notify_all();
            auto registration = token.on_cancel([this] {
                std::lock_guard inner(mutex_);
                changed_.notify_all();
            });
            changed_.wait(lock, [&] { return starts_[index].answer || token.is_cancelled(); });
            if (starts_[index].answer)
                return *starts_[index].answer;
            return {};
        };
        remote_->wait_before_retry = [this](const CancellationToken& token) {
            {
                std::lock_guard lock(mutex_);
                ++retry_waits_;
                changed_.notify_all();
            }
            return token.wait_until(kNoDeadline);
        };
        manage_remote(app_, remote_);
    }
    ~RemoteTest() override {
        apply_remote_access(app_, 0, false);
        executor_.shutdown();
    }

    // Waits until `ready` holds (woken by every change; the bound only ends a hang).
    template <typename Ready>
    bool wait_for(Ready ready) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, test_support::kHangBound, ready);
    }
    void answer(std::size_t index, Expected<void, std::string> outcome) {
        std::lock_guard lock(mutex_);
        starts_[index].answer = std::move(outcome);
        changed_.notify_all();
    }

    testing::FakeShell shell_;
    Executor executor_;
    App app_{shell_, shell_, executor_};
    std::shared_ptr<Remote> remote_ = std::make_shared<Remote>();
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Start> starts_;
    int retry_waits_ = 0;
};

const RemoteStatus kOff{};
const RemoteStatus kStarting{true, true, std::nullopt, std::nullopt};

TEST_F(RemoteTest, OffWhileOffDoesNothingAndOnStartsOneTask) {
    apply_remote_access(app_, 7247, false);
    EXPECT_EQ(remote_->status(), kOff);
    apply_remote_access(app_, 7247, true);
    EXPECT_EQ(remote_->status(), kStarting);
    ASSERT_TRUE(wait_for([&] { return starts_.size() == 1; }));
    apply_remote_access(app_, 7247, true);  // the same port: the task goes on
    EXPECT_EQ(serialize_remote_status(remote_->status()),
              R"({"enabled":true,"starting":true,"url":null,"error":null})");
    std::lock_guard lock(mutex_);
    EXPECT_EQ(starts_.size(), 1u);
    EXPECT_EQ(starts_[0].port, 7247);
}

TEST_F(RemoteTest, AFailedStartShowsItsRetryNoteAndAnotherPortStartsAfresh) {
    apply_remote_access(app_, 7247, true);
    ASSERT_TRUE(wait_for([&] { return starts_.size() == 1; }));
    answer(0, unexpected(std::string("Tailscale is not installed")));
    ASSERT_TRUE(wait_for([&] { return retry_waits_ == 1; }));
    EXPECT_EQ(remote_->status(),
              (RemoteStatus{true, false, std::nullopt,
                            "Tailscale is not installed. Trying again every 15 s."}));
    apply_remote_access(app_, 7247, true);  // during the wait: nothing changes
    EXPECT_EQ(remote_->status().error.has_value(), true);

    apply_remote_access(app_, 8000, true);
    EXPECT_EQ(remote_->status(), kStarting);
    ASSERT_TRUE(wait_for([&] { return starts_.size() == 2; }));
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(starts_[0].token.is_cancelled());
    EXPECT_EQ(starts_[1].port, 8000);
}

TEST_F(RemoteTest, ALateReportOfACancelledTaskIsDiscarded) {
    apply_remote_access(app_, 7247, true);
    ASSERT_TRUE(wait_for([&] { return starts_.size() == 1; }));
    CancellationToken old;
    {
        std::lock_guard lock(mutex_);
        old = starts_[0].token;
    }
    apply_remote_access(app_, 7247, false);
    EXPECT_EQ(remote_->status(), kOff);
    remote_->publish_status(old, RemoteStatus{true, false, "http://old:7247", std::nullopt});
    EXPECT_EQ(remote_->status(), kOff);
}

TEST_F(RemoteTest, AnInstanceThatEndsOnItsOwnStartsAgainAtOnce) {
    apply_remote_access(app_, 7247, true);
    ASSERT_TRUE(wait_for([&] { return starts_.size() == 1; }));
    answer(0, {});
    ASSERT_TRUE(wait_for([&] { return starts_.size() == 2; }));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(retry_waits_, 0);
}

TEST_F(RemoteTest, WithNoThreadForTheServerTheStatusSaysSoUntilTurnedOff) {
    executor_.shutdown();
    apply_remote_access(app_, 7247, true);
    const RemoteStatus no_task{true, false, std::nullopt, std::string(kRemoteNoTask)};
    EXPECT_EQ(remote_->status(), no_task);
    apply_remote_access(app_, 7247, true);
    EXPECT_EQ(remote_->status(), no_task);
    apply_remote_access(app_, 7247, false);
    EXPECT_EQ(remote_->status(), kOff);
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(starts_.empty());
}

TEST(RemoteStart, WithoutTheTailscaleToolTheStartFailsWithItsText) {
    testing::FakeShell shell;
    Executor executor;
    App app(shell, shell, executor);
    auto remote = std::make_shared<Remote>();
    remote->server_options.tailscale.candidates = {"/nonexistent/tailscale"};
    manage_remote(app, remote);
    auto started = start_remote_server(app, CancellationToken(), 7247);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "Tailscale is not installed");
}

}  // namespace
}  // namespace praxle::desktop
