#include "praxle/agent/reading.hpp"
#include "tool_errors.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "praxle/base/text.hpp"
#include "praxle/workspace/files.hpp"
#include "praxle/workspace/listing.hpp"
#include "praxle/workspace/protection.hpp"
#include "praxle/workspace/search.hpp"

namespace praxle::agent {

namespace fs = std::filesystem;

namespace {

std::string count_words(std::uint64_t total) {
    return total == 1 ? std::string("1 line") : fmt::format("{} lines", total);
}

std::optional<std::string> home_folder() {
    for (const char* name : {"HOME", "USERPROFILE"}) {
        if (const char* value = std::getenv(name))
            return to_utf8_lossy(value);
    }
    return std::nullopt;
}

// "." parts dropped, each ".." removing the part before it; no disk access.
fs::path normalise_lexically(const fs::path& path) {
    return path.lexically_normal();
}

bool is_under(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty())
            continue;
        if (p == path.end() || *p != *r)
            return false;
    }
    return true;
}

std::string plain_parts(const fs::path& path) {
    std::string out;
    for (const fs::path& part : path.relative_path()) {
        if (part.empty())
            continue;
        if (!out.empty())
            out.push_back('/');
        out += part.string();
    }
    return out;
}

std::string os_text(int error) {
    return fmt::format("{} (os error {})", std::strerror(error), error);
}

}  // namespace

std::string cap_result(std::string text) {
    if (text.size() <= kResultCapBytes)
        return text;
    text.resize(floor_char_boundary(text, kResultCapBytes));
    text += kTruncatedMarker;
    return text;
}

Expected<std::optional<OutsideTarget>, ToolError> resolve_outside_path(const ToolContext& context,
                                                                       std::string_view path,
                                                                       bool listing) {
    if (!context.may_ask)
        return std::optional<OutsideTarget>{};
    if (path.find('\0') != std::string_view::npos)
        return std::optional<OutsideTarget>{};
    std::string text(path);
    bool derived = false;
    if (auto home = home_folder()) {
        if (text == "~" || text.starts_with("~/") || text.starts_with("~\\")) {
            std::size_t rest = 1;
            while (rest < text.size() && (text[rest] == '/' || text[rest] == '\\'))
                ++rest;
            fs::path joined = fs::path(*home);
            if (rest < text.size())
                joined /= text.substr(rest);
            text = joined.string();
            derived = true;
        }
    }
    fs::path candidate;
    if (text.starts_with('/')) {
        candidate = text;
    } else {
        candidate = context.root / text;
        derived = true;
    }

    std::error_code error;
    fs::path canonical = fs::canonical(candidate, error);
    if (error) {
        const int code = error.value();
        if (code == ENOENT || code == ENOTDIR) {
            if (!derived)
                return std::optional<OutsideTarget>{};
            if (is_under(normalise_lexically(candidate), context.root))
                return std::optional<OutsideTarget>{};
            return unexpected(failed("does not exist: " + std::string(path)));
        }
        return unexpected(failed(std::string(path) + ": " + os_text(code)));
    }
    if (is_under(canonical, context.root))
        return std::optional<OutsideTarget>{};

    const std::string display = canonical.string();
    if (auto reason = workspace::protection_reason(plain_parts(canonical)))
        return unexpected(not_allowed(display + ": " + std::string(*reason)));

    struct stat info {};
    const bool is_folder = ::stat(canonical.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (listing && !is_folder)
        return unexpected(invalid(display + " is a file; read it with workspace_read"));
    if (!listing && is_folder)
        return unexpected(invalid(display + " is a folder; list it with workspace_list"));

    fs::path folder = listing ? canonical : canonical.parent_path();
    std::string rel = listing ? std::string() : canonical.filename().string();
    if (folder.empty())
        folder = canonical;
    fs::path again = fs::canonical(folder, error);
    if (error)
        return unexpected(
            failed(fmt::format("cannot resolve {}: {}", folder.string(), os_text(error.value()))));
    if (again != folder)
        return unexpected(failed("invalid path: workspace root must be canonical"));

    OutsideTarget target;
    target.root = folder.string();
    target.rel = std::move(rel);
    target.display = display;
    target.reason = display + " is outside the project";
    target.preview = storage::OutsidePreview{display, target.reason};
    return std::optional<OutsideTarget>(std::move(target));
}

Expected<ToolOutcome, ToolError> list_folder(const fs::path& root, std::string_view rel) {
    auto entries = workspace::list_workspace_dir(root, rel);
    if (!entries)
        return unexpected(failed(entries.error().display()));
    std::string text;
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const auto& entry = (*entries)[i];
        if (i != 0)
            text.push_back('\n');
        // A name may hold a line feed or other control characters: they are escaped, so that
        // each entry stays one line.
        const std::string path = escape_controls(entry.path);
        if (entry.is_dir)
            text += path + "/";
        else
            text += fmt::format("{} ({} bytes)", path, entry.size);
    }
    return ToolOutcome{fmt::format("{} entries", entries->size()), cap_result(std::move(text))};
}

