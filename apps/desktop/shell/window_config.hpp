#pragma once
// The compiled-in configuration of the desktop window and what its pages may do.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/assets.hpp"

namespace praxle::shell {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "Praxle";
inline constexpr int kWindowWidthPx = 1280;
inline constexpr int kWindowHeightPx = 820;
inline constexpr int kWindowMinWidthPx = 900;
inline constexpr int kWindowMinHeightPx = 600;

// Our pages are served from this origin, through a URI scheme of our own.
inline constexpr std::string_view kScheme = "praxle";
inline constexpr std::string_view kOrigin = "praxle://app";
inline constexpr std::string_view kStartUrl = "praxle://app/";

// True for URLs of our origin ("praxle://app" followed by "/" or the end).
bool is_our_origin(std::string_view url);

// The content-security policy of a served HTML page: the configured directives plus
// script-src 'self' and every hash source of the page.
std::string window_policy(const desktop::AssetTable& table, std::string_view page);

struct AssetResponse {
    std::string key;
    std::string body;
    std::string content_type;
    std::optional<std::string> policy;  // set for HTML pages
};

// Answers a request of the window for `path` (the URL's path): unknown paths get index.html,
// so the front end's router can take over. Nothing for a stored stream that does not unpack.
std::optional<AssetResponse> serve_window_request(const desktop::AssetTable& table,
                                                  std::string_view path);

// Plugin commands ("plugin:<plugin>|<command>") the window's pages may call.
bool is_permitted_plugin_command(std::string_view name);

// The opener's URL scope: http and https addresses only.
bool opener_scope_allows(std::string_view url);

// Whether the computer has a GPU for WebKit to composite with: a DRM render node in `dri`.
bool has_gpu_render_node(const std::filesystem::path& dri = "/dev/dri");

}  // namespace praxle::shell
