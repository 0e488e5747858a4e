#include "praxle/platform/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "praxle/platform/os_error.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::platform {
namespace {

namespace fs = std::filesystem;

class LockFileTest : public ::testing::Test {
  protected:
    test_support::TempDir dir_;
};

TEST_F(LockFileTest, CreatesAnEmptyPrivateFileAndKeepsTheLockWhileAlive) {
    fs::path path = dir_ / "praxle.lock";
    {
        auto lock = LockFile::acquire(path);
        ASSERT_TRUE(lock.has_value());
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_TRUE(::fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC);

        // Another open file description of the same file cannot take the lock meanwhile.
        auto second = LockFile::acquire(path);
        ASSERT_FALSE(second.has_value());
        EXPECT_TRUE(second.error().held_elsewhere);
    }
    EXPECT_TRUE(LockFile::acquire(path).has_value());
}

TEST_F(LockFileTest, ReusesALeftoverFileWithoutTouchingItsContents) {
    fs::path path = dir_ / "praxle.lock";
    std::ofstream(path) << "left over";
    auto lock = LockFile::acquire(path);
    ASSERT_TRUE(lock.has_value());
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "left over");
}

TEST_F(LockFileTest, AFolderInTheWayIsASystemErrorNotAnotherCopy) {
    fs::create_directory(dir_ / "praxle.lock");
    auto lock = LockFile::acquire(dir_ / "praxle.lock");
    ASSERT_FALSE(lock.has_value());
    EXPECT_FALSE(lock.error().held_elsewhere);
    EXPECT_EQ(lock.error().error_number, EISDIR);
}

TEST(OsErrorText, NamesTheMessageAndTheNumber) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace praxle::platform
