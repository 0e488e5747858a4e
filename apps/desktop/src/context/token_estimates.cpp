#include "context/token_estimates.hpp"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "praxle/base/numbers.hpp"
#include "praxle/base/text.hpp"

namespace praxle::desktop {

namespace {

constexpr std::uint64_t kSizeInMegabytesFrom = 1'024'000;

// Phrases of servers that refused a prompt as too long, tried in this order on the lower-cased
// text.
constexpr std::array<std::string_view, 5> kOverflowPhrases{
    "context_length_exceeded", "exceeds the available context size", "context window",
    "context length", "prompt is too long"};

std::uint32_t saturate_u32(std::uint64_t value) {
    return clamp_to_u32(value);
}

// The window scaled by `rate / 3` in double precision, truncated, saturated, at least 1.
std::uint32_t scale_window(std::uint32_t window, double rate) {
    double scaled = rate * static_cast<double>(window) / 3.0;
    std::uint32_t value = clamp_to_u32(scaled);
    return value == 0 ? 1 : value;
}

// A plain decimal with one optional "+": nothing else, and within u32.
std::optional<std::uint32_t> parse_count(std::string_view word) {
    return read_decimal<std::uint32_t>(word);
}

}  // namespace

std::uint32_t tokens_for_bytes(std::uint64_t bytes, std::optional<float> rate) {
    if (!rate)
        return saturate_u32(ceil_div(bytes, kDefaultBytesPerToken));
    return clamp_to_u32(std::ceil(static_cast<double>(bytes) / static_cast<double>(*rate)));
}

UsageEstimate estimate_usage(std::uint64_t request_bytes, std::optional<ServerPromptCount> count,
                             std::optional<float> rate) {
    if (count) {
        std::uint64_t covered = sat_sub(request_bytes, count->uncovered_bytes);
        std::uint64_t doubled = std::uint64_t{count->prompt_tokens} * 2;
        if (doubled >= tokens_for_bytes(covered, rate)) {
            std::uint64_t used = std::uint64_t{count->prompt_tokens} +
                                 tokens_for_bytes(count->uncovered_bytes, rate);
            return {saturate_u32(used), false};
        }
    }
    return {tokens_for_bytes(request_bytes, rate), true};
}

std::optional<std::uint32_t> rate_lowered_window(std::optional<std::uint32_t> window,
                                                 std::optional<float> rate) {
    if (window && rate && *rate < 3.0f)
        return scale_window(*window, static_cast<double>(*rate));
    return window;
}

std::optional<std::uint32_t> prompt_budget_window(std::optional<std::uint32_t> window,
                                                  std::optional<float> rate) {
    if (!window || !rate)
        return window;
    double rounded = std::floor(2.0 * static_cast<double>(*rate)) / 2.0;
    if (rounded < 3.0)
        return scale_window(*window, rounded);
    return window;
}

std::uint64_t kept_tail_budget(std::uint32_t window_basis, std::uint64_t fixed_bytes) {
    std::uint64_t basis = window_basis;
    std::uint64_t half_room = sat_sub(basis * 240 / 100, fixed_bytes) / 2;
    return std::min(half_room, basis * 90 / 100);
}

bool is_context_overflow(std::string_view error_text) {
    std::string lowered = lower_full(error_text);
    for (std::string_view phrase : kOverflowPhrases) {
        if (lowered.find(phrase) != std::string::npos)
            return true;
    }
    return false;
}

std::vector<std::uint32_t> token_counts_in_error(std::string_view error_text) {
    std::vector<std::uint32_t> counts;
    std::vector<std::string_view> words = split_white_space(error_text);
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        std::string_view unit = words[i + 1];
        while (!unit.empty() && std::string_view(",.);").find(unit.back()) != std::string::npos)
            unit.remove_suffix(1);
        if (unit != "tokens")
            continue;
        std::string_view number = words[i];
        while (!number.empty() && number.front() == '(')
            number.remove_prefix(1);
        if (auto count = parse_count(number))
            counts.push_back(*count);
    }
    return counts;
}

std::string format_size_text(std::uint64_t bytes) {
    if (bytes < kSizeInMegabytesFrom)
        return fmt::format("{} KB", ceil_div(bytes, std::uint64_t{1024}));
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1'048'576.0);
}

}  // namespace praxle::desktop
