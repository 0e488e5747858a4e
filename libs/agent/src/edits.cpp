#include "praxle/agent/edits.hpp"
#include "tool_errors.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "praxle/agent/paths.hpp"
#include "praxle/agent/team_files.hpp"
#include "praxle/base/debug_quote.hpp"
#include "praxle/base/text.hpp"
#include "praxle/workspace/files.hpp"
#include "praxle/workspace/listing.hpp"

namespace praxle::agent {

namespace fs = std::filesystem;

namespace {

// The failure table of the KMP search: for each prefix length, the longest proper border.
std::vector<std::size_t> borders(std::string_view pattern) {
    std::vector<std::size_t> table(pattern.size() + 1, 0);
    std::size_t k = 0;
    for (std::size_t i = 1; i < pattern.size(); ++i) {
        while (k > 0 && pattern[i] != pattern[k])
            k = table[k];
        if (pattern[i] == pattern[k])
            ++k;
        table[i + 1] = k;
    }
    return table;
}

// Start offsets of overlapping occurrences, at most `limit` of them.
std::vector<std::size_t> find_occurrences(std::string_view text, std::string_view pattern,
                                          std::size_t limit) {
    std::vector<std::size_t> found;
    if (pattern.empty() || pattern.size() > text.size())
        return found;
    const std::vector<std::size_t> table = borders(pattern);
    std::size_t k = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        while (k > 0 && text[i] != pattern[k])
            k = table[k];
        if (text[i] == pattern[k])
            ++k;
        if (k == pattern.size()) {
            found.push_back(i + 1 - pattern.size());
            if (found.size() >= limit)
                return found;
            k = table[k];
        }
    }
    return found;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace

std::size_t count_occurrences(std::string_view text, std::string_view pattern) {
    return find_occurrences(text, pattern, std::numeric_limits<std::size_t>::max()).size();
}

std::string replace_first(std::string_view text, std::string_view old_text,
                          std::string_view new_text) {
    const auto at = text.find(old_text);
    if (at == std::string_view::npos || old_text.empty())
        return std::string(text);
    std::string out;
    out.reserve(text.size() - old_text.size() + new_text.size());
    out.append(text.substr(0, at)).append(new_text).append(text.substr(at + old_text.size()));
    return out;
}

std::string_view detect_line_ending(std::string_view text) {
    std::size_t crlf = 0;
    std::size_t lf = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n')
            continue;
        ++lf;
        if (i > 0 && text[i - 1] == '\r')
            ++crlf;
    }
    return lf - crlf < crlf ? std::string_view("\r\n") : std::string_view("\n");
}

std::string crlf_to_lf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out.push_back(text[i]);
    }
    return out;
}

std::string convert_line_endings(std::string_view text, std::string_view ending) {
    if (ending == "\n" && !contains(text, "\r"))
        return std::string(text);
    const std::string lf = crlf_to_lf(text);
    if (ending == "\n")
        return lf;
    std::string out;
    out.reserve(lf.size() + lf.size() / 16);
    for (char c : lf) {
        if (c == '\n')
            out.append(ending);
        else
            out.push_back(c);
    }
    return out;
}

std::pair<std::string, std::string> keep_line_endings(std::string_view text,
                                                      std::string_view old_text,
                                                      std::string_view new_text) {
    const std::string_view ending = detect_line_ending(text);
    std::string old = convert_line_endings(old_text, ending);
    if (contains(text, old) || !contains(text, "\r"))
        return {std::move(old), convert_line_endings(new_text, ending)};

    // Compare with normalised line breaks, remembering where each byte came from.
    std::string normal;
    std::vector<std::size_t> origin;
    normal.reserve(text.size());
    origin.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        normal.push_back(text[i]);
        origin.push_back(i);
    }
    const std::string wanted = crlf_to_lf(old_text);
    const std::vector<std::size_t> found = find_occurrences(normal, wanted, 2);
    if (found.size() != 1)
        return {std::move(old), convert_line_endings(new_text, ending)};

    std::size_t start = origin[found[0]];
    const std::size_t last = found[0] + wanted.size();
    std::size_t finish = last < origin.size() ? origin[last] : text.size();
    if (start > 0 && text[start] == '\n' && text[start - 1] == '\r')
        --start;
    if (finish < text.size() && finish > start && text[finish] == '\n' && text[finish - 1] == '\r')
        --finish;
    const std::string_view slice = text.substr(start, finish - start);
    std::string_view slice_ending = ending;
    if (contains(slice, "\r\n"))
        slice_ending = "\r\n";
    else if (contains(slice, "\n"))
        slice_ending = "\n";
    return {std::string(slice), convert_line_endings(new_text, slice_ending)};
}

