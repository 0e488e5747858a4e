#include "praxle/base/words.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace praxle {
namespace {

// The words in declaration order, read back to the same values; other spellings are refused.
template <HasWords E>
void expect_words(const std::vector<std::string_view>& expected) {
    SCOPED_TRACE(std::string(WordsOf<E>::name));
    ASSERT_EQ(words_of<E>().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(to_word(static_cast<E>(i)), expected[i]);
        EXPECT_EQ(from_word<E>(expected[i]), static_cast<E>(i));
        std::string upper(expected[i]);
        for (char& c : upper)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(from_word<E>(upper), std::nullopt);
        EXPECT_EQ(from_word<E>(std::string(expected[i]) + "s"), std::nullopt);
    }
    EXPECT_EQ(from_word<E>(""), std::nullopt);
}

TEST(WordsTest, EveryEnumerationHasItsWordsInDeclarationOrder) {
    expect_words<ErrorCode>({"not_found", "invalid_path", "invalid_input", "needs_confirmation",
                             "cancelled", "provider", "credentials", "conflict", "protected", "git",
                             "git_hub", "busy", "storage", "internal"});
    expect_words<Access>({"none", "ask", "edit", "agent"});
    expect_words<Approval>({"manual", "accept_edits", "auto", "plan", "bypass"});
    expect_words<TaskStatus>({"draft", "queued", "running", "waiting_for_approval", "paused",
                              "completed", "failed", "cancelled", "interrupted"});
    expect_words<JobType>({"summarize_file", "find_usages", "write_docstrings",
                           "draft_commit_message", "review_diff", "write_unit_test",
                           "mechanical_edit", "code_task"});
    expect_words<CheckId>({"model_listed", "tool_calls", "tool_results", "streamed_tool_calls",
                           "token_counts", "json_replies", "reasoning", "context_window",
                           "long_prompt", "prefix_cache", "long_run", "speed"});
    expect_words<CheckState>({"ok", "missing", "unknown", "not_run"});
    expect_words<GithubAuth>({"none", "gh_cli", "token"});
    expect_words<TeamDelegation>({"light", "balanced", "heavy"});
    expect_words<Theme>({"system", "light", "dark"});
    expect_words<WorkspaceTrust>({"untrusted", "trusted"});
    expect_words<SessionMode>({"chat", "brainstorm"});
    expect_words<Thinking>({"default", "off", "low", "medium", "high"});
    expect_words<ChatRole>({"system", "user", "assistant", "tool"});
    expect_words<MessageStatus>({"complete", "streaming", "cancelled", "error", "interrupted"});
    expect_words<CompactionStatus>({"completed", "cut"});
    expect_words<ToolCategory>({"read", "write", "execute", "vcs"});
    expect_words<ActionStatus>(
        {"running", "awaiting_approval", "done", "failed", "denied", "cancelled", "interrupted"});
    expect_words<ProviderKind>({"open_ai_compatible", "ollama"});
    expect_words<EndpointScope>({"loopback", "private", "tailscale", "public"});
    expect_words<TrustLevel>({"untrusted", "probation", "trusted", "autonomous"});
}

}  // namespace
}  // namespace praxle
