#include "core/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace praxle::desktop {
namespace {

const AssetEntry* find_entry(const AssetTable& table, std::string_view key) {
    auto it = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                               [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    if (it == table.entries.end() || it->key != key)
        return nullptr;
    return &*it;
}

std::optional<std::string> decompress(std::span<const std::uint8_t> stored) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr)
        return std::nullopt;
    std::string out;
    std::array<std::uint8_t, 64 * 1024> chunk{};
    const std::uint8_t* next_in = stored.data();
    size_t avail_in = stored.size();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t* next_out = chunk.data();
        size_t avail_out = chunk.size();
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                               nullptr);
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
    }
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0)
        return std::nullopt;
    return out;
}

// "%zz" and a lone "%" stay as they are, as a lenient URL decoder leaves them.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            unsigned value = 0;
            const char* digits = text.data() + i + 1;
            auto [end, error] = std::from_chars(digits, digits + 2, value, 16);
            if (error == std::errc() && end == digits + 2) {
                out.push_back(static_cast<char>(value));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string key_of(std::string_view path) {
    std::string key;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start) {
            key += '/';
            key.append(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return key;
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

std::optional<std::string> lookup_asset(const AssetTable& table, std::string_view key) {
    const AssetEntry* entry = find_entry(table, key);
    if (entry == nullptr)
        return std::nullopt;
    return decompress(entry->stored);
}

bool has_asset(const AssetTable& table, std::string_view key) {
    return find_entry(table, key) != nullptr;
}

std::vector<std::string_view> page_script_hashes(const AssetTable& table, std::string_view page) {
    std::vector<std::string_view> hashes(table.script_hashes.begin(), table.script_hashes.end());
    for (const PageHashes& entry : table.page_hashes) {
        if (entry.page == page)
            hashes.insert(hashes.end(), entry.hashes.begin(), entry.hashes.end());
    }
    return hashes;
}

std::string resolve_request_path(const AssetTable& table, std::string_view path) {
    if (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    std::string decoded = percent_decode(path);
    std::string_view rest = decoded;
    if (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    if (rest.empty())
        return "/index.html";
    std::string key = key_of(rest);
    for (std::string candidate : {key, key + ".html", key + "/index.html"}) {
        if (has_asset(table, candidate))
            return candidate;
    }
    return "/index.html";
}

std::string_view asset_content_type(std::string_view key, std::string_view bytes) {
    static constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
    static constexpr std::string_view kTrueTypeSignature{"\x00\x01\x00\x00", 4};
    if (bytes.starts_with(kPngSignature))
        return "image/png";
    if (bytes.starts_with(kTrueTypeSignature) || bytes.starts_with("true")) {
        return "application/font-sfnt";
    }
    if (bytes.starts_with("wOFF"))
        return "font/woff";
    if (bytes.starts_with("wOF2"))
        return "font/woff2";
    struct ByExtension {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr ByExtension kTypes[] = {
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ttf", "application/font-sfnt"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ico", "image/vnd.microsoft.icon"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain"},
        {".map", "application/json"},
    };
    for (const ByExtension& t : kTypes) {
        if (ends_with(key, t.extension))
            return t.type;
    }
    return "application/octet-stream";
}

}  // namespace praxle::desktop
