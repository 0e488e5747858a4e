#include "git_excludes.hpp"

#include <cctype>
#include <string>
#include <string_view>

#include "fs_util.hpp"
#include "praxle/base/text.hpp"

namespace praxle::workspace {
namespace fs = std::filesystem;
namespace {

// Configuration files are small; a larger one is not a configuration file we want to parse.
constexpr std::size_t kMaxConfigBytes = 4 * 1024 * 1024;

bool is_space_or_tab(char c) {
    return c == ' ' || c == '\t';
}

std::optional<std::string> read_text(const fs::path& path) {
    auto content = read_regular_file(path.c_str(), kMaxConfigBytes, FollowLinks::Yes);
    if (!content || content->bytes.size() > kMaxConfigBytes)
        return std::nullopt;
    return std::move(content->bytes);
}

// Reads the value after "=": quotes removed, escapes resolved, comments and outer blanks
// dropped, continued lines joined. `at` ends after the value's line.
std::string parse_value(std::string_view text, std::size_t& at) {
    std::string value;
    std::size_t pending_blanks = 0;  // blanks kept only when something follows them
    bool quoted = false;
    while (at < text.size()) {
        const char c = text[at++];
        if (c == '\n')
            break;  // an unclosed quote ends with its line too
        if (c == '\r' && at < text.size() && text[at] == '\n')
            continue;
        if (!quoted && (c == '#' || c == ';')) {
            while (at < text.size() && text[at] != '\n')
                ++at;
            continue;
        }
        if (!quoted && is_space_or_tab(c)) {
            if (!value.empty())
                ++pending_blanks;
            continue;
        }
        value.append(pending_blanks, ' ');
        pending_blanks = 0;
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (c == '\\' && at < text.size()) {
            const char e = text[at++];
            switch (e) {
                case '\n':
                    break;  // line continuation
                case 'n':
                    value.push_back('\n');
                    break;
                case 't':
                    value.push_back('\t');
                    break;
                case 'b':
                    if (!value.empty())
                        value.pop_back();
                    break;
                default:
                    value.push_back(e);
                    break;
            }
            continue;
        }
        value.push_back(c);
    }
    return value;
}

// Applies core.excludesFile settings of one configuration text to `result`.
void scan_config(std::string_view text, std::optional<std::string>& result) {
    bool in_core = false;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() &&
               (is_space_or_tab(text[at]) || text[at] == '\r' || text[at] == '\n')) {
            ++at;
        }
        if (at >= text.size())
            break;
        const char c = text[at];
        if (c == '#' || c == ';') {
            while (at < text.size() && text[at] != '\n')
                ++at;
            continue;
        }
        if (c == '[') {
            const std::size_t close = text.find(']', at);
            if (close == std::string_view::npos)
                return;
            std::string_view header = text.substr(at + 1, close - at - 1);
            while (!header.empty() && is_space_or_tab(header.front()))
                header.remove_prefix(1);
            while (!header.empty() && is_space_or_tab(header.back()))
                header.remove_suffix(1);
            // "[core]" only; a subsection ("[core "x"]") or "[core.x]" is another section.
            in_core = ascii_iequals(header, "core");
            at = close + 1;
            continue;
        }
        std::size_t name_end = at;
        while (
            name_end < text.size() &&
            (std::isalnum(static_cast<unsigned char>(text[name_end])) || text[name_end] == '-')) {
            ++name_end;
        }
        const std::string_view name = text.substr(at, name_end - at);
        at = name_end;
        while (at < text.size() && is_space_or_tab(text[at]))
            ++at;
        if (name.empty()) {
            // Not a key: skip the rest of the line.
            while (at < text.size() && text[at] != '\n')
                ++at;
            continue;
        }
        if (at < text.size() && text[at] == '=') {
            ++at;
            std::string value = parse_value(text, at);
            if (in_core && ascii_iequals(name, "excludesfile"))
                result = std::move(value);
        } else {
            while (at < text.size() && text[at] != '\n')
                ++at;
        }
    }
}

void scan_config_file(const fs::path& path, std::optional<std::string>& result) {
    if (auto text = read_text(path))
        scan_config(*text, result);
}

bool non_empty(const std::optional<std::string>& value) {
    return value && !value->empty();
}

}  // namespace

std::optional<fs::path> repository_common_dir(const fs::path& dot_git) {
    std::error_code ec;
    if (fs::is_directory(dot_git, ec))
        return dot_git;
    auto text = read_text(dot_git);
    if (!text)
        return std::nullopt;
    std::string_view line(*text);
    if (!line.starts_with("gitdir:"))
        return std::nullopt;
    line.remove_prefix(7);
    while (!line.empty() && is_space_or_tab(line.front()))
        line.remove_prefix(1);
    while (!line.empty() &&
           (line.back() == '\n' || line.back() == '\r' || is_space_or_tab(line.back()))) {
        line.remove_suffix(1);
    }
    if (line.empty())
        return std::nullopt;
    fs::path git_dir(line);
    if (git_dir.is_relative())
        git_dir = dot_git.parent_path() / git_dir;
    if (auto common = read_text(git_dir / "commondir")) {
        std::string_view c(*common);
        while (!c.empty() && (c.back() == '\n' || c.back() == '\r'))
            c.remove_suffix(1);
        if (!c.empty()) {
            fs::path common_dir(c);
            return common_dir.is_relative() ? git_dir / common_dir : common_dir;
        }
    }
    return git_dir;
}

std::optional<fs::path> global_excludes_file(const IgnoreEnvironment& environment,
                                             const std::optional<fs::path>& common_dir) {
    std::optional<std::string> setting;
    if (!environment.git_config_nosystem) {
        scan_config_file(non_empty(environment.git_config_system)
                             ? fs::path(*environment.git_config_system)
                             : fs::path("/etc/gitconfig"),
                         setting);
    }
    if (environment.git_config_global) {
        if (!environment.git_config_global->empty()) {
            scan_config_file(*environment.git_config_global, setting);
        }
    } else {
        if (non_empty(environment.xdg_config_home)) {
            scan_config_file(fs::path(*environment.xdg_config_home) / "git/config", setting);
        } else if (non_empty(environment.home)) {
            scan_config_file(fs::path(*environment.home) / ".config/git/config", setting);
        }
        if (non_empty(environment.home)) {
            scan_config_file(fs::path(*environment.home) / ".gitconfig", setting);
        }
    }
    if (common_dir)
        scan_config_file(*common_dir / "config", setting);

    if (setting) {
        if (setting->empty())
            return std::nullopt;
        if (setting->starts_with("~/") && non_empty(environment.home)) {
            return fs::path(*environment.home) / setting->substr(2);
        }
        return fs::path(*setting);
    }
    if (non_empty(environment.xdg_config_home)) {
        return fs::path(*environment.xdg_config_home) / "git/ignore";
    }
    if (non_empty(environment.home))
        return fs::path(*environment.home) / ".config/git/ignore";
    return std::nullopt;
}

}  // namespace praxle::workspace
