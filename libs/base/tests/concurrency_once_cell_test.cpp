#include "praxle/base/once_cell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace praxle {
namespace {

TEST(SetOnce, TheFirstSetWins) {
    SetOnce<std::filesystem::path> cell;
    EXPECT_EQ(cell.get(), nullptr);
    EXPECT_TRUE(cell.set("/data/crash-logs"));
    EXPECT_FALSE(cell.set("/elsewhere"));
    ASSERT_NE(cell.get(), nullptr);
    EXPECT_EQ(*cell.get(), "/data/crash-logs");

    SetOnce<std::optional<int>> absent;  // set to "none" still counts as set
    EXPECT_TRUE(absent.set(std::nullopt));
    EXPECT_FALSE(absent.set(3));
    EXPECT_FALSE(absent.get()->has_value());
}

TEST(SetOnce, RacingSetsAgreeOnOneValue) {
    for (int round = 0; round < 20; ++round) {
        SetOnce<std::string> cell;
        std::atomic<int> winners{0};
        std::vector<std::string> seen(6);
        std::latch start(6);
        {
            std::vector<std::jthread> threads;
            for (std::size_t i = 0; i < 6; ++i) {
                threads.emplace_back([&, i] {
                    start.arrive_and_wait();
                    if (cell.set("value " + std::to_string(i)))
                        ++winners;
                    seen[i] = *cell.get();  // never null once set has returned
                });
            }
        }
        EXPECT_EQ(winners, 1);
        for (const std::string& value : seen)
            EXPECT_EQ(value, *cell.get());
    }
}

TEST(FillOnce, ConcurrentFirstReadersMakeOneFill) {
    constexpr std::size_t kReaders = 6;
    FillOnce<std::string> cell;
    std::atomic<int> fills{0};
    std::atomic<std::size_t> arrived{0};
    std::vector<std::string> seen(kReaders);
    {
        std::vector<std::jthread> readers;
        for (std::size_t i = 0; i < kReaders; ++i) {
            readers.emplace_back([&, i] {
                ++arrived;
                auto value = cell.get_or_try_fill([&]() -> std::expected<std::string, int> {
                    ++fills;
                    // Hold the fill until every reader has asked, so they overlap with it.
                    while (arrived.load() < kReaders)
                        std::this_thread::yield();
                    return "filled";
                });
                ASSERT_TRUE(value.has_value());
                seen[i] = **value;
            });
        }
    }
    EXPECT_EQ(fills, 1);
    for (const std::string& value : seen)
        EXPECT_EQ(value, "filled");
}

TEST(FillOnce, AFailedFillLeavesTheCellEmpty) {
    FillOnce<int> cell;
    auto failed = cell.get_or_try_fill(
        []() -> std::expected<int, std::string> { return std::unexpected("server unreachable"); });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "server unreachable");
    EXPECT_EQ(cell.get(), nullptr);

    EXPECT_THROW(cell.get_or_fill([]() -> int { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ(cell.get(), nullptr);

    EXPECT_EQ(cell.get_or_fill([] { return 4; }), 4);
    EXPECT_EQ(cell.get_or_fill([] { return 5; }), 4);
}

}  // namespace
}  // namespace praxle
