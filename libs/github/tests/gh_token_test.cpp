#include "praxle/github/gh_token.hpp"

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "praxle/test_support/scoped_env.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::github {
namespace {

namespace fs = std::filesystem;

class GhTokenTest : public ::testing::Test {
  protected:
    void SetUp() override { forget_gh_token(); }
    void TearDown() override { forget_gh_token(); }

    // A fake gh: records its arguments in `args.log` beside it, then runs `body`.
    fs::path write_gh(const std::string& folder, const std::string& body) {
        fs::create_directories(dir_ / folder);
        fs::path program = dir_ / folder / "gh";
        std::ofstream(program) << "#!/bin/sh\necho \"$@\" >> '" << (dir_ / "args.log").string()
                               << "'\n"
                               << body << "\n";
        fs::permissions(program, fs::perms::owner_all);
        return program;
    }
    std::string log() {
        std::ifstream in(dir_ / "args.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    test_support::TempDir dir_;
};

TEST_F(GhTokenTest, AnswersOfGh) {
    struct Case {
        std::string body;
        std::optional<std::string> token;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"printf 'gho_abc\\n'", "gho_abc", ""},
        {"echo 'not logged in' >&2; exit 1", std::nullopt,
         "the GitHub CLI is not signed in; run `gh auth login` first"},
        {"exit 0", std::nullopt, "the GitHub CLI is not signed in; run `gh auth login` first"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        forget_gh_token();
        fs::path gh = write_gh("c" + std::to_string(i), cases[i].body);
        auto token = read_gh_token({gh.string()});
        if (cases[i].token) {
            ASSERT_TRUE(token) << token.error().message;
            EXPECT_EQ(*token, *cases[i].token);
        } else {
            ASSERT_FALSE(token);
            EXPECT_EQ(token.error().code, ErrorCode::Credentials);
            EXPECT_EQ(token.error().message, cases[i].error);
        }
    }
    EXPECT_EQ(log(),
              "auth token --hostname github.com\nauth token --hostname github.com\n"
              "auth token --hostname github.com\n");
}

TEST_F(GhTokenTest, AHangingGhIsEndedAtFiveSeconds) {
    fs::path gh = write_gh("slow", "sleep 10; echo late");
    const auto start = std::chrono::steady_clock::now();
    auto token = read_gh_token({gh.string()});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message, "the GitHub CLI did not answer");
    EXPECT_LT(took, std::chrono::seconds(9));
}

TEST_F(GhTokenTest, CandidatesInOrderAndTheCacheUntilForgotten) {
    EXPECT_EQ(read_gh_token({(dir_ / "none" / "gh").string()}).error().message,
              "the GitHub CLI (gh) is not installed");
    fs::path gh = write_gh("bin", "echo gho_first");
    test_support::ScopedEnv env;
    env.set("PATH", (dir_ / "bin").string());
    EXPECT_EQ(read_gh_token({"gh", "/nonexistent/gh"}).value(), "gho_first");
    write_gh("bin", "echo gho_second");
    EXPECT_EQ(read_gh_token({"gh"}).value(), "gho_first");
    forget_gh_token();
    EXPECT_EQ(read_gh_token({(dir_ / "missing").string(), "gh"}).value(), "gho_second");
    EXPECT_EQ(log(), "auth token --hostname github.com\nauth token --hostname github.com\n");
    EXPECT_EQ(default_gh_candidates(),
              (std::vector<std::string>{"gh", "/opt/homebrew/bin/gh", "/usr/local/bin/gh",
                                        "/usr/bin/gh"}));
}

}  // namespace
}  // namespace praxle::github
