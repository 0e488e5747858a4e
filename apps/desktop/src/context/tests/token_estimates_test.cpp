#include "context/token_estimates.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace praxle::desktop {
namespace {

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

TEST(TokenEstimates, TokensFromBytes) {
    EXPECT_EQ(tokens_for_bytes(0, std::nullopt), 0u);
    EXPECT_EQ(tokens_for_bytes(9, std::nullopt), 3u);
    EXPECT_EQ(tokens_for_bytes(10, std::nullopt), 4u);
    EXPECT_EQ(tokens_for_bytes(10, 2.5f), 4u);
    EXPECT_EQ(tokens_for_bytes(11, 2.5f), 5u);
    // Beyond 32 bits the count saturates, with and without a rate.
    EXPECT_EQ(tokens_for_bytes(std::uint64_t{1} << 40, std::nullopt), kMaxU32);
    EXPECT_EQ(tokens_for_bytes(std::uint64_t{1} << 40, 1.0f), kMaxU32);
}

TEST(TokenEstimates, UsageTrustsServerCountsUnlessFarBelowTheBytes) {
    struct Case {
        std::uint64_t bytes;
        std::optional<ServerPromptCount> count;
        std::optional<float> rate;
        std::uint32_t used;
        bool estimated;
    };
    const Case cases[] = {
        {9000, std::nullopt, std::nullopt, 3000, true},
        {9000, std::nullopt, 2.0f, 4500, true},
        // measured: the count plus the bytes it did not cover
        {9300, ServerPromptCount{2000, 300}, std::nullopt, 2100, false},
        {9300, ServerPromptCount{2500, 300}, 2.0f, 2650, false},
        {9300, ServerPromptCount{2000, 300}, 2.0f, 4650, true},
        // 1,000 tokens for 9,000 covered bytes: 2 × 1000 < 3000, so the bytes decide
        {9000, ServerPromptCount{1000, 0}, std::nullopt, 3000, true},
        // exactly half is still trusted
        {9000, ServerPromptCount{1500, 0}, std::nullopt, 1500, false},
        // the sum saturates
        {30, ServerPromptCount{kMaxU32, 30}, std::nullopt, kMaxU32, false},
    };
    for (const Case& c : cases) {
        UsageEstimate estimate = estimate_usage(c.bytes, c.count, c.rate);
        EXPECT_EQ(estimate.used, c.used) << c.bytes;
        EXPECT_EQ(estimate.estimated, c.estimated) << c.bytes;
    }
}

TEST(TokenEstimates, WindowsLoweredByTheRate) {
    EXPECT_EQ(rate_lowered_window(8000, 2.0f), 5333u);
    EXPECT_EQ(rate_lowered_window(8000, 3.0f), 8000u);
    EXPECT_EQ(rate_lowered_window(8000, 3.5f), 8000u);
    EXPECT_EQ(rate_lowered_window(1, 1.0f), 1u);  // a product below 2 gives 1
    EXPECT_EQ(rate_lowered_window(8000, std::nullopt), 8000u);
    EXPECT_EQ(rate_lowered_window(std::nullopt, 2.0f), std::nullopt);

    // The prompt's budget window rounds the rate down to a multiple of 0.5 first.
    EXPECT_EQ(prompt_budget_window(16000, 2.7f), 13333u);
    EXPECT_EQ(prompt_budget_window(16000, 0.4f), 1u);
    EXPECT_EQ(prompt_budget_window(16000, 2.99f), 13333u);
    EXPECT_EQ(prompt_budget_window(16000, 3.0f), 16000u);
    EXPECT_EQ(prompt_budget_window(std::nullopt, 0.4f), std::nullopt);
    EXPECT_EQ(prompt_budget_window(kMaxU32, 2.5f), 3579139412u);
}

TEST(TokenEstimates, KeptTailBudget) {
    EXPECT_EQ(kept_tail_budget(8000, 30000), 0u);
    EXPECT_EQ(kept_tail_budget(32768, 12000), 29491u);
    EXPECT_EQ(kept_tail_budget(10000, 0), 9000u);
    // 64-bit products: W × 240 would wrap in 32 bits.
    EXPECT_EQ(kept_tail_budget(kMaxU32, 0), std::uint64_t{kMaxU32} * 90 / 100);
}

TEST(TokenEstimates, ContextOverflowPhrases) {
    const std::pair<std::string_view, bool> cases[] = {
        {"Error: CONTEXT WINDOW exceeded", true},
        {"the prompt was too long", false},
        {"prompt is too long: 9000 tokens > 8192 maximum", true},
        {"error code context_length_exceeded", true},
        {"the request exceeds the available context size", true},
        {"maximum Context Length is 4096", true},
        {"connection refused", false},
        {"", false},
    };
    for (auto [text, overflow] : cases)
        EXPECT_EQ(is_context_overflow(text), overflow) << text;
}

TEST(TokenEstimates, TokenCountsNamedInErrors) {
    using Counts = std::vector<std::uint32_t>;
    const std::pair<std::string_view, Counts> cases[] = {
        {"This model's maximum context length is 8192 tokens. However, you requested 9000 tokens "
         "(8000 in the messages, 1000 in the completion).",
         {8192, 9000}},
        {"requested 9000 tokens, but the limit is 8,192 tokens", {9000}},
        {"the limit (8192 tokens)", {8192}},
        {"8192 Tokens", {}},
        {"-5 tokens", {}},
        {"+ tokens", {}},
        {"4294967296 tokens", {}},
        {"4294967295 tokens", {4294967295u}},
        {"+12 tokens", {12}},
        {"((7 tokens));", {7}},
        {"7\u00a0tokens", {7}},  // any Unicode white space separates words
        {"tokens", {}},
    };
    for (const auto& [text, counts] : cases)
        EXPECT_EQ(token_counts_in_error(text), counts) << text;
}

TEST(TokenEstimates, SizeTexts) {
    const std::pair<std::uint64_t, std::string_view> cases[] = {
        {10000, "10 KB"},    {1023999, "1000 KB"}, {1024000, "1.0 MB"}, {2000000, "1.9 MB"},
        {3145728, "3.0 MB"}, {0, "0 KB"},          {1, "1 KB"},         {3000000, "2.9 MB"},
    };
    for (auto [bytes, text] : cases)
        EXPECT_EQ(format_size_text(bytes), text) << bytes;
}

}  // namespace
}  // namespace praxle::desktop
