#pragma once
// Packs a front-end build folder into the form the executable embeds: every file as one Brotli
// stream in a single blob, keyed by its path, plus the policy hash sources of the scripts and of
// the inline scripts and styles of each HTML page.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace praxle::tools {

struct PackedEntry {
    std::string key;  // "/" + path below the build folder, "/" separators
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

struct PackedAssets {
    std::vector<std::uint8_t> blob;
    std::vector<PackedEntry> entries;                             // sorted by key
    std::vector<std::string> script_hashes;                       // sorted
    std::map<std::string, std::vector<std::string>> page_hashes;  // every HTML page, maybe empty
};

// "'sha256-" + Base64 of the SHA-256 digest + "'".
std::string hash_source(std::string_view bytes);

// Hash sources of the inline <script> (without src) and <style> elements of an HTML page.
std::vector<std::string> inline_hash_sources(std::string_view html);

// Reads every regular file below `folder`. Fails with a message naming the file.
bool pack_folder(const std::filesystem::path& folder, PackedAssets& out, std::string& error);

// The C++ source that defines `const AssetTable& praxle::desktop::<function>()` over
// `blob_path`, which holds `packed.blob` (included by the assembler, so the source stays small
// and compiles fast).
std::string generated_source(const PackedAssets& packed, const std::filesystem::path& blob_path,
                             std::string_view function);

}  // namespace praxle::tools
