#include "praxle/test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace praxle::test_support {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, IsAFreshCanonicalFolderNamedByItsPrefix) {
    TempDir a;
    TempDir b("praxle-bench");
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path(), fs::canonical(a.path()));
    EXPECT_TRUE(fs::is_empty(a.path()));
    EXPECT_TRUE(a.path().filename().string().starts_with("praxle-test-"));
    EXPECT_TRUE(b.path().filename().string().starts_with("praxle-bench-"));
    EXPECT_EQ(a / "x", a.path() / "x");
}

TEST(TempDir, GoesWithEverythingInItReadOnlyFoldersIncluded) {
    fs::path made;
    {
        TempDir dir;
        made = dir.path();
        write_file(dir / "locked/deeper/file.txt", "bytes");
        fs::permissions(dir / "locked/deeper", fs::perms::owner_read | fs::perms::owner_exec);
        fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        ASSERT_EQ(mode_of(dir / "locked"), 0500u);
    }
    EXPECT_FALSE(fs::exists(made));
}

TEST(FileHelpers, WriteReplacesReadReturnsTheBytesAndModeSeesTheEntryItself) {
    TempDir dir;
    write_file(dir / "a/b.bin", std::string("long text\0with a NUL", 20));
    write_file(dir / "a/b.bin", std::string("x\0y", 3));
    EXPECT_EQ(read_file(dir / "a/b.bin"), std::string("x\0y", 3));
    EXPECT_EQ(read_file(dir / "missing"), "");

    fs::permissions(dir / "a/b.bin", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(dir / "a/b.bin", dir / "link");
    EXPECT_EQ(mode_of(dir / "a/b.bin"), 0600u);
    EXPECT_EQ(mode_of(dir / "link"), 0777u);
    EXPECT_EQ(mode_of(dir / "missing"), 0u);
}

}  // namespace
}  // namespace praxle::test_support
