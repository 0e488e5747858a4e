#include "praxle/git/repository.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "internal.hpp"
#include "praxle/base/numbers.hpp"
#include "praxle/base/text.hpp"
#include "praxle/git/filters.hpp"
#include "praxle/git/run.hpp"

namespace praxle::git {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kLogMaxEntries = 500;

// At most `n` + 1 pieces split at single spaces; the last holds the rest.
std::vector<std::string_view> split_spaces(std::string_view text, std::size_t n) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (pieces.size() < n) {
        std::size_t end = text.find(' ', start);
        if (end == std::string_view::npos)
            break;
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

// An ahead or behind count: digits after at most one further "+"; 0 when not a u32.
std::uint32_t parse_count(std::string_view text) {
    return read_decimal<std::uint32_t>(text).value_or(0);
}

void read_header(std::string_view text, GitStatus& status) {
    std::size_t space = text.find(' ');
    std::string_view key = text.substr(0, space);
    std::string_view value =
        space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    if (key == "branch.head") {
        if (value != "(detached)")
            status.branch = std::string(value);
    } else if (key == "branch.upstream") {
        status.upstream = std::string(value);
    } else if (key == "branch.ab") {
        std::size_t start = 0;
        while (start <= value.size()) {
            std::size_t end = value.find(' ', start);
            if (end == std::string_view::npos)
                end = value.size();
            std::string_view token = value.substr(start, end - start);
            if (token.starts_with('+'))
                status.ahead = parse_count(token.substr(1));
            else if (token.starts_with('-'))
                status.behind = parse_count(token.substr(1));
            start = end + 1;
        }
    }
}

}  // namespace

std::string_view change_kind_word(ChangeKind kind) {
    switch (kind) {
        case ChangeKind::added:
            return "added";
        case ChangeKind::modified:
            return "modified";
        case ChangeKind::deleted:
            return "deleted";
        case ChangeKind::renamed:
            return "renamed";
        case ChangeKind::copied:
            return "copied";
        case ChangeKind::type_changed:
            return "type_changed";
    }
    return "modified";
}

std::optional<ChangeKind> change_kind_of(char letter) {
    switch (letter) {
        case 'A':
            return ChangeKind::added;
        case 'M':
            return ChangeKind::modified;
        case 'D':
            return ChangeKind::deleted;
        case 'R':
            return ChangeKind::renamed;
        case 'C':
            return ChangeKind::copied;
        case 'T':
            return ChangeKind::type_changed;
        default:
            return std::nullopt;
    }
}

std::vector<std::string_view> split_fields(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line =
            end == std::string_view::npos ? text.substr(start) : text.substr(start, end - start);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return lines;
}

std::string output_to_string(std::string bytes) {
    if (is_valid_utf8(bytes))
        return bytes;
    return to_utf8_lossy(bytes);
}

std::string truncate_diff(std::string text) {
    if (text.size() <= kDiffLimitBytes)
        return text;
    text.resize(floor_char_boundary(text, kDiffLimitBytes));
    text += kDiffTruncatedMarker;
    return text;
}

namespace {

// A path as git writes it in a patch: as it is, or between double quotes with C escapes.
std::string unquote_c_style(std::string_view text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"')
        return std::string(text);
    text = text.substr(1, text.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out.push_back(text[i]);
            continue;
        }
        const char c = text[++i];
        if (c >= '0' && c <= '7') {
            int value = 0;
            std::size_t digits = 0;
            for (; digits < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7'; ++digits)
                value = value * 8 + (text[i++] - '0');
            --i;
            out.push_back(static_cast<char>(value));
            continue;
        }
        switch (c) {
            case 'a':
                out.push_back('\a');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'v':
                out.push_back('\v');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'r':
                out.push_back('\r');
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// The label of a "--- " or "+++ " line without the tab git adds after a name with a space.
std::string_view patch_label(std::string_view line) {
    std::string_view label = line.substr(4);
    if (label.ends_with('\t'))
        label.remove_suffix(1);
    return label;
}

// The path a label names without its side's prefix; empty for /dev/null.
std::string label_path(std::string_view label) {
    std::string path = unquote_c_style(label);
    if (path.starts_with("a/") || path.starts_with("b/"))
        return path.substr(2);
    return {};
}

}  // namespace

std::string binary_diffs_where(std::string_view diff,
                               const std::function<bool(std::string_view path)>& hide) {
    std::string out;
    out.reserve(diff.size());
    // One file's part: its header lines, then (for a text diff) "--- ", "+++ " and the hunks.
    std::size_t pos = 0;
    while (pos < diff.size()) {
        std::size_t next = diff.find("\ndiff --git ", pos);
        next = next == std::string_view::npos ? diff.size() : next + 1;
        const std::string_view part = diff.substr(pos, next - pos);
        pos = next;
        std::size_t line_start = 0;
        std::size_t header_end = part.size();
        std::string_view old_label;
        std::string_view new_label;
        while (line_start < part.size()) {
            std::size_t line_end = part.find('\n', line_start);
            line_end = line_end == std::string_view::npos ? part.size() : line_end;
            const std::string_view line = part.substr(line_start, line_end - line_start);
            if (line.starts_with("@@") || line.starts_with("Binary files ") ||
                line.starts_with("GIT binary patch")) {
                header_end = std::min(header_end, line_start);
                break;
            }
            if (line.starts_with("--- ")) {
                header_end = line_start;
                old_label = patch_label(line);
            } else if (line.starts_with("+++ ") && !old_label.empty()) {
                new_label = patch_label(line);
                break;
            }
            line_start = line_end + 1;
        }
        const std::string old_path = label_path(old_label);
        const std::string new_path = label_path(new_label);
        const bool hidden =
            (!old_path.empty() && hide(old_path)) || (!new_path.empty() && hide(new_path));
        if (!hidden || new_label.empty()) {
            out.append(part);
            continue;
        }
        out.append(part.substr(0, header_end));
        out.append("Binary files ")
            .append(old_label)
            .append(" and ")
            .append(new_label)
            .append(" differ\n");
    }
    return out;
}

Expected<RepoRoot, GitError> open_repository(const fs::path& folder) {
    // Where the top level is depends only on the folder, the repository's configuration
    // (core.worktree) and the environment: git is asked again when one of them changed.
    std::optional<GitError> failure;
    auto output = detail::kept_while_config_unchanged(
        "rev-parse --show-toplevel --show-prefix", folder, [&]() -> std::optional<std::string> {
            auto run = run_git_plain(folder, {"rev-parse", "--show-toplevel", "--show-prefix"});
            if (!run) {
                failure = std::move(run.error());
                return std::nullopt;
            }
            return std::move(run->stdout);
        });
    if (!output) {
        const GitError& error = failure.value_or(GitError::not_repo());
        if (error.kind == GitErrorKind::Failed &&
            (error.text.find("not a git repository") != std::string::npos ||
             error.text.find("cannot use bare repository") != std::string::npos))
            return unexpected(GitError::not_repo());
        return unexpected(error);
    }
    std::string text = output_to_string(std::move(*output));
    std::vector<std::string_view> lines = split_fields(text);
    if (lines.empty() || lines.front().empty())
        return unexpected(GitError::not_repo());
    std::string top(lines.front());
    std::error_code top_error;
    std::error_code folder_error;
    fs::path top_canonical = fs::canonical(fs::path(top), top_error);
    fs::path folder_canonical = fs::canonical(folder, folder_error);
    if (top_error || folder_error || top_canonical != folder_canonical)
        return unexpected(
            GitError::invalid("this folder's Git config points at another folder, " + top));
    return RepoRoot{fs::path(top), lines.size() > 1 ? std::string(lines[1]) : std::string()};
}

GitStatus parse_status(std::string_view output) {
    while (output.ends_with('\0'))
        output.remove_suffix(1);
    GitStatus status;
    std::vector<std::string_view> records;
    for (std::string_view record : split_nul(output)) {
        if (!record.empty())
            records.push_back(record);
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::string_view record = records[i];
        if (record.size() >= 2 && record.starts_with("# ")) {
            read_header(record.substr(2), status);
            continue;
        }
        char kind = record.front();
        if (kind == '?') {
            StatusEntry entry;
            entry.path = std::string(record.size() > 2 ? record.substr(2) : std::string_view());
            entry.untracked = true;
            status.files.push_back(std::move(entry));
            continue;
        }
        std::size_t n = kind == '1' ? 8 : kind == '2' ? 9 : kind == 'u' ? 10 : 0;
        if (n == 0)
            continue;
        std::vector<std::string_view> pieces = split_spaces(record, n);
        if (pieces.size() < n + 1)
            continue;
        StatusEntry entry;
        std::string_view xy = pieces[1];
        if (!xy.empty())
            entry.staged = change_kind_of(xy[0]);
        if (xy.size() > 1)
            entry.unstaged = change_kind_of(xy[1]);
        entry.path = std::string(pieces.back());
        if (kind == '2' && i + 1 < records.size()) {
            entry.orig_path = std::string(records[i + 1]);
            ++i;
        }
        entry.conflicted = kind == 'u';
        status.files.push_back(std::move(entry));
    }
    return status;
}

std::string filter_note(std::string_view filter) {
    return "it goes through the filter \"" + std::string(filter) +
           "\" this repository's own Git config sets up, which Praxle doesn't run, so it may "
           "show as changed when it isn't; stage and commit it from a terminal";
}

Expected<GitStatus, GitError> read_status(const RepoRoot& root) {
    const fs::path& folder = root.top_level;
    auto output = TRY(run_git_plain(
        folder, {"status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all"}));
    if (output.truncated)
        return unexpected(GitError::output_too_large("status"));
    GitStatus status = parse_status(output_to_string(std::move(output.stdout)));
    status.prefix = root.prefix;
    status.is_repo = true;

    if (!status.branch) {
        auto head =
            TRY(run_git(folder, {.args = {"symbolic-ref", "--quiet", "HEAD"}, .ok_codes = {1}}));
        std::string text = output_to_string(std::move(head.stdout));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        constexpr std::string_view kHeads = "refs/heads/";
        if (text.starts_with(kHeads))
            status.branch = text.substr(kHeads.size());
    }

    std::vector<std::string> filters = repository_filter_names(folder);
    if (!filters.empty() && !status.files.empty()) {
        std::vector<std::string> paths;
        paths.reserve(status.files.size());
        for (const StatusEntry& entry : status.files)
            paths.push_back(entry.path);
        std::vector<FilterMatch> matches = TRY(check_filter_attr(folder, paths, filters));
        for (StatusEntry& entry : status.files) {
            for (const FilterMatch& match : matches) {
                if (match.path == entry.path) {
                    entry.protection = filter_note(match.filter);
                    break;
                }
            }
        }
    }
    return status;
}

std::optional<LogEntry> parse_log_line(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (fields.size() < 5) {
        std::size_t end = line.find('\0', start);
        if (end == std::string_view::npos) {
            if (start <= line.size())
                fields.push_back(line.substr(start));
            break;
        }
        fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    if (fields.size() < 5)
        return std::nullopt;
    return LogEntry{std::string(fields[0]), std::string(fields[1]), std::string(fields[2]),
                    std::string(fields[3]), std::string(fields[4])};
}

Expected<std::vector<LogEntry>, GitError> read_log(const fs::path& folder, std::uint32_t limit) {
    std::uint32_t count = limit == 0 ? 1 : std::min(limit, kLogMaxEntries);
    auto output = run_git_plain(folder, {"log", "--max-count=" + std::to_string(count),
                                         "--format=%H%x00%h%x00%s%x00%an%x00%aI"});
    if (!output) {
        if (output.error().kind == GitErrorKind::Failed &&
            output.error().text.find("does not have any commits") != std::string::npos)
            return std::vector<LogEntry>{};
        return unexpected(output.error());
    }
    std::string text = output_to_string(std::move(output->stdout));
    std::vector<LogEntry> entries;
    for (std::string_view line : split_fields(text)) {
        if (auto entry = parse_log_line(line))
            entries.push_back(std::move(*entry));
    }
    return entries;
}

Expected<std::vector<FilterMatch>, GitError> check_filter_attr(
    const fs::path& folder, const std::vector<std::string>& paths,
    const std::vector<std::string>& filter_names) {
    if (paths.empty())
        return std::vector<FilterMatch>{};
    std::string input;
    for (const std::string& path : paths) {
        input += path;
        input += '\0';
    }
    auto output =
        TRY(run_git(folder, {.args = {"check-attr", "--stdin", "-z", "filter"}, .input = input}));
    if (output.truncated)
        return unexpected(GitError::output_too_large("check-attr"));
    std::string text = output_to_string(std::move(output.stdout));
    std::vector<std::string_view> pieces = split_nul(text);
    std::vector<FilterMatch> matches;
    for (std::size_t i = 0; i + 2 < pieces.size(); i += 3) {
        std::string_view value = pieces[i + 2];
        for (const std::string& name : filter_names) {
            if (value == name) {
                matches.push_back({std::string(pieces[i]), std::string(value)});
                break;
            }
        }
    }
    return matches;
}

Expected<std::vector<std::string>, GitError> list_tracked_files(
    const fs::path& folder, const std::vector<std::string>& pathspecs) {
    std::vector<std::string> args{"ls-files", "-z", "--"};
    args.insert(args.end(), pathspecs.begin(), pathspecs.end());
    auto output = TRY(run_git_plain(folder, args));
    if (output.truncated)
        return unexpected(GitError::output_too_large("ls-files"));
    std::string text = output_to_string(std::move(output.stdout));
    std::vector<std::string> files;
    for (std::string_view piece : split_nul(text))
        files.emplace_back(piece);
    return files;
}

}  // namespace praxle::git
