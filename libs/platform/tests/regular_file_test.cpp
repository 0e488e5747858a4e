#include "praxle/platform/regular_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "praxle/test_support/temp_dir.hpp"

namespace praxle::platform {
namespace {

namespace fs = std::filesystem;

TEST(ReadRegularFile, OnlyRegularFilesWithinTheLimit) {
    test_support::TempDir dir;
    test_support::write_file(dir / "file", "0123456789");
    fs::create_symlink(dir / "file", dir / "link");
    // A FIFO nobody writes to would block a plain read forever.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directories(dir / "folder");

    EXPECT_EQ(read_regular_file(dir / "file"), "0123456789");
    EXPECT_EQ(read_regular_file(dir / "link"), "0123456789");
    EXPECT_EQ(read_regular_file(dir / "file", 10), "0123456789");
    EXPECT_EQ(read_regular_file(dir / "file", 9), std::nullopt);
    EXPECT_EQ(read_regular_file(dir / "file", 4, OverLimit::cut), "0123");
    EXPECT_EQ(read_regular_file(dir / "fifo"), std::nullopt);
    EXPECT_EQ(read_regular_file(dir / "folder"), std::nullopt);
    EXPECT_EQ(read_regular_file(dir / "missing"), std::nullopt);
}

}  // namespace
}  // namespace praxle::platform
