#pragma once
// The nickname rules of model profiles.

#include <optional>
#include <string>
#include <string_view>

namespace praxle::desktop {

inline constexpr std::size_t kNicknameMaxChars = 32;

// The nickname as it would be stored: trimmed of white space, none when nothing is left.
std::optional<std::string> trimmed_nickname(const std::optional<std::string>& given);
// Why a trimmed nickname cannot be used on its own account: too long, a control character, an
// invisible or text-direction character (checked in that order, each over the whole nickname).
std::optional<std::string> nickname_rule_refusal(std::string_view nickname);

// Invisible and text-direction characters a nickname may not hold.
bool is_invisible_char(char32_t c) noexcept;

}  // namespace praxle::desktop
