#pragma once
// Reading and adding a repository's remotes, and the checks of where Git LFS content would
// travel: the LFS endpoints a repository (or a revision's .lfsconfig) names, and whether they
// lead where the allowed addresses lead. Reads never fail: a git error gives none or nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/expected.hpp"
#include "praxle/git/error.hpp"
#include "praxle/git/safety.hpp"

namespace praxle::git {

// A remote address reduced for comparison.
struct RemoteUrl {
    std::string scheme;  // "ssh", "http", "https" or "file"
    std::string host;    // lower case, after the authority's last "@", port kept
    std::string path;
    bool operator==(const RemoteUrl&) const = default;
};

// An LFS destination that cannot be named (an include, a URL rewrite).
inline constexpr std::string_view kAnotherAddress = "another address";

// The fetch address of remote `name`.
std::optional<std::string> read_remote_url(const std::filesystem::path& folder,
                                           std::string_view name);
// Every push address of remote `name`, in order.
std::vector<std::string> read_push_urls(const std::filesystem::path& folder, std::string_view name);
// The first push address of "origin".
std::optional<std::string> read_origin_push_url(const std::filesystem::path& folder);

Expected<void, GitError> add_origin_remote(const std::filesystem::path& folder,
                                           std::string_view url);

// The entries matching `pattern` that the repository itself sets (local and worktree scopes).
std::vector<ConfigEntry> read_local_config(const std::filesystem::path& folder,
                                           std::string_view pattern);

// The addresses Git LFS would use: the repository's own keys and those of .lfsconfig in the
// work tree, the index, HEAD and (when given) `revision`; `remotes` are the other remotes whose
// LFS addresses count. Fails only when a `git config` run fails past "no match".
Expected<std::vector<std::string>, GitError> find_lfs_endpoint(
    const std::filesystem::path& folder, const std::optional<std::string>& revision,
    const std::vector<std::string>& remotes);

// The first endpoint that does not lead where one of `allowed` leads, as its host or "another
// address" (rewritten, or not an address); none when all agree.
std::optional<std::string> find_url_rewrite(const std::filesystem::path& folder,
                                            const std::vector<std::string>& endpoints,
                                            const std::vector<std::string>& allowed);

std::optional<RemoteUrl> parse_remote_url(std::string_view url);

}  // namespace praxle::git