Expected<void, ToolError> check_worker_write(const ToolContext& context, std::string& path,
                                             const std::optional<std::string>& from_job) {
    const WorkerFileRecord& record = *context.worker_job;
    if (from_job)
        return unexpected(not_allowed(
            "from_job is not available here: write the change yourself with old_text and "
            "new_text, or content"));
    const std::string key = lock_key(path);
    auto owned = record.job_files().find(key);
    if (owned == record.job_files().end()) {
        std::vector<std::string> names;
        for (const auto& [_, name] : record.job_files())
            names.push_back(name);
        std::ranges::sort(names);
        std::string list;
        for (std::size_t i = 0; i < names.size(); ++i)
            list += (i == 0 ? "" : ", ") + names[i];
        return unexpected(
            not_allowed(path + " is not one of the files you own; you may change only " + list));
    }
    auto current = workspace::current_file_hash(context.root, owned->second);
    if (!current)
        return unexpected(failed(current.error().display()));
    auto seen = record.read_hash(key);
    if (!seen || *seen != *current)
        return unexpected(failed(path + ": changed since you last read it; read the whole file "
                                        "again"));
    path = owned->second;
    return {};
}

Expected<const DelegatedResult*, ToolError> find_finished_job(const ToolContext& context,
                                                              std::string_view job_id) {
    const std::string id(job_id);
    if (context.direct_jobs.contains(id))
        return unexpected(invalid("job " + id +
                                  " changed files directly; its change is already in the project. "
                                  "Decide with team_review accept, tests_failed or reject."));
    auto it = context.finished_jobs.find(id);
    if (it == context.finished_jobs.end())
        return unexpected(invalid("from_job " + debug_quote(job_id) +
                                  " is not a finished team_delegate job in this chat (collect a "
                                  "background job with team_wait first)"));
    return &it->second;
}

storage::Provenance job_provenance(const DelegatedResult& job) {
    return storage::Provenance{job.job_id, job.job_type, job.provider_id, job.model_id};
}

Expected<void, ToolError> check_file_lock(const ToolContext& context, std::string_view path,
                                          const std::optional<std::string>& from_job) {
    if (context.file_locks.empty())
        return {};
    auto it = context.file_locks.find(lock_key(path));
    if (it == context.file_locks.end())
        it = context.file_locks.find(lock_key(resolve_job_path(context.root, path)));
    if (it == context.file_locks.end())
        return {};
    const FileLock& lock = it->second;
    if (from_job && lock.job_id == *from_job)
        return {};
    const FilesBusy kind =
        context.finished_jobs.contains(lock.job_id) ? FilesBusy::ResultReady : lock.kind;
    return unexpected(
        not_allowed(files_busy_text(FilesBusyError{kind, std::string(path), lock.job_id})));
}

Expected<std::string, ToolError> read_text_for_tool(const fs::path& root, std::string_view path) {
    auto read = workspace::read_workspace_file(root, path);
    if (!read)
        return unexpected(failed(read.error().display()));
    const std::string shown(path);
    if (read->is_protected)
        return unexpected(not_allowed(shown + " may contain secrets, so Praxle does not read it"));
    if (read->too_large)
        return unexpected(failed(fmt::format(
            "{} is {:.1f} MB, over the {} MB limit for this; workspace_read can still read it a "
            "line range at a time",
            shown, static_cast<double>(read->size) / 1048576.0, workspace::kMaxReadMegabytes)));
    if (!read->text)
        return unexpected(failed(shown + " is not a text file"));
    return std::move(*read->text);
}

Expected<workspace::FileChange, ToolError> plan_text_edit(const fs::path& root,
                                                          std::string_view path,
                                                          std::string_view old_text,
                                                          std::string_view new_text) {
    if (old_text.empty())
        return unexpected(invalid("old_text is empty; use write_file to create a file"));
    const std::string text = TRY(read_text_for_tool(root, path));
    auto [old, replacement] = keep_line_endings(text, old_text, new_text);
    const std::size_t count = count_occurrences(text, old);
    if (count == 0)
        return unexpected(invalid(fmt::format(
            "old_text was not found in {}; read the file and copy the text exactly", path)));
    if (count > 1)
        return unexpected(invalid(fmt::format(
            "old_text appears {} times in {}; include more surrounding text", count, path)));
    workspace::FileChange change;
    change.path = std::string(path);
    change.new_content = replace_first(text, old, replacement);
    change.expected_hash = workspace::content_hash(text);
    return change;
}

