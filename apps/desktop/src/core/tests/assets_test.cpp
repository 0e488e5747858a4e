#include "core/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "asset_packer.hpp"
#include "core/tests/packed_table.hpp"

namespace praxle::desktop {
namespace {

using testing::PackedTable;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of the image";
const std::string kTrueType = std::string("\x00\x01\x00\x00", 4) + "glyphs";
const std::string kPage =
    "<!doctype html><html><head><script type=\"module\" crossorigin "
    "src=\"/assets/index-AAAA1111.js\">"
    "</script></head><body><div id=\"root\"></div></body></html>";

std::map<std::string, std::string> front_end() {
    return {
        {"index.html", kPage},
        {"assets/index-AAAA1111.js", "console.log('main');"},
        {"assets/worker-BBBB2222.js", "onmessage = () => {};"},
        {"assets/index-CCCC3333.css", "body { margin: 0 }"},
        {"assets/logo-DDDD4444.svg", kPng},  // the signature wins over the name
        {"assets/codicon-EEEE5555.bin", kTrueType},
        {"docs/index.html", "<p>docs</p>"},
        {"guide.html", "<p>guide</p>"},
    };
}

TEST(AssetTable, LookupIsAnExactMatchOnTheWholeKey) {
    PackedTable packed(front_end());
    const AssetTable& table = packed.table();
    EXPECT_EQ(lookup_asset(table, "/index.html"), kPage);
    EXPECT_EQ(lookup_asset(table, "/assets/index-AAAA1111.js"), "console.log('main');");
    for (const char* missing : {"index.html", "/assets/", "/assets", "/", "", "/INDEX.HTML",
                                "/index.html/", "/assets/index-AAAA1111.js.map"}) {
        EXPECT_FALSE(lookup_asset(table, missing).has_value()) << missing;
    }
}

TEST(AssetTable, HiddenFilesAndFoldersAreNotPacked) {
    auto files = front_end();
    files[".vite/manifest.json"] = "{}";
    files["assets/.index.js.swp"] = "swap";
    PackedTable packed(files);
    for (const AssetEntry& entry : packed.table().entries)
        EXPECT_EQ(entry.key.find("/."), std::string_view::npos) << entry.key;
    EXPECT_EQ(packed.table().entries.size(), front_end().size());
}

TEST(AssetTable, EveryFileIsStoredCompressedEvenWhenThatGrowsIt) {
    PackedTable packed(std::map<std::string, std::string>{{"index.html", "x"}});
    ASSERT_EQ(packed.packed().entries.size(), 1u);
    EXPECT_NE(packed.packed().entries[0].size, 0u);
    EXPECT_EQ(lookup_asset(packed.table(), "/index.html"), "x");
}

TEST(AssetTable, ScriptHashesAreExactlyTheScripts) {
    PackedTable packed(front_end());
    std::vector<std::string> expected = {tools::hash_source("console.log('main');"),
                                         tools::hash_source("onmessage = () => {};")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(packed.packed().script_hashes, expected);
    // A known digest pins the form: 'sha256-' + standard Base64 with its padding + '.
    EXPECT_EQ(tools::hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    auto page = page_script_hashes(packed.table(), "/index.html");
    EXPECT_EQ(std::vector<std::string>(page.begin(), page.end()), expected);
}

TEST(AssetTable, PagesListTheHashesOfTheirInlineScriptsAndStyles) {
    std::string page =
        "<html><head><STYLE>p{}</STYLE><script src=\"/a.js\"></script>"
        "<script>window.x = 1;</script><scripty></scripty></head></html>";
    std::vector<std::string> expected = {tools::hash_source("p{}"),
                                         tools::hash_source("window.x = 1;")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tools::inline_hash_sources(page), expected);
    EXPECT_TRUE(tools::inline_hash_sources(kPage).empty());

    PackedTable packed(std::map<std::string, std::string>{{"index.html", page}, {"a.js", "1"}});
    auto hashes = page_script_hashes(packed.table(), "/index.html");
    ASSERT_EQ(hashes.size(), 3u);
    EXPECT_EQ(hashes[0], tools::hash_source("1"));  // the scripts come first
}

TEST(AssetTable, RequestPathsResolveToKeysWithFallbackToThePage) {
    PackedTable packed(front_end());
    struct Case {
        const char* path;
        const char* key;
    };
    const Case cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/index.html/", "/index.html"},
        {"/assets/index-AAAA1111.js", "/assets/index-AAAA1111.js"},
        {"/assets/index%2DAAAA1111.js", "/assets/index-AAAA1111.js"},
        {"/assets\\index-AAAA1111.js", "/assets/index-AAAA1111.js"},
        {"//assets//index-AAAA1111.js", "/assets/index-AAAA1111.js"},
        {"/guide", "/guide.html"},
        {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"},
        {"/settings", "/index.html"},
        {"/workspace/deep/route", "/index.html"},
        {"/assets/", "/index.html"},
        {"/../index.html", "/index.html"},
        {"/%zz", "/index.html"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolve_request_path(packed.table(), c.path), c.key) << c.path;
    }
}

TEST(AssetTable, ContentTypesGoBySignatureThenExtension) {
    struct Case {
        const char* key;
        std::string bytes;
        const char* type;
    };
    const Case cases[] = {
        {"/index.html", "<html>", "text/html"},
        {"/assets/a.js", "let a", "text/javascript"},
        {"/assets/a.css", "p{}", "text/css"},
        {"/assets/logo.svg", kPng, "image/png"},
        {"/assets/logo.png", "not really a png", "image/png"},
        {"/assets/codicon.bin", kTrueType, "application/font-sfnt"},
        {"/assets/codicon.ttf", "no signature", "application/font-sfnt"},
        {"/assets/data", "plain bytes", "application/octet-stream"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(asset_content_type(c.key, c.bytes), c.type) << c.key;
}

}  // namespace
}  // namespace praxle::desktop
