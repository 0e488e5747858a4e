#include "window_config.hpp"

#include <gtest/gtest.h>

#include "asset_packer.hpp"
#include "core/tests/packed_table.hpp"

namespace praxle::shell {
namespace {

using desktop::testing::PackedTable;

std::map<std::string, std::string> front_end() {
    return {{"index.html", "<html><body><div id=\"root\"></div></body></html>"},
            {"assets/index-AAAA1111.js", "main()"},
            {"assets/index-BBBB2222.css", "p{}"}};
}

TEST(WindowRequests, RoutesServeThePageWithThePolicy) {
    PackedTable packed(front_end());
    std::string expected_policy =
        "default-src 'self'; connect-src 'self'; img-src 'self' data: blob:; "
        "style-src 'self' 'unsafe-inline'; font-src 'self' data:; worker-src 'self' blob:; "
        "object-src 'none'; base-uri 'none'; form-action 'none'; script-src 'self' " +
        tools::hash_source("main()");
    for (const char* path : {"/", "/settings", "/workspace", "/index.html"}) {
        auto response = serve_window_request(packed.table(), path);
        ASSERT_TRUE(response) << path;
        EXPECT_EQ(response->key, "/index.html");
        EXPECT_EQ(response->content_type, "text/html");
        EXPECT_EQ(response->policy, expected_policy) << path;
    }
}

TEST(WindowRequests, AssetsComeWithoutAPolicy) {
    PackedTable packed(front_end());
    auto script = serve_window_request(packed.table(), "/assets/index-AAAA1111.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->body, "main()");
    EXPECT_EQ(script->content_type, "text/javascript");
    EXPECT_FALSE(script->policy);
}

TEST(WindowOrigin, OnlyOurOriginIsOurs) {
    struct Case {
        const char* url;
        bool ours;
    };
    const Case cases[] = {
        {"praxle://app", true},
        {"praxle://app/", true},
        {"praxle://app/#/settings", true},
        {"praxle://apps/", false},
        {"praxle://app.evil/", false},
        {"praxle://other/", false},
        {"https://app/", false},
        {"about:blank", false},
        {"PRAXLE://app/", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_our_origin(c.url), c.ours) << c.url;
}

TEST(PluginPermissions, OnlyThePermittedCommandsPass) {
    for (const char* name :
         {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|destroy",
          "plugin:opener|open_url", "plugin:dialog|message", "plugin:window|title",
          "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:tray|set_title"}) {
        EXPECT_TRUE(is_permitted_plugin_command(name)) << name;
    }
    for (const char* name :
         {"plugin:window|set_title", "plugin:window|create", "plugin:dialog|open",
          "plugin:dialog|save", "plugin:opener|open_path", "plugin:opener|reveal_item_in_dir",
          "plugin:webview|create_webview", "plugin:shell|execute", "plugin:event", "plugin:|listen",
          "plugin:Event|listen", "event|listen", "plugin:event|listen "}) {
        EXPECT_FALSE(is_permitted_plugin_command(name)) << name;
    }
}

TEST(PluginPermissions, TheOpenerTakesOnlyWebAddresses) {
    for (const char* url : {"https://example.com/", "http://localhost:8080/x"}) {
        EXPECT_TRUE(opener_scope_allows(url)) << url;
    }
    for (const char* url : {"mailto:someone@example.com", "tel:+123", "file:///etc/passwd",
                            "javascript:alert(1)", "ftp://example.com/", "praxle://app/", ""}) {
        EXPECT_FALSE(opener_scope_allows(url)) << url;
    }
}

TEST(GpuRenderNode, OnlyARenderNodeCounts) {
    test_support::TempDir dri("praxle-dri");
    EXPECT_FALSE(has_gpu_render_node(dri / "missing"));
    EXPECT_FALSE(has_gpu_render_node(dri.path())) << "empty";
    test_support::write_file(dri / "card0", "");
    EXPECT_FALSE(has_gpu_render_node(dri.path())) << "a display controller alone";
    test_support::write_file(dri / "renderD128", "");
    EXPECT_TRUE(has_gpu_render_node(dri.path()));
}

}  // namespace
}  // namespace praxle::shell