Expected<workspace::FileChange, ToolError> apply_job_replacements(const fs::path& root,
                                                                  std::string_view path,
                                                                  const DelegatedResult& job) {
    const std::string key = lock_key(path);
    std::vector<const Replacement*> taken;
    for (const Replacement& replacement : job.replacements) {
        if (lock_key(replacement.path) == key)
            taken.push_back(&replacement);
    }
    if (taken.empty())
        return unexpected(
            invalid(fmt::format("job {} has no replacements for {}", job.job_id, path)));
    const std::string text = TRY(read_text_for_tool(root, path));
    const std::string hash = workspace::content_hash(text);
    for (const Replacement* replacement : taken) {
        if (replacement->file_hash != hash)
            return unexpected(failed(fmt::format(
                "{} changed since the worker read it; delegate the job again or edit it yourself",
                path)));
    }
    std::string current = text;
    for (const Replacement* replacement : taken) {
        auto [old, replacement_text] =
            keep_line_endings(current, replacement->old_text, replacement->new_text);
        current = replace_first(current, old, replacement_text);
    }
    workspace::FileChange change;
    change.path = std::string(path);
    change.new_content = std::move(current);
    change.expected_hash = hash;
    return change;
}

Expected<workspace::FileChange, ToolError> apply_job_file(const fs::path& root,
                                                          std::string_view path,
                                                          const DelegatedResult& job) {
    const std::string key = lock_key(path);
    auto file =
        std::ranges::find_if(job.files, [&](const NewFile& f) { return lock_key(f.path) == key; });
    if (file == job.files.end())
        return unexpected(invalid(fmt::format("job {} did not write {}", job.job_id, path)));
    auto current = workspace::current_file_hash(root, path);
    if (!current)
        return unexpected(failed(current.error().display()));
    const auto changed = [&] {
        return unexpected(failed(fmt::format(
            "{} changed since the worker was asked; delegate the job again or write it yourself",
            path)));
    };
    workspace::FileChange change;
    change.path = std::string(path);
    if (!*current) {
        if (file->file_hash)
            return changed();
        change.new_content = file->content;
    } else {
        if (!file->file_hash || *file->file_hash != **current)
            return changed();
        const std::string text = TRY(read_text_for_tool(root, path));
        change.new_content = convert_line_endings(file->content, detect_line_ending(text));
    }
    change.expected_hash = *current;
    return change;
}

Expected<std::vector<FileDiff>, ToolError> preview_for_tool(
    const fs::path& root, const std::vector<workspace::FileChange>& changes) {
    auto preview = workspace::preview_changes(root, changes, true);
    if (preview)
        return std::move(*preview);
    const auto kind = preview.error().kind();
    if (kind == workspace::WorkspaceErrorKind::Outside ||
        kind == workspace::WorkspaceErrorKind::Protected)
        return unexpected(not_allowed(preview.error().text()));
    return unexpected(failed(preview.error().display()));
}

std::string resolve_job_path(const fs::path& root, std::string_view path) {
    const std::string slash = to_slash_path(path);
    std::vector<std::string> parts;
    for (std::string_view rest = slash; !rest.empty();) {
        const auto cut = rest.find('/');
        parts.emplace_back(rest.substr(0, cut));
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    }
    if (slash.starts_with('/') || std::ranges::find(parts, "..") != parts.end())
        return slash;
    fs::path current = root / slash;
    std::vector<std::string> remembered;
    std::error_code error;
    fs::path canonical;
    for (;;) {
        canonical = fs::canonical(current, error);
        if (!error)
            break;
        const std::string name = current.filename().string();
        if (name.empty() || name == "." || name == ".." || !current.has_parent_path() ||
            current == root)
            return slash;
        remembered.push_back(name);
        current = current.parent_path();
    }
    auto inside = std::mismatch(root.begin(), root.end(), canonical.begin(), canonical.end());
    if (inside.first != root.end())
        return slash;
    std::string out;
    for (auto it = inside.second; it != canonical.end(); ++it) {
        if (it->empty())
            continue;
        if (!out.empty())
            out.push_back('/');
        out += to_utf8_lossy(it->string());
    }
    for (auto it = remembered.rbegin(); it != remembered.rend(); ++it) {
        if (!out.empty())
            out.push_back('/');
        out += *it;
    }
    return out;
}

}  // namespace praxle::agent
