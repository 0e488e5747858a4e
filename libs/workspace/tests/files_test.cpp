#include "praxle/workspace/files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "praxle/test_support/temp_dir.hpp"

namespace praxle::workspace {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

constexpr std::string_view kAbcHash =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view kEmptyHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(ContentHash, LeavesOneLeadingBomOut) {
    EXPECT_EQ(content_hash("abc"), kAbcHash);
    EXPECT_EQ(content_hash("\xEF\xBB\xBF"
                           "abc"),
              kAbcHash);
    EXPECT_EQ(content_hash("\xEF\xBB\xBF"), kEmptyHash);
    EXPECT_NE(content_hash("\xEF\xBB\xBF\xEF\xBB\xBF"
                           "abc"),
              kAbcHash);
    EXPECT_EQ(strip_bom("\xEF\xBB"), "\xEF\xBB");
}

class ReadFiles : public ::testing::Test {
  protected:
    FileRead read(std::string_view requested) {
        auto result = read_workspace_file(dir_.path(), requested);
        EXPECT_TRUE(result) << result.error().display();
        return result.value_or(FileRead{});
    }
    std::string failure(std::string_view requested) {
        auto result = read_workspace_file(dir_.path(), requested);
        return result ? "(ok)" : result.error().display();
    }
    TempDir dir_;
};

TEST_F(ReadFiles, SizeLimit) {
    write_file(dir_ / "limit.txt", std::string(kMaxReadBytes, 'a'));
    write_file(dir_ / "over.txt", std::string(kMaxReadBytes + 1, 'a'));
    const FileRead at_limit = read("limit.txt");
    EXPECT_FALSE(at_limit.too_large);
    EXPECT_EQ(at_limit.text->size(), kMaxReadBytes);
    EXPECT_EQ(at_limit.size, kMaxReadBytes);

    EXPECT_EQ(read("over.txt"),
              (FileRead{.path = "over.txt", .too_large = true, .size = kMaxReadBytes + 1}));
}

TEST_F(ReadFiles, ProtectedFilesAreNeverRead) {
    write_file(dir_ / ".env", "KEY=1\n");
    write_file(dir_ / "big.pem", std::string(kMaxReadBytes + 1, 'k'));
    EXPECT_EQ(read(".env"), (FileRead{.path = ".env", .is_protected = true, .size = 6}));
    EXPECT_EQ(read("big.pem"), (FileRead{.path = "big.pem",
                                         .too_large = true,
                                         .is_protected = true,
                                         .size = kMaxReadBytes + 1}));
}

TEST_F(ReadFiles, OtherNamesOfProtectedFilesAreNeverRead) {
    write_file(dir_ / ".env", "KEY=1\n");
    write_file(dir_ / ".ssh/id_rsa", "key\n");
    write_file(dir_ / "plain.txt", "hi\n");
    std::filesystem::create_hard_link(dir_ / ".env", dir_ / "notes.txt");
    std::filesystem::create_hard_link(dir_ / ".ssh/id_rsa", dir_ / "key.txt");
    std::filesystem::create_hard_link(dir_ / "plain.txt", dir_ / "again.txt");
    EXPECT_EQ(read("notes.txt"), (FileRead{.path = "notes.txt", .is_protected = true, .size = 6}));
    EXPECT_TRUE(read("key.txt").is_protected);
    // Linked, but to no protected file.
    EXPECT_EQ(read("again.txt").text, "hi\n");
}

TEST_F(ReadFiles, TextBinaryAndBom) {
    std::string late_zero(kBinaryProbeBytes, 'a');
    late_zero.push_back('\0');
    std::string early_zero(kBinaryProbeBytes - 1, 'a');
    early_zero.push_back('\0');
    struct Case {
        std::string content;
        std::optional<std::string> text;
        bool binary;
        bool bom;
    };
    const Case cases[] = {
        {"", "", false, false},
        {"x", "x", false, false},
        {std::string("\0", 1), std::nullopt, true, false},
        {"\xEF\xBB", std::nullopt, true, false},  // two bytes of a mark: not UTF-8
        {"\xEF\xBB\xBF"
         "h\xC3\xA9llo",
         "h\xC3\xA9llo", false, true},
        {std::string("\xEF\xBB\xBF"
                     "a\0b",
                     6),
         std::nullopt, true, true},
        {"caf\xE9", std::nullopt, true, false},  // Latin-1
        {early_zero, std::nullopt, true, false},
        {late_zero, late_zero, false, false},
    };
    for (const Case& c : cases) {
        write_file(dir_ / "f", c.content);
        const FileRead r = read("f");
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.binary, c.binary);
        EXPECT_EQ(r.bom, c.bom);
        EXPECT_EQ(r.hash, content_hash(c.content));
        EXPECT_EQ(r.size, c.content.size());
    }
}

