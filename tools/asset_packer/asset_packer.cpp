#include "asset_packer.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace praxle::tools {
namespace {

constexpr int kBrotliQuality = 9;
constexpr int kBrotliWindowBits = 22;

std::string base64(const unsigned char* data, size_t size) {
    std::string out(4 * ((size + 2) / 3), '\0');
    int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<size_t>(written));
    return out;
}

bool compress(std::string_view bytes, std::vector<std::uint8_t>& blob) {
    size_t bound = BrotliEncoderMaxCompressedSize(bytes.size());
    if (bound == 0)
        bound = bytes.size() + 1024;
    size_t start = blob.size();
    blob.resize(start + bound);
    size_t written = bound;
    if (!BrotliEncoderCompress(kBrotliQuality, kBrotliWindowBits, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &written,
                               blob.data() + start)) {
        return false;
    }
    blob.resize(start + written);
    return true;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The text of a C++ string literal holding `text` (keys and hash sources are plain ASCII, but
// escape anything else all the same).
std::string literal(std::string_view text) {
    std::string out = "\"";
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f || c == '?') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

std::string hash_source(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return "'sha256-" + base64(digest, sizeof digest) + "'";
}

std::vector<std::string> inline_hash_sources(std::string_view html) {
    std::vector<std::string> hashes;
    std::string folded = lower(html);
    for (std::string_view tag : {"script", "style"}) {
        std::string open = std::string("<").append(tag);
        std::string close = std::string("</").append(tag);
        size_t at = 0;
        while ((at = folded.find(open, at)) != std::string::npos) {
            size_t after_name = at + open.size();
            if (after_name >= folded.size())
                break;
            char next = folded[after_name];
            if (next != '>' && next != ' ' && next != '\t' && next != '\n' && next != '\r' &&
                next != '/') {
                at = after_name;
                continue;
            }
            size_t tag_end = folded.find('>', after_name);
            if (tag_end == std::string::npos)
                break;
            std::string_view attributes =
                std::string_view(folded).substr(after_name, tag_end - after_name);
            size_t body_end = folded.find(close, tag_end + 1);
            if (body_end == std::string::npos)
                break;
            bool external =
                tag == "script" && (attributes.find(" src=") != std::string_view::npos ||
                                    attributes.find("\tsrc=") != std::string_view::npos ||
                                    attributes.find("\nsrc=") != std::string_view::npos);
            if (!external) {
                hashes.push_back(hash_source(html.substr(tag_end + 1, body_end - tag_end - 1)));
            }
            at = body_end + close.size();
        }
    }
    std::sort(hashes.begin(), hashes.end());
    return hashes;
}

bool pack_folder(const std::filesystem::path& folder, PackedAssets& out, std::string& error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<std::pair<std::string, fs::path>> files;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Hidden files and folders (a build tool's .vite, an editor's leftovers) are not served.
        if (it->path().filename().string().starts_with('.')) {
            if (it->is_directory(ec))
                it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(ec))
            continue;
        fs::path relative = it->path().lexically_relative(folder);
        files.emplace_back(std::string("/").append(relative.generic_string()), it->path());
    }
    if (ec) {
        error = "cannot read " + folder.string() + ": " + ec.message();
        return false;
    }
    if (files.empty()) {
        error = folder.string() + " holds no files";
        return false;
    }
    std::sort(files.begin(), files.end());
    for (const auto& [key, path] : files) {
        std::ifstream in(path, std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (!in.good() && !in.eof()) {
            error = "cannot read " + path.string();
            return false;
        }
        PackedEntry entry{key, out.blob.size(), 0};
        if (!compress(bytes, out.blob)) {
            error = "cannot compress " + path.string();
            return false;
        }
        entry.size = out.blob.size() - entry.offset;
        out.entries.push_back(std::move(entry));
        if (ends_with(key, ".js") || ends_with(key, ".mjs")) {
            out.script_hashes.push_back(hash_source(bytes));
        }
        if (ends_with(key, ".html"))
            out.page_hashes[key] = inline_hash_sources(bytes);
    }
    std::sort(out.script_hashes.begin(), out.script_hashes.end());
    return true;
}

std::string generated_source(const PackedAssets& packed, const std::filesystem::path& blob_path,
                             std::string_view function) {
    const std::string symbol = "praxle_" + std::string(function) + "_blob";
    std::ostringstream src;
    // The blob's digest changes the source whenever the blob does, so no compiler cache can
    // hand back an object built over an older blob.
    std::string_view blob_bytes(reinterpret_cast<const char*>(packed.blob.data()),
                                packed.blob.size());
    src << "// Generated by pack_assets from the front-end build; do not edit.\n"
        << "// blob " << hash_source(blob_bytes) << "\n"
        << "#include \"core/assets.hpp\"\n\n"
        << "__asm__(\n";
    for (std::string line :
         {std::string(".section .rodata"), std::string(".balign 16"), ".local " + symbol,
          symbol + ":", ".incbin \"" + blob_path.string() + "\"", std::string(".byte 0"),
          std::string(".previous")}) {
        src << "    " << literal(line + "\n") << "\n";
    }
    src << ");\n\n"
        << "extern \"C\" const unsigned char " << symbol << "[];\n\n"
        << "namespace praxle::desktop {\nnamespace {\n\n"
        << "const unsigned char* const kBlob = " << symbol << ";\n\n"
        << "const AssetEntry kEntries[] = {\n";
    for (const PackedEntry& e : packed.entries) {
        src << "    {" << literal(e.key) << ", {kBlob + " << e.offset << ", " << e.size << "}},\n";
    }
    src << "};\n\nconstexpr std::string_view kScriptHashes[] = {\n";
    for (const std::string& h : packed.script_hashes)
        src << "    " << literal(h) << ",\n";
    if (packed.script_hashes.empty())
        src << "    \"\",\n";
    src << "};\n\n";
    size_t page_index = 0;
    for (const auto& [page, hashes] : packed.page_hashes) {
        src << "constexpr std::string_view kPage" << page_index++ << "[] = {";
        for (const std::string& h : hashes)
            src << literal(h) << ", ";
        src << "\"\"};\n";
    }
    src << "\nconst PageHashes kPages[] = {\n";
    page_index = 0;
    for (const auto& [page, hashes] : packed.page_hashes) {
        src << "    {" << literal(page) << ", {kPage" << page_index++ << ", " << hashes.size()
            << "}},\n";
    }
    if (packed.page_hashes.empty())
        src << "    {\"\", {}},\n";
    src << "};\n\n}  // namespace\n\n"
        << "const AssetTable& " << function << "() {\n"
        << "    static const AssetTable table{kEntries, {kScriptHashes, "
        << packed.script_hashes.size() << "}, {kPages, " << packed.page_hashes.size() << "}};\n"
        << "    return table;\n}\n\n}  // namespace praxle::desktop\n";
    return src.str();
}

}  // namespace praxle::tools
