#pragma once
// Token arithmetic without a tokenizer: byte counts of UTF-8 text divided by a chat's
// bytes-per-token rate (3 when none is measured), corrected by the prompt counts servers report.
// Every product is taken in 64 bits and saturated into the 32-bit figures the caller keeps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace praxle::desktop {

// Bytes per token wherever a chat has no measured rate.
inline constexpr std::uint32_t kDefaultBytesPerToken = 3;

// ceil(bytes / 3) without a rate, ceil(bytes / rate) in double precision with one; saturated.
std::uint32_t tokens_for_bytes(std::uint64_t bytes, std::optional<float> rate);

// A server's prompt count for a request of which the last `uncovered_bytes` were not part.
struct ServerPromptCount {
    std::uint32_t prompt_tokens = 0;
    std::uint64_t uncovered_bytes = 0;
};

struct UsageEstimate {
    std::uint32_t used = 0;
    bool estimated = true;  // `used` rests on byte counts, not on the server's count
};

// How many tokens a request of `request_bytes` takes. A server count below half of what the
// covered bytes suggest is not trusted (a server that counts only the uncached part).
UsageEstimate estimate_usage(std::uint64_t request_bytes, std::optional<ServerPromptCount> count,
                             std::optional<float> rate);

// The window a history is built for: a known window lowered to window × rate / 3 (at least 1)
// when the chat's tokens are shorter than 3 bytes; otherwise the window unchanged.
std::optional<std::uint32_t> rate_lowered_window(std::optional<std::uint32_t> window,
                                                 std::optional<float> rate);

// The window the prompt's byte budgets derive from: as above, with the rate first rounded down to
// a multiple of 0.5.
std::optional<std::uint32_t> prompt_budget_window(std::optional<std::uint32_t> window,
                                                  std::optional<float> rate);

// The bytes a kept tail may take: min((Wb × 240 / 100 − fixed) / 2, Wb × 90 / 100), the
// subtraction stopping at 0.
std::uint64_t kept_tail_budget(std::uint32_t window_basis, std::uint64_t fixed_bytes);

// Whether a failed request's error text says the prompt did not fit the model's context.
bool is_context_overflow(std::string_view error_text);

// The numbers an error text names as token counts ("8192 tokens", "(8192 tokens)."), in order.
std::vector<std::uint32_t> token_counts_in_error(std::string_view error_text);

// A message size as users read it: "{ceil(n / 1024)} KB" below 1,024,000 bytes, else
// "{n / 1048576:.1} MB".
std::string format_size_text(std::uint64_t bytes);

}  // namespace praxle::desktop
