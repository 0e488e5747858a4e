#pragma once

namespace praxle {

inline constexpr const char* kAppName = "Praxle";
inline constexpr const char* kAppIdentifier = "com.praxle.desktop";
inline constexpr const char* kAppVersion = "0.3.9";

}  // namespace praxle
