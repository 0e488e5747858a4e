#pragma once
// The embedded front end: every file of the front-end build, Brotli-compressed into the
// executable, with the hash sources the content-security policy lists for its scripts.
// The build generates one AssetTable (tools/pack_assets); `embedded_assets()` returns it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace praxle::desktop {

struct AssetEntry {
    std::string_view key;                  // "/index.html", "/assets/index-AbCd1234.js", ...
    std::span<const std::uint8_t> stored;  // one Brotli stream
};

struct PageHashes {
    std::string_view page;  // an HTML asset's key
    std::span<const std::string_view> hashes;
};

struct AssetTable {
    std::span<const AssetEntry> entries;              // sorted by key (byte order)
    std::span<const std::string_view> script_hashes;  // "'sha256-…'" of every script, sorted
    std::span<const PageHashes> page_hashes;          // sorted by page
};

// The tables compiled into the executable (only linked where the front end was built): the
// front end, and the window icons keyed "/<size>.png".
const AssetTable& embedded_assets();
const AssetTable& embedded_icons();

// Exact match on the whole key; yields the decompressed bytes, or nothing for an unknown key
// (and for a stored stream that does not decompress, which the build never produces).
std::optional<std::string> lookup_asset(const AssetTable& table, std::string_view key);

bool has_asset(const AssetTable& table, std::string_view key);

// The hash sources a page's policy lists: every script hash, then the page's own.
std::vector<std::string_view> page_script_hashes(const AssetTable& table, std::string_view page);

// The key a request path of the window names: trailing "/" dropped, percent-decoded, components
// joined by "/", then the key itself, key + ".html" or key + "/index.html", else "/index.html".
std::string resolve_request_path(const AssetTable& table, std::string_view path);

// Content type by the bytes' signature first (PNG, TrueType), then by the key's extension.
std::string_view asset_content_type(std::string_view key, std::string_view bytes);

}  // namespace praxle::desktop
