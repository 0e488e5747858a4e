#include "window_config.hpp"

#include <algorithm>
#include <span>

namespace praxle::shell {
namespace {

// The configured policy. connect-src is our own origin only: the bridge is no network endpoint.
constexpr std::string_view kPolicyDirectives[] = {
    "default-src 'self'",         "connect-src 'self'",
    "img-src 'self' data: blob:", "style-src 'self' 'unsafe-inline'",
    "font-src 'self' data:",      "worker-src 'self' blob:",
    "object-src 'none'",          "base-uri 'none'",
    "form-action 'none'",
};

struct PluginCommands {
    std::string_view plugin;
    std::span<const std::string_view> commands;
};

constexpr std::string_view kApp[] = {"bundle_type",
                                     "identifier",
                                     "name",
                                     "register_listener",
                                     "remove_listener",
                                     "shell_version",
                                     "supports_multiple_windows",
                                     "version"};
constexpr std::string_view kDialog[] = {"message"};
constexpr std::string_view kEvent[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view kImage[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kMenu[] = {"append",
                                      "create_default",
                                      "get",
                                      "insert",
                                      "is_checked",
                                      "is_enabled",
                                      "items",
                                      "new",
                                      "popup",
                                      "prepend",
                                      "remove",
                                      "remove_at",
                                      "set_accelerator",
                                      "set_as_app_menu",
                                      "set_as_help_menu_for_nsapp",
                                      "set_as_window_menu",
                                      "set_as_windows_menu_for_nsapp",
                                      "set_checked",
                                      "set_enabled",
                                      "set_icon",
                                      "set_text",
                                      "text"};
constexpr std::string_view kOpener[] = {"open_url"};
constexpr std::string_view kPath[] = {"basename", "dirname",   "extname", "is_absolute",
                                      "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::string_view kResources[] = {"close"};
constexpr std::string_view kTray[] = {"get_by_id",
                                      "new",
                                      "remove_by_id",
                                      "set_icon",
                                      "set_icon_as_template",
                                      "set_icon_with_as_template",
                                      "set_menu",
                                      "set_show_menu_on_left_click",
                                      "set_temp_dir_path",
                                      "set_title",
                                      "set_tooltip",
                                      "set_visible"};
constexpr std::string_view kWebview[] = {"get_all_webviews", "internal_toggle_devtools",
                                         "webview_position", "webview_size"};
constexpr std::string_view kWindow[] = {"activity_name",
                                        "available_monitors",
                                        "current_monitor",
                                        "cursor_position",
                                        "destroy",
                                        "get_all_windows",
                                        "inner_position",
                                        "inner_size",
                                        "internal_toggle_maximize",
                                        "is_always_on_top",
                                        "is_closable",
                                        "is_decorated",
                                        "is_enabled",
                                        "is_focused",
                                        "is_fullscreen",
                                        "is_maximizable",
                                        "is_maximized",
                                        "is_minimizable",
                                        "is_minimized",
                                        "is_resizable",
                                        "is_visible",
                                        "monitor_from_point",
                                        "outer_position",
                                        "outer_size",
                                        "primary_monitor",
                                        "scale_factor",
                                        "scene_identifier",
                                        "theme",
                                        "title"};

constexpr PluginCommands kPermitted[] = {
    {"app", kApp},   {"dialog", kDialog},   {"event", kEvent},   {"image", kImage},
    {"menu", kMenu}, {"opener", kOpener},   {"path", kPath},     {"resources", kResources},
    {"tray", kTray}, {"webview", kWebview}, {"window", kWindow},
};

constexpr std::string_view kPluginPrefix = "plugin:";

}  // namespace

bool is_our_origin(std::string_view url) {
    if (!url.starts_with(kOrigin))
        return false;
    std::string_view rest = url.substr(kOrigin.size());
    return rest.empty() || rest.front() == '/';
}

std::string window_policy(const desktop::AssetTable& table, std::string_view page) {
    std::string policy;
    for (std::string_view directive : kPolicyDirectives) {
        if (!policy.empty())
            policy += "; ";
        policy += directive;
    }
    policy += "; script-src 'self'";
    for (std::string_view hash : desktop::page_script_hashes(table, page)) {
        policy += ' ';
        policy += hash;
    }
    return policy;
}

std::optional<AssetResponse> serve_window_request(const desktop::AssetTable& table,
                                                  std::string_view path) {
    AssetResponse response;
    response.key = desktop::resolve_request_path(table, path);
    std::optional<std::string> body = desktop::lookup_asset(table, response.key);
    if (!body)
        return std::nullopt;
    response.body = std::move(*body);
    response.content_type = desktop::asset_content_type(response.key, response.body);
    if (response.key.ends_with(".html"))
        response.policy = window_policy(table, response.key);
    return response;
}

bool is_permitted_plugin_command(std::string_view name) {
    if (!name.starts_with(kPluginPrefix))
        return false;
    name.remove_prefix(kPluginPrefix.size());
    size_t bar = name.find('|');
    if (bar == std::string_view::npos)
        return false;
    std::string_view plugin = name.substr(0, bar);
    std::string_view command = name.substr(bar + 1);
    for (const PluginCommands& entry : kPermitted) {
        if (entry.plugin == plugin) {
            return std::find(entry.commands.begin(), entry.commands.end(), command) !=
                   entry.commands.end();
        }
    }
    return false;
}

bool opener_scope_allows(std::string_view url) {
    return url.starts_with("https://") || url.starts_with("http://");
}

bool has_gpu_render_node(const std::filesystem::path& dri) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dri, error)) {
        if (entry.path().filename().string().starts_with("renderD"))
            return true;
    }
    return false;
}

}  // namespace praxle::shell