TEST_F(ReadFiles, Refusals) {
    fs::create_directories(dir_ / "src");
    ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
    write_file(dir_ / "real.txt", "real\n");
    fs::create_symlink(dir_ / "real.txt", dir_ / "link.txt");
    EXPECT_EQ(failure("src"), "invalid path: src: is a folder");
    EXPECT_EQ(failure("notes/plan.md"), "file not found: notes/plan.md");
    EXPECT_EQ(failure("pipe"), "invalid path: pipe: not a regular file");
    EXPECT_EQ(failure("../x"), "../x is outside the workspace");
    // A link inside the workspace is read as its target.
    EXPECT_EQ(read("link.txt").path, "real.txt");
}

TEST_F(ReadFiles, ReadExistingFile) {
    write_file(dir_ / "over", std::string(kMaxReadBytes + 1, 'a'));
    write_file(dir_ / "ok", "ok");
    fs::create_directories(dir_ / "folder");
    ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
    auto text = [&](std::string_view name) {
        auto r = read_existing_file(dir_ / name, name);
        return r ? *r : r.error().display();
    };
    EXPECT_EQ(text("ok"), "ok");
    EXPECT_EQ(text("over"), "invalid path: over: too large, over 2 MB");
    EXPECT_EQ(text("folder"), "invalid path: folder: not a regular file");
    EXPECT_EQ(text("pipe"), "invalid path: pipe: not a regular file");
    EXPECT_EQ(text("gone"), "cannot resolve " + (dir_ / "gone").string() +
                                ": No such file or directory (os error 2)");
}

TEST(FileReadJson, KeysInOrder) {
    std::string out;
    write_json(FileRead{.path = "a.txt", .text = "hi\n", .size = 3, .hash = "h"}, out);
    EXPECT_EQ(out,
              R"({"path":"a.txt","text":"hi\n","binary":false,"too_large":false,"protected":false,)"
              R"("size":3,"hash":"h","bom":false})");
    out.clear();
    write_json(FileRead{.path = ".env", .is_protected = true}, out);
    EXPECT_EQ(out,
              R"({"path":".env","text":null,"binary":false,"too_large":false,"protected":true,)"
              R"("size":0,"hash":"","bom":false})");
}

TEST(PushOutputLine, Table) {
    struct Case {
        std::vector<std::string> before;
        bool cut;
        std::string buffer;
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {{}, false, "abc\r", {"abc"}},
        {{}, false, "a\r\r", {"a\r"}},
        {{}, true, "ab\xE2\x82", {"ab"}},                  // first two bytes of a 3-byte character
        {{}, true, "ab\xE2\x82\xAC", {"ab\xE2\x82\xAC"}},  // complete
        {{}, true, "ab\xF0\x9F\x98", {"ab"}},
        {{"x"}, true, "abc", {"x"}},  // a cut line after the first is dropped
        {{}, false, "a\xFF", {"a\uFFFD"}},
    };
    for (const Case& c : cases) {
        OutputLines lines{c.before, c.cut};
        std::string buffer = c.buffer;
        push_output_line(lines, buffer);
        EXPECT_EQ(lines.lines, c.after) << c.buffer;
        EXPECT_TRUE(buffer.empty());
    }
}

}  // namespace
}  // namespace praxle::workspace