Expected<ToolOutcome, ToolError> format_read_result(std::string_view display,
                                                    const std::vector<std::string>& lines,
                                                    std::uint64_t start, std::uint64_t total,
                                                    bool cut) {
    if (start > std::max<std::uint64_t>(total, 1))
        return unexpected(invalid(fmt::format("start_line {} is past the end of {} ({})", start,
                                              display, count_words(total))));
    std::size_t fitting = 0;
    std::size_t used = 0;
    while (fitting < lines.size() && used + lines[fitting].size() + 1 <= kResultCapBytes) {
        used += lines[fitting].size() + 1;
        ++fitting;
    }
    if (fitting == 0 && !lines.empty()) {
        const std::string header = fmt::format("{} (line {} of {})", display, start, total);
        const std::string_view line = lines.front();
        std::string text = header + "\n";
        text.append(line.substr(0, floor_char_boundary(line, kResultCapBytes)));
        text += fmt::format("\n… (line {} is too long to show whole; continue with start_line {})",
                            start, start + 1);
        return ToolOutcome{header, std::move(text)};
    }
    const std::uint64_t end = start + fitting - 1;  // start - 1 for no lines
    std::string header;
    if (start == 1 && end == total)
        header = fmt::format("{} ({})", display, count_words(total));
    else
        header = fmt::format("{} (lines {}–{} of {})", display, start, end, total);
    std::string text = header + "\n";
    for (std::size_t i = 0; i < fitting; ++i) {
        if (i != 0)
            text.push_back('\n');
        text += lines[i];
    }
    if (cut || fitting < lines.size())
        text += fmt::format("\n… (truncated at line {} of {}; continue with start_line {})", end,
                            total, end + 1);
    return ToolOutcome{header, std::move(text)};
}

namespace {

// Reads a file over the whole-file limit chunk by chunk, keeping only the lines asked for.
Expected<ToolOutcome, ToolError> stream_file_lines(const fs::path& root, std::string_view rel,
                                                   std::string_view display, std::uint64_t start,
                                                   std::uint64_t budget, const StopFlag& stop) {
    auto file = workspace::open_readable_file(root, rel);
    if (!file)
        return unexpected(failed(file.error().display()));
    auto stopped = [&] { return stop && stop->load(); };
    workspace::OutputLines kept;
    std::string line;  // the kept bytes of the current line
    std::size_t left = kReadChunkBytes;
    std::uint64_t number = 1;
    bool line_started = false;  // the current line has at least one byte
    bool keeping = false;       // the current line is being kept
    bool first_chunk = true;
    std::vector<char> buffer(kReadChunkBytes);

    auto line_wanted = [&] { return number >= start && kept.lines.size() < budget && !kept.cut; };
    auto end_line = [&] {
        if (keeping)
            workspace::push_output_line(kept, line);
        line.clear();
        keeping = false;
        line_started = false;
        ++number;
    };

    for (;;) {
        if (stopped())
            return unexpected(failed("the read was stopped"));
        const ssize_t got = ::read(file->fd(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return unexpected(failed(fmt::format("cannot resolve {}: {}",
                                                 file->canonical_path().string(), os_text(errno))));
        }
        if (got == 0)
            break;
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
        if (first_chunk) {
            first_chunk = false;
            if (chunk.substr(0, workspace::kBinaryProbeBytes).find('\0') != std::string_view::npos)
                return unexpected(failed(std::string(display) + " is not a text file"));
            if (chunk.starts_with(workspace::kUtf8Bom))
                chunk.remove_prefix(workspace::kUtf8Bom.size());
        }
        while (!chunk.empty()) {
            if (!line_started) {
                line_started = true;
                keeping = line_wanted();
            }
            const auto feed = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, feed);
            if (keeping && !kept.cut) {
                if (piece.size() <= left) {
                    line.append(piece);
                    left -= piece.size();
                } else {
                    line.append(piece.substr(0, left));
                    left = 0;
                    kept.cut = true;
                }
            }
            if (feed == std::string_view::npos) {
                chunk = {};
            } else {
                chunk.remove_prefix(feed + 1);
                end_line();
            }
        }
        if (stopped())
            return unexpected(failed("the read was stopped"));
    }
    if (line_started)
        end_line();
    return format_read_result(display, kept.lines, start, number - 1, kept.cut);
}

}  // namespace

