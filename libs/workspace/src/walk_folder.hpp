#pragma once
// The steps of the workspace walk, shared by the walker and by walks that read folders on
// several threads: the ignore rules in force in a folder, reading one folder, and the test of an
// entry against the rules.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs_util.hpp"
#include "praxle/workspace/ignore.hpp"
#include "praxle/workspace/walker.hpp"

namespace praxle::workspace {

// The rules of one folder on the way from the top of the rules down to a folder, linked to the
// folder above. Never changed once made, so walks on several threads share them.
struct FolderRules {
    std::size_t offset = 0;  // where paths below this folder become relative to it
    std::optional<IgnoreRules> ignore_file;
    std::optional<IgnoreRules> gitignore;
    bool repository_top = false;         // the folder holds ".git"
    std::optional<IgnoreRules> exclude;  // its info/exclude, for a repository top
    std::shared_ptr<const FolderRules> parent;
    // The nearest folder at or above this one that holds ".git", else the outermost: rules above
    // it do not apply here.
    const FolderRules* top = nullptr;
    // Whether any .ignore or .gitignore from here up to `top` has patterns.
    bool has_folder_rules = false;
};

// Links `rules` below `parent` (null for the outermost) and fills in `top` and
// `has_folder_rules`.
std::shared_ptr<const FolderRules> link_rules(FolderRules rules,
                                              std::shared_ptr<const FolderRules> parent);

// Where a walk starts: the rules of the folders above the start folder, and the global excludes.
struct WalkStart {
    std::shared_ptr<const FolderRules> above;  // null when the start folder is the top
    std::shared_ptr<const IgnoreRules> global;
};
WalkStart walk_start(const std::filesystem::path& root, const std::filesystem::path& start,
                     const IgnoreEnvironment& environment);

struct FolderEntry {
    std::uint32_t name_offset;
    std::uint32_t name_length;
    EntryKind kind;
};

// One folder read: its entries in the order the file system returns them ("." and ".." left
// out, nothing else), and its rules linked below the rules above it.
struct FolderListing {
    int error = 0;      // the errno of a failure to open or read the folder
    UniqueFd fd;        // the folder, when it was asked to be kept open
    std::string names;  // the entries' names, back to back
    std::vector<FolderEntry> entries;
    std::shared_ptr<const FolderRules> rules;

    std::string_view name(const FolderEntry& entry) const {
        return std::string_view(names).substr(entry.name_offset, entry.name_length);
    }
};

// Reads the folder at `path` (opened below `parent_fd` by its last component when that is not
// -1). `above`: the rules in force in the folder holding it.
FolderListing read_folder(const std::string& path, int parent_fd,
                          std::shared_ptr<const FolderRules> above, bool keep_open);

// Whether the ignore rules keep the entry at `path` (absolute) out of the walk; `rules`: those of
// the folder holding it. The nearest .ignore match decides first, then the nearest .gitignore
// match, then info/exclude, then the global file.
bool ignored_by(const FolderRules& rules, const IgnoreRules* global, std::string_view path,
                bool is_dir);

// Entries no walk yields.
inline bool never_walked(std::string_view name) {
    return name == ".git" || name == ".DS_Store";
}

}  // namespace praxle::workspace
