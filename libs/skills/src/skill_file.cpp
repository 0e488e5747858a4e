#include "praxle/skills/skill_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "praxle/base/text.hpp"

namespace praxle::skills {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFence = "---";

bool starts_with_white_space(std::string_view line) {
    std::size_t pos = 0;
    return !line.empty() && is_white_space(decode_char(line, pos));
}

// The position of the quote that closes a value starting with a quote, or none.
std::optional<std::size_t> closing_quote(std::string_view value) {
    const char quote = value.front();
    std::size_t i = 1;
    while (i < value.size()) {
        const char c = value[i];
        if (quote == '"') {
            if (c == '\\') {
                i += 2;
                continue;
            }
            if (c == '"')
                return i;
        } else if (c == '\'') {
            if (i + 1 < value.size() && value[i + 1] == '\'') {
                i += 2;
                continue;
            }
            return i;
        }
        ++i;
    }
    return std::nullopt;
}

std::string unquote(std::string_view value) {
    const char quote = value.front();
    std::optional<std::size_t> close = closing_quote(value);
    std::string_view content = value.substr(1, close ? *close - 1 : value.npos);
    std::string out;
    out.reserve(content.size());
    for (std::size_t i = 0; i < content.size(); ++i) {
        const char c = content[i];
        if (quote == '\'') {
            out.push_back(c);
            if (c == '\'' && i + 1 < content.size() && content[i + 1] == '\'')
                ++i;
            continue;
        }
        if (c != '\\' || i + 1 == content.size()) {
            out.push_back(c);
            continue;
        }
        const char next = content[i + 1];
        if (next == 'n') {
            out.push_back('\n');
            i += 1;
        } else if (next == 't') {
            out.push_back('\t');
            i += 1;
        } else {
            // The escaped character whole, however many bytes it takes.
            std::size_t pos = i + 1;
            (void)decode_char(content, pos);
            out.append(content.substr(i + 1, pos - (i + 1)));
            i = pos - 1;
        }
    }
    return out;
}

std::string finish_value(std::string_view raw) {
    std::string_view value = trim_white_space(raw);
    if (!value.empty() && (value.front() == '"' || value.front() == '\''))
        return unquote(value);
    if (std::size_t comment = value.find(" #"); comment != std::string_view::npos)
        value = value.substr(0, comment);
    return std::string(trim_end_white_space(value));
}

// "|" or ">" with at most two indicator characters ("+", "-", digits), a comment allowed after.
bool is_block_indicator(std::string_view raw) {
    if (raw.empty() || (raw.front() != '|' && raw.front() != '>'))
        return false;
    std::string_view rest = raw.substr(1);
    rest = rest.substr(0, rest.find('#'));
    rest = trim_end_white_space(rest);
    if (rest.size() > 2)
        return false;
    for (char c : rest) {
        if (c != '+' && c != '-' && !(c >= '0' && c <= '9'))
            return false;
    }
    return true;
}

std::map<std::string, std::string> read_header(const std::vector<std::string_view>& lines) {
    std::map<std::string, std::string> keys;
    std::size_t i = 0;
    while (i < lines.size()) {
        std::string_view line = lines[i];
        if (line.empty() || starts_with_white_space(line) || line.starts_with('#') ||
            line.find(':') == std::string_view::npos) {
            ++i;
            continue;
        }
        const std::size_t colon = line.find(':');
        std::string key(trim_white_space(line.substr(0, colon)));
        std::string_view raw = trim_white_space(line.substr(colon + 1));
        ++i;
        if (is_block_indicator(raw)) {
            const std::string_view joiner = raw.front() == '|' ? "\n" : " ";
            std::string value;
            bool first = true;
            while (i < lines.size() && (lines[i].empty() || starts_with_white_space(lines[i]))) {
                if (!first)
                    value += joiner;
                value += trim_white_space(lines[i]);
                first = false;
                ++i;
            }
            keys[std::move(key)] = std::string(trim_white_space(value));
            continue;
        }
        std::string value(raw);
        const bool quoted = !raw.empty() && (raw.front() == '"' || raw.front() == '\'');
        while (i < lines.size()) {
            std::string_view next = lines[i];
            std::string_view trimmed = trim_white_space(next);
            if (next.empty() || !starts_with_white_space(next) || trimmed.empty())
                break;
            if (quoted ? closing_quote(value).has_value() : trimmed.starts_with('#'))
                break;
            if (!value.empty())
                value.push_back(' ');
            value += trimmed;
            ++i;
        }
        keys[std::move(key)] = finish_value(value);
    }
    return keys;
}

std::string normalized_name(std::string_view value) {
    std::string joined;
    for (std::string_view piece : split_white_space(value)) {
        if (!joined.empty())
            joined.push_back(' ');
        joined += piece;
    }
    return std::string(take_chars(joined, kSkillNameLimitChars));
}

// The whole file, or its Io error; refused when larger than the limit.
Expected<std::string, SkillError> read_text(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        return unexpected(SkillError::io(file, errno));
    if (static_cast<std::uintmax_t>(info.st_size) > kSkillFileLimitBytes) {
        return unexpected(SkillError::invalid(path_text(file) + ": larger than " +
                                              std::to_string(kSkillFileLimitBytes / 1024) + " KB"));
    }
    // Not blocking: a FIFO put in the file's place after the search cannot hold the reader.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return unexpected(SkillError::io(file, errno));
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            ::close(fd);
            return unexpected(SkillError::io(file, error));
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kSkillFileLimitBytes) {
            ::close(fd);
            return unexpected(SkillError::invalid(path_text(file) + ": larger than " +
                                                  std::to_string(kSkillFileLimitBytes / 1024) +
                                                  " KB"));
        }
    }
    ::close(fd);
    if (!is_valid_utf8(text))
        return unexpected(SkillError::not_utf8(file));
    return text;
}

}  // namespace

FrontMatter split_front_matter(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    FrontMatter out{{}, text};
    std::size_t header_start = 0;
    if (text.starts_with("---\n"))
        header_start = 4;
    else if (text.starts_with("---\r\n"))
        header_start = 5;
    else
        return out;
    // The closing fence: a line that is "---" once its end is trimmed.
    std::size_t start = header_start;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (trim_end_white_space(line) == kFence) {
            out.keys = read_header(split_lines(text.substr(header_start, start - header_start)));
            out.body = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
            // The header lines end before the fence's own line.
            return out;
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return out;
}

Expected<LoadedSkill, SkillError> read_skill_file(std::string_view pack, const fs::path& file) {
    const std::string text = TRY(read_text(file));
    std::string folder = path_text(file.parent_path().filename());
    if (!file.has_parent_path() || folder.empty())
        folder = std::string(pack);
    FrontMatter front = split_front_matter(text);
    LoadedSkill skill;
    if (auto name = front.keys.find("name"); name != front.keys.end())
        skill.name = normalized_name(name->second);
    if (skill.name.empty())
        skill.name = folder;
    if (auto description = front.keys.find("description"); description != front.keys.end())
        skill.description = description->second;
    skill.id = std::string(pack) + "/" + folder;
    skill.body = std::string(trim_white_space(front.body));
    return skill;
}

}  // namespace praxle::skills
