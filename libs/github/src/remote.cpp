#include "praxle/github/remote.hpp"

#include "praxle/base/text.hpp"
#include "praxle/github/client.hpp"

namespace praxle::github {
namespace {

bool valid_part(std::string_view part) {
    if (part.empty() || part == "." || part == "..")
        return false;
    for (char c : part) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// Trimmed, or none when a refused character remains.
std::optional<std::string_view> clean(std::string_view address) {
    std::string_view text = trim_white_space(address);
    if (remote_has_bad_chars(text))
        return std::nullopt;
    return text;
}

std::string_view after_last_at(std::string_view authority) {
    std::size_t at = authority.rfind('@');
    return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

}  // namespace

bool is_github_host(std::string_view text) {
    return ascii_iequals(text, kGithubHost);
}

bool remote_has_bad_chars(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = decode_char(text, pos);
        if (is_white_space(c) || is_control(c) || c == U'#' || c == U'?' || c == U'\\')
            return true;
    }
    return false;
}

std::optional<RemoteRepo> parse_owner_name(std::string_view path) {
    while (path.ends_with('/'))
        path.remove_suffix(1);
    while (path.ends_with(".git"))
        path.remove_suffix(4);
    std::size_t slash = path.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    std::string_view owner = path.substr(0, slash);
    std::string_view name = path.substr(slash + 1);
    if (!valid_part(owner) || !valid_part(name))
        return std::nullopt;
    return RemoteRepo{std::string(owner), std::string(name)};
}

std::optional<RemoteRepo> parse_github_remote(std::string_view address) {
    std::optional<std::string_view> text = clean(address);
    if (!text)
        return std::nullopt;
    const std::string scp = "git@" + std::string(kGithubHost) + ":";
    if (text->starts_with(scp))
        return parse_owner_name(text->substr(scp.size()));
    std::size_t sep = text->find("://");
    if (sep == std::string_view::npos)
        return std::nullopt;
    std::string_view scheme = text->substr(0, sep);
    if (scheme != "ssh" && scheme != "http" && scheme != "https")
        return std::nullopt;
    std::string_view rest = text->substr(sep + 3);
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    std::string_view host = after_last_at(rest.substr(0, slash));
    std::string_view path = rest.substr(slash + 1);
    if (std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        std::string_view port = host.substr(colon + 1);
        if (port.empty())
            return std::nullopt;
        for (char c : port) {
            if (c < '0' || c > '9')
                return std::nullopt;
        }
        host = host.substr(0, colon);
    }
    if (!is_github_host(host))
        return std::nullopt;
    return parse_owner_name(path);
}

std::optional<RemoteRepo> parse_github_remote_lenient(std::string_view address) {
    std::optional<std::string_view> text = clean(address);
    if (!text)
        return std::nullopt;
    if (auto strict = parse_github_remote(*text))
        return strict;
    std::string_view authority;
    std::string_view path;
    if (text->starts_with("ssh://")) {
        std::string_view rest = text->substr(6);
        std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos)
            return std::nullopt;
        authority = rest.substr(0, slash);
        path = rest.substr(slash + 1);
    } else if (text->find("://") != std::string_view::npos) {
        return std::nullopt;
    } else {
        std::size_t colon = text->find(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        authority = text->substr(0, colon);
        path = text->substr(colon + 1);
    }
    std::string_view host = after_last_at(authority);
    if (host.find('.') != std::string_view::npos &&
        ascii_lower(host).find("github") == std::string::npos)
        return std::nullopt;
    return parse_owner_name(path);
}

bool same_github_repo(const RemoteRepo& a, const RemoteRepo& b) {
    return ascii_iequals(a.owner, b.owner) && ascii_iequals(a.name, b.name);
}

std::string display_remote(std::string_view address) {
    if (auto repo = parse_github_remote(address))
        return repo->owner + "/" + repo->name;
    std::size_t sep = address.find("://");
    if (sep == std::string_view::npos)
        return std::string(address);
    std::string_view scheme = address.substr(0, sep);
    std::string_view rest = address.substr(sep + 3);
    std::size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    std::string_view path =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    host = after_last_at(host);
    // A query or a fragment may carry a token; from one in the host on, the path is part of it.
    if (std::size_t cut = host.find_first_of("?#"); cut != std::string_view::npos) {
        host = host.substr(0, cut);
        path = {};
    }
    path = path.substr(0, path.find_first_of("?#"));
    return std::string(scheme) + "://" + std::string(host) + "/" + std::string(path);
}

std::string github_remote_address(std::string_view repo) {
    return "https://" + std::string(kGithubHost) + "/" + std::string(repo) + ".git";
}

bool remote_is_repo(std::string_view repo, std::string_view address) {
    std::optional<RemoteRepo> read = parse_github_remote(address);
    return read && ascii_iequals(read->owner + "/" + read->name, repo);
}

}  // namespace praxle::github
