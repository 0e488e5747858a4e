// Resolving a candidate text to the path it would name when the command runs.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "confine_internal.hpp"
#include "praxle/agent/confine.hpp"
#include "praxle/base/text.hpp"

namespace praxle::agent {

using namespace confine_detail;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxLinks = 40;

constexpr std::array<std::string_view, 29> kNetworkSchemes = {
    "http",      "https",    "ftp",      "ftps",       "ssh",   "sftp",    "git",         "git+ssh",
    "git+https", "git+http", "ws",       "wss",        "s3",    "gs",      "rsync",       "svn",
    "tcp",       "udp",      "postgres", "postgresql", "mysql", "mongodb", "mongodb+srv", "redis",
    "rediss",    "amqp",     "amqps",    "docker",     "oci"};

// Two characters read as an unsigned hexadecimal number: "4f", "+f" (one digit after a sign).
std::optional<unsigned char> percent_byte(char a, char b) {
    const int low = hex_value(b);
    if (low < 0)
        return std::nullopt;
    if (a == '+')
        return static_cast<unsigned char>(low);
    const int high = hex_value(a);
    if (high < 0)
        return std::nullopt;
    return static_cast<unsigned char>(high * 16 + low);
}

std::string percent_decoded(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            if (const auto byte = percent_byte(text[i + 1], text[i + 2])) {
                bytes.push_back(static_cast<char>(*byte));
                i += 2;
                continue;
            }
        }
        bytes.push_back(text[i]);
    }
    // A program that decodes the name stops at a NUL byte, so the name ends there.
    if (const auto nul = bytes.find('\0'); nul != std::string::npos)
        bytes.resize(nul);
    return to_utf8_lossy(bytes);
}

// The components of an absolute path, root left out.
std::vector<std::string> components_of(std::string_view path) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        const std::size_t end = std::min(path.find('/', pos), path.size());
        if (end > pos)
            out.emplace_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// Paths that name the process doing the looking: links there lead somewhere else for the command.
bool is_process_bound(const std::vector<std::string>& parts) {
    if (parts.size() >= 2 && parts[0] == "proc") {
        const std::string& second = parts[1];
        return second == "self" || second == "thread-self" ||
               (!second.empty() && std::all_of(second.begin(), second.end(), is_ascii_digit));
    }
    if (parts.size() >= 2 && parts[0] == "dev")
        return parts[1] == "fd" || parts[1].starts_with("std");
    return false;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts) {
        out.push_back('/');
        out += part;
    }
    return out.empty() ? "/" : out;
}

// The absolute path `path` with every symbolic link followed, also where components do not
// exist; "~" after more than kMaxLinks links. The first `resolved` bytes of `path` name a folder
// already resolved: its components are taken as they stand.
fs::path follow_links(std::string_view path, std::size_t resolved = 0) {
    std::vector<std::string> stack = components_of(path.substr(resolved));
    std::reverse(stack.begin(), stack.end());
    std::vector<std::string> result = components_of(path.substr(0, resolved));
    // The result as text, kept in step with `result`.
    std::string current = joined(result);
    if (current == "/")
        current.clear();
    auto pop = [&] {
        current.resize(current.size() - result.back().size() - 1);
        result.pop_back();
    };
    std::size_t links = 0;
    bool bound = is_process_bound(result);
    while (!stack.empty()) {
        std::string part = std::move(stack.back());
        stack.pop_back();
        if (part == ".")
            continue;
        if (!bound && part == "..") {
            if (!result.empty())
                pop();
            continue;
        }
        current.push_back('/');
        current += part;
        result.push_back(std::move(part));
        if (bound)
            continue;  // kept as written: nothing here is followed or folded
        if (is_process_bound(result)) {
            bound = true;
            continue;
        }
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            continue;
        std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 0) + 256,
                           '\0');
        const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
        if (length < 0 || static_cast<std::size_t>(length) >= target.size())
            continue;  // unreadable: no link
        target.resize(static_cast<std::size_t>(length));
        if (++links > kMaxLinks)
            return fs::path("~");
        pop();
        if (target.starts_with('/')) {
            result.clear();
            current.clear();
        }
        std::vector<std::string> more = components_of(target);
        for (auto it = more.rbegin(); it != more.rend(); ++it)
            stack.push_back(std::move(*it));
    }
    return fs::path(current.empty() ? "/" : current);
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

bool is_network_url(std::string_view text) {
    const auto sep = text.find("://");
    if (sep == std::string_view::npos)
        return false;
    const std::string scheme = ascii_lower(text.substr(0, sep));
    return std::find(kNetworkSchemes.begin(), kNetworkSchemes.end(), scheme) !=
           kNetworkSchemes.end();
}

bool looks_absolute(std::string_view text) {
    if (text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' && is_separator(text[2]))
        return true;
    if (text.size() < 2) {
        return text == "\\";
    }
    if (is_ascii_letter(text[0]) && text[1] == ':')
        return true;
    if (text[0] == '\\' || text.starts_with("//"))
        return true;
    return text[0] == '/' && text.find_first_of("/\\", 1) != std::string_view::npos;
}

std::optional<std::filesystem::path> resolve_candidate_path(
    std::string_view candidate, const std::filesystem::path& base_folder) {
    return confine_detail::resolve_candidate(candidate, base_folder, false);
}

std::optional<std::filesystem::path> confine_detail::resolve_candidate(
    std::string_view candidate, const std::filesystem::path& base_folder, bool base_resolved) {
    // The system reads a path up to its first NUL byte, and so does this.
    std::string c(candidate.substr(0, candidate.find('\0')));
    // file: URLs name a path again; a chain of them is unwound one at a time.
    while (true) {
        if (is_network_url(c))
            return std::nullopt;
        if (c == "~" || c.starts_with("~/") || c.starts_with("~\\"))
            return fs::path("~");
        if (c.size() < 5 || !ascii_istarts_with(c, "file:"))
            break;
        std::string_view rest = std::string_view(c).substr(5);
        if (rest.starts_with("//")) {
            const auto slash = rest.find('/', 2);
            rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        }
        c = percent_decoded(rest);
    }
    if (!base_folder.is_absolute() && (c.empty() || c[0] != '/'))
        return fs::path("~");  // a link folder in the home folder
    std::string joined_path;
    if (c.empty()) {
        joined_path = base_folder.native();
    } else if (c[0] == '/') {
        joined_path = c;
        // A lone "/name" may be a switch ("/O2"): a path only when it exists.
        if (!looks_absolute(c) && !exists(joined_path))
            return std::nullopt;
    } else {
        joined_path = (base_folder / c).native();
        if (base_resolved)
            return follow_links(joined_path, base_folder.native().size());
    }
    return follow_links(joined_path);
}

bool is_inside(const std::filesystem::path& path, const std::filesystem::path& root) {
    const std::vector<std::string> parts = components_of(path.native());
    const std::vector<std::string> root_parts = components_of(root.native());
    if (!path.is_absolute() || parts.size() < root_parts.size())
        return false;
    return std::equal(root_parts.begin(), root_parts.end(), parts.begin());
}

namespace confine_detail {

bool entry_exists(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool is_folder(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string relative_to(const std::filesystem::path& path, const std::filesystem::path& root) {
    std::string rel = path.native().substr(root.native().size());
    while (rel.starts_with('/'))
        rel.erase(0, 1);
    return rel;
}

}  // namespace confine_detail

}  // namespace praxle::agent
