#include "praxle/git/remotes.hpp"

#include "praxle/base/text.hpp"
#include "praxle/git/repository.hpp"
#include "praxle/git/run.hpp"

namespace praxle::git {

namespace fs = std::filesystem;

namespace {

// The LFS keys of the repository and of a revision's .lfsconfig, with the remotes' own LFS
// addresses, the default remote and includes.
constexpr std::string_view kEndpointKeysWithRevision =
    "^(lfs\\.(url|pushurl)|remote\\..*\\.lfs(push)?url|remote\\.lfsdefault|include\\.path|"
    "includeif\\..*\\.path)$";
// The repository's own LFS keys for a push.
constexpr std::string_view kEndpointKeysLocal =
    "^(lfs\\.(url|pushurl)|remote\\.origin\\.lfs(push)?url)$";
// The .lfsconfig keys for a push.
constexpr std::string_view kEndpointKeysFile =
    "^(lfs\\.(url|pushurl)|remote\\.origin\\.lfs(push)?url|include\\.path|includeif\\..*\\.path)$";
constexpr std::string_view kRewriteKeys = "^url\\..*\\.(push)?insteadof$";

bool same_place(const RemoteUrl& endpoint, const RemoteUrl& allowed) {
    if (endpoint.scheme == "http" && allowed.scheme != "http")
        return false;
    return endpoint.host == allowed.host && endpoint.path == allowed.path;
}

// A remote's LFS address key: "remote.<name>.lfs…url" gives the name.
std::optional<std::string> lfs_key_remote(std::string_view key) {
    constexpr std::string_view kRemote = "remote.";
    if (!key.starts_with(kRemote) || !key.ends_with("url"))
        return std::nullopt;
    std::string_view rest = key.substr(kRemote.size());
    std::size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    std::string_view variable = rest.substr(dot + 1);
    if (variable.size() < 3 || !variable.starts_with("lfs"))
        return std::nullopt;
    return std::string(rest.substr(0, dot));
}

}  // namespace

std::optional<std::string> read_remote_url(const fs::path& folder, std::string_view name) {
    auto output = run_git_plain(folder, {"remote", "get-url", "--", std::string(name)});
    if (!output)
        return std::nullopt;
    std::string text(trim_white_space(output_to_string(std::move(output->stdout))));
    if (text.empty())
        return std::nullopt;
    return text;
}

std::vector<std::string> read_push_urls(const fs::path& folder, std::string_view name) {
    auto output =
        run_git_plain(folder, {"remote", "get-url", "--push", "--all", "--", std::string(name)});
    if (!output)
        return {};
    std::string text = output_to_string(std::move(output->stdout));
    std::vector<std::string> urls;
    for (std::string_view line : split_fields(text))
        urls.emplace_back(line);
    return urls;
}

std::optional<std::string> read_origin_push_url(const fs::path& folder) {
    std::vector<std::string> urls = read_push_urls(folder, "origin");
    if (urls.empty())
        return std::nullopt;
    return urls.front();
}

Expected<void, GitError> add_origin_remote(const fs::path& folder, std::string_view url) {
    TRY(run_git_plain(folder, {"remote", "add", "--", "origin", std::string(url)}));
    return {};
}

std::vector<ConfigEntry> read_local_config(const fs::path& folder, std::string_view pattern) {
    std::vector<ConfigEntry> entries;
    for (ConfigEntry& entry : read_config_regexp(find_git_dir(folder), pattern)) {
        if (is_repository_scope(entry.scope))
            entries.push_back(std::move(entry));
    }
    return entries;
}

Expected<std::vector<std::string>, GitError> find_lfs_endpoint(
    const fs::path& folder, const std::optional<std::string>& revision,
    const std::vector<std::string>& remotes) {
    std::vector<ConfigEntry> entries =
        read_local_config(folder, revision ? kEndpointKeysWithRevision : kEndpointKeysLocal);
    std::vector<std::pair<std::string, std::string>> sources{
        {"--file", ".lfsconfig"}, {"--blob", ":.lfsconfig"}, {"--blob", "HEAD:.lfsconfig"}};
    if (revision)
        sources.emplace_back("--blob", *revision + ":.lfsconfig");
    std::string pattern(revision ? kEndpointKeysWithRevision : kEndpointKeysFile);
    for (const auto& [option, source] : sources) {
        auto output = TRY(run_git(folder, {.args = {"config", option, source, "--show-scope", "-z",
                                                    "--get-regexp", pattern},
                                           .ok_codes = {1, 128}}));
        if (output.exit_code != 0)
            continue;
        std::vector<ConfigEntry> listed =
            parse_config_listing(output_to_string(std::move(output.stdout)));
        entries.insert(entries.end(), listed.begin(), listed.end());
    }

    std::vector<std::string> endpoints;
    for (const ConfigEntry& entry : entries) {
        std::string key = ascii_lower(entry.key);
        if (key.starts_with("include")) {
            endpoints.emplace_back(kAnotherAddress);
        } else if (std::optional<std::string> remote = lfs_key_remote(key)) {
            bool named = *remote == "origin";
            for (const std::string& other : remotes)
                named = named || ascii_lower(other) == *remote;
            if (named)
                endpoints.push_back(entry.value);
        } else if (key == "remote.lfsdefault") {
            std::string name(trim_white_space(entry.value));
            if (name.empty() || name == "origin")
                continue;
            if (name.find(':') != std::string::npos) {
                endpoints.push_back(name);
                continue;
            }
            std::optional<std::string> url = read_remote_url(folder, name);
            endpoints.push_back(url ? *url : std::string(kAnotherAddress));
        } else {
            endpoints.push_back(entry.value);
        }
    }
    return endpoints;
}

std::optional<std::string> find_url_rewrite(const fs::path& folder,
                                            const std::vector<std::string>& endpoints,
                                            const std::vector<std::string>& allowed) {
    std::vector<ConfigEntry> rewrites = read_local_config(folder, kRewriteKeys);
    for (const std::string& endpoint : endpoints) {
        if (endpoint == kAnotherAddress)
            return std::string(kAnotherAddress);
        for (const ConfigEntry& rewrite : rewrites) {
            if (endpoint.starts_with(rewrite.value))
                return std::string(kAnotherAddress);
        }
        std::optional<RemoteUrl> parsed = parse_remote_url(endpoint);
        bool agrees = false;
        if (parsed) {
            for (const std::string& address : allowed) {
                std::optional<RemoteUrl> other = parse_remote_url(address);
                if (other && same_place(*parsed, *other)) {
                    agrees = true;
                    break;
                }
            }
        }
        if (!agrees)
            return parsed ? parsed->host : std::string(kAnotherAddress);
    }
    return std::nullopt;
}

std::optional<RemoteUrl> parse_remote_url(std::string_view url) {
    for (std::size_t pos = 0; pos < url.size();) {
        char32_t c = decode_char(url, pos);
        if (is_white_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '#' || c == '?' ||
            c == '\\')
            return std::nullopt;
    }
    RemoteUrl result;
    std::string_view authority;
    std::string_view path;
    if (std::size_t sep = url.find("://"); sep != std::string_view::npos) {
        result.scheme = ascii_lower(url.substr(0, sep));
        if (result.scheme != "ssh" && result.scheme != "http" && result.scheme != "https" &&
            result.scheme != "file")
            return std::nullopt;
        std::string_view rest = url.substr(sep + 3);
        std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos)
            return std::nullopt;
        authority = rest.substr(0, slash);
        path = rest.substr(slash + 1);
    } else {
        std::size_t colon = url.find(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        authority = url.substr(0, colon);
        if (authority.find('/') != std::string_view::npos)
            return std::nullopt;
        result.scheme = "ssh";
        path = url.substr(colon + 1);
    }
    std::size_t at = authority.rfind('@');
    result.host = ascii_lower(at == std::string_view::npos ? authority : authority.substr(at + 1));

    auto strip_trailing_slashes = [](std::string_view& text) {
        while (text.ends_with('/'))
            text.remove_suffix(1);
    };
    auto strip_git = [](std::string_view& text) {
        if (text.size() > 3 && text.ends_with(".git"))
            text.remove_suffix(4);
    };
    strip_trailing_slashes(path);
    if (path.size() > 8 && path.ends_with("/info/lfs"))
        path.remove_suffix(9);
    strip_git(path);
    while (path.starts_with('/'))
        path.remove_prefix(1);
    strip_trailing_slashes(path);
    result.path = std::string(path);
    return result;
}

}  // namespace praxle::git
