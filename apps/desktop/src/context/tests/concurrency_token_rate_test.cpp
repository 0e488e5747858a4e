// A rate saved while another thread loads it from the database is never lost to that load.
#include <thread>

#include <gtest/gtest.h>

#include "context/tests/chat_fixture.hpp"
#include "context/token_rate.hpp"

namespace praxle::desktop {
namespace {

constexpr int kRounds = 200;

TEST(TokenRateStress, ASaveWinsOverAConcurrentLoad) {
    testing::ChatFixture db;
    for (int round = 0; round < kRounds; ++round) {
        std::string chat = db.add_chat().id;
        std::thread loader([&] { (void)load_token_rate(db.state(), chat); });
        std::thread saver([&] { save_token_rate(db.state(), chat, 2.0f); });
        loader.join();
        saver.join();
        ASSERT_EQ(load_token_rate(db.state(), chat), 2.0f) << round;
    }
}

}  // namespace
}  // namespace praxle::desktop
