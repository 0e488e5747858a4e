// pack_assets <build folder> <generated .cpp> <blob file> <function name>
// Packs the front-end build for embedding; files are only rewritten when their content changes,
// so an unchanged front end rebuilds nothing.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "asset_packer.hpp"

namespace {

bool write_if_changed(const std::filesystem::path& path, std::string_view bytes) {
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::string old{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            if (old == bytes)
                return true;
        }
    }
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.good())
            return false;
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr,
                     "usage: pack_assets <build folder> <generated .cpp> <blob file> <function>\n");
        return 2;
    }
    praxle::tools::PackedAssets packed;
    std::string error;
    if (!praxle::tools::pack_folder(argv[1], packed, error)) {
        std::fprintf(stderr, "pack_assets: %s\n", error.c_str());
        return 1;
    }
    std::filesystem::path blob = std::filesystem::absolute(argv[3]);
    if (blob.string().find_first_of("\"\\\n") != std::string::npos) {
        std::fprintf(stderr, "pack_assets: unusable blob path %s\n", blob.c_str());
        return 1;
    }
    std::string_view blob_bytes(reinterpret_cast<const char*>(packed.blob.data()),
                                packed.blob.size());
    if (!write_if_changed(blob, blob_bytes) ||
        !write_if_changed(argv[2], praxle::tools::generated_source(packed, blob, argv[4]))) {
        std::fprintf(stderr, "pack_assets: cannot write the output files\n");
        return 1;
    }
    return 0;
}