Expected<ToolOutcome, ToolError> read_file_lines(const fs::path& root, std::string_view rel,
                                                 std::string_view display,
                                                 std::optional<std::uint64_t> start_line,
                                                 std::optional<std::uint64_t> end_line,
                                                 const StopFlag& stop) {
    const std::uint64_t start = start_line.value_or(0) == 0 ? 1 : *start_line;
    std::uint64_t budget = kReadLineBudget;
    if (end_line)
        budget = *end_line < start ? 0 : std::min<std::uint64_t>(budget, *end_line - start + 1);

    auto read = workspace::read_workspace_file(root, rel);
    if (!read)
        return unexpected(failed(read.error().display()));
    if (read->is_protected)
        return unexpected(
            not_allowed(std::string(display) + " may contain secrets, so Praxle does not read it"));
    if (read->too_large)
        return stream_file_lines(root, rel, display, start, budget, stop);
    if (!read->text)
        return unexpected(failed(std::string(display) + " is not a text file"));

    std::vector<std::string> lines;
    std::uint64_t total = 0;
    std::string_view rest = *read->text;
    while (std::optional<std::string_view> line = take_line(rest)) {
        ++total;
        if (total >= start && lines.size() < budget)
            lines.emplace_back(*line);
    }
    return format_read_result(display, lines, start, total, false);
}

bool looks_like_pattern(std::string_view query) {
    return query.find('|') != std::string_view::npos ||
           query.find(".*") != std::string_view::npos ||
           query.find(".+") != std::string_view::npos ||
           query.find('\\') != std::string_view::npos || query.starts_with('^') ||
           query.ends_with('$');
}

Expected<ToolOutcome, ToolError> search_files(const fs::path& root, const SearchPayload& search) {
    constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
    workspace::SearchQuery query;
    if (search.max_results)
        query.max_results = static_cast<std::uint32_t>(std::min(*search.max_results, kU32Max));
    query.query = search.query;
    query.glob = search.glob;
    query.context = static_cast<std::uint32_t>(std::min(search.context, kU32Max));
    query.regex = search.regex;
    auto result = workspace::search_workspace(root, query);
    if (!result) {
        if (result.error().kind() == workspace::WorkspaceErrorKind::InvalidSearch)
            return unexpected(invalid(result.error().display()));
        return unexpected(failed(result.error().display()));
    }

    std::string blocks;
    for (const workspace::SearchMatch& match : result->matches) {
        if (!blocks.empty())
            blocks.push_back('\n');
        const std::string path = escape_controls(match.path);
        if (!match.line) {
            blocks += path + " (file name)";
            continue;
        }
        std::string block;
        auto add = [&](std::string line) {
            if (!block.empty())
                block.push_back('\n');
            block += line;
        };
        for (const auto& context : match.context) {
            if (context.line < *match.line)
                add(fmt::format("{}-{}- {}", path, context.line, context.text));
        }
        add(fmt::format("{}:{}: {}", path, *match.line, match.text));
        for (const auto& context : match.context) {
            if (context.line >= *match.line)
                add(fmt::format("{}-{}- {}", path, context.line, context.text));
        }
        blocks += block;
    }

    std::string notes;
    if (result->truncated)
        notes += "\n(more matches not shown)";
    if (result->too_large == 1)
        notes += "\n(1 file over 1 MB was not searched)";
    else if (result->too_large > 1)
        notes += fmt::format("\n({} files over 1 MB were not searched)", result->too_large);
    if (!result->matches.empty() && blocks.size() > kSearchShownBytes) {
        notes += "\n(a long result; narrow it with glob, or a sharper query)";
        blocks.resize(floor_char_boundary(blocks, kSearchShownBytes));
        blocks += kTruncatedMarker;
    }
    if (result->matches.empty() && !search.regex && looks_like_pattern(search.query))
        notes.insert(0,
                     "\n(nothing matched as plain text; this query looks like a regex, so retry "
                     "with regex: true)");
    std::string text = result->matches.empty() ? std::string("No matches.") : std::move(blocks);
    text += notes;
    return ToolOutcome{fmt::format("{} matches", result->matches.size()), std::move(text)};
}

}  // namespace praxle::agent
