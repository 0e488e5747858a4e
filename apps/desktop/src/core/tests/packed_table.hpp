#pragma once
// Packs a folder made by the test with the build's packer and views it as an AssetTable.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "asset_packer.hpp"
#include "core/assets.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::desktop::testing {

class PackedTable {
  public:
    // `files` maps a path below the folder ("assets/a.js") to its bytes.
    explicit PackedTable(const std::map<std::string, std::string>& files) {
        for (const auto& [path, bytes] : files)
            test_support::write_file(folder_ / path, bytes);
        std::string error;
        ok_ = tools::pack_folder(folder_.path(), packed_, error);
        EXPECT_TRUE(ok_) << error;
        for (const tools::PackedEntry& e : packed_.entries) {
            entries_.push_back(
                {e.key, {packed_.blob.data() + e.offset, static_cast<size_t>(e.size)}});
        }
        for (const std::string& h : packed_.script_hashes)
            script_hashes_.push_back(h);
        for (const auto& [page, hashes] : packed_.page_hashes) {
            auto& views = page_hash_views_.emplace_back();
            for (const std::string& h : hashes)
                views.push_back(h);
        }
        size_t i = 0;
        for (const auto& [page, hashes] : packed_.page_hashes) {
            pages_.push_back({page, page_hash_views_[i++]});
        }
        table_ = AssetTable{entries_, script_hashes_, pages_};
    }
    PackedTable(const PackedTable&) = delete;
    PackedTable& operator=(const PackedTable&) = delete;

    const AssetTable& table() const { return table_; }
    const tools::PackedAssets& packed() const { return packed_; }

  private:
    test_support::TempDir folder_;
    bool ok_ = false;
    tools::PackedAssets packed_;
    std::vector<AssetEntry> entries_;
    std::vector<std::string_view> script_hashes_;
    std::vector<std::vector<std::string_view>> page_hash_views_;
    std::vector<PageHashes> pages_;
    AssetTable table_;
};

}  // namespace praxle::desktop::testing
