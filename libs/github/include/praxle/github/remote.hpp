#pragma once
// Git remote addresses that name a GitHub repository. The strict reader accepts only the
// scp-like "git@github.com:" form and ssh, http and https addresses on GitHub's host; the lenient
// one (used for pushes) also takes SSH host aliases and hosts whose name contains "github".
// Neither explains a refusal.

#include <optional>
#include <string>
#include <string_view>

namespace praxle::github {

struct RemoteRepo {
    std::string owner;
    std::string name;
    bool operator==(const RemoteRepo&) const = default;
};

bool is_github_host(std::string_view text);
// White space, control characters, "#", "?" and "\".
bool remote_has_bad_chars(std::string_view text);
// "owner/name" with trailing "/" and ".git" removed; no further segment.
std::optional<RemoteRepo> parse_owner_name(std::string_view path);
std::optional<RemoteRepo> parse_github_remote(std::string_view address);
std::optional<RemoteRepo> parse_github_remote_lenient(std::string_view address);

// Owners equal and names equal, ASCII case ignored.
bool same_github_repo(const RemoteRepo& a, const RemoteRepo& b);

// The text shown for a remote and confirmed before a push: "owner/name" for a GitHub remote,
// else the address without any user name, password, query or fragment.
std::string display_remote(std::string_view address);

// The address written for a linked repository: "https://github.com/{owner/name}.git".
std::string github_remote_address(std::string_view repo);

// The strict reader reads the "owner/name" text the user typed, and the address names it.
bool remote_is_repo(std::string_view repo, std::string_view address);

}  // namespace praxle::github
