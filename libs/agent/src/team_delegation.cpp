#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <algorithm>

#include "praxle/agent/comment_syntax.hpp"
#include "praxle/agent/edits.hpp"
#include "praxle/agent/paths.hpp"
#include "praxle/agent/team_files.hpp"
#include "praxle/agent/team_jobs.hpp"
#include "praxle/base/debug_quote.hpp"
#include "praxle/base/text.hpp"
#include "praxle/git/repository.hpp"
#include "praxle/workspace/files.hpp"
#include "praxle/workspace/listing.hpp"
#include "praxle/workspace/patch.hpp"
#include "praxle/workspace/paths.hpp"
#include "tool_errors.hpp"

namespace praxle::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTitleCodeChars = 80;
constexpr std::size_t kTitleTextChars = 40;

std::string job_word(JobType type) {
    return std::string(to_word(type));
}

std::string all_job_type_names() {
    std::vector<JobType> all;
    for (std::size_t i = 0; i < words_of<JobType>().size(); ++i)
        all.push_back(static_cast<JobType>(i));
    return join_job_type_names(all);
}

std::vector<std::string_view> split_segments(std::string_view path) {
    std::vector<std::string_view> parts;
    for (std::string_view rest = path;;) {
        const auto cut = rest.find('/');
        parts.push_back(rest.substr(0, cut));
        if (cut == std::string_view::npos)
            break;
        rest = rest.substr(cut + 1);
    }
    return parts;
}

// Why an owned path with ".." in it is refused, or none when it has none.
std::optional<std::string> up_folder_reason(std::string_view path) {
    const std::vector<std::string_view> parts = split_segments(path);
    if (std::ranges::find(parts, "..") == parts.end())
        return std::nullopt;
    std::vector<std::string_view> stack;
    for (std::string_view part : parts) {
        if (part == "..") {
            if (stack.empty())
                return "it is outside the workspace";
            stack.pop_back();
        } else {
            stack.push_back(part);
        }
    }
    std::string suggestion;
    for (std::size_t i = 0; i < stack.size(); ++i)
        suggestion += (i == 0 ? "" : "/") + std::string(stack[i]);
    std::string reason =
        "it goes up a folder with `..`, which an owned path may not; name the file by its path "
        "from the workspace root";
    if (!suggestion.empty())
        reason += " (" + suggestion + " if that is the one you mean)";
    return reason;
}

bool is_mechanical_kind(JobType type) {
    return type == JobType::WriteDocstrings || type == JobType::MechanicalEdit;
}

std::string what_of_title(const JobSpec& job) {
    if (job.job_type == JobType::CodeTask) {
        std::string owned;
        for (std::size_t i = 0; i < job.owned_files.size(); ++i)
            owned += (i == 0 ? "" : ", ") + job.owned_files[i];
        return clip_chars(owned, kTitleCodeChars);
    }
    if (job.files.size() == 1)
        return job.files.front().path;
    if (job.files.size() > 1)
        return fmt::format("{} files", job.files.size());
    if (job.job_type == JobType::FindUsages && job.text)
        return "\"" + clip_chars(*job.text, kTitleTextChars) + "\"";
    return "the diff";
}

// Reads one input file, whole or as a line range.
Expected<JobFile, ToolError> read_job_file(const fs::path& root, std::string_view path,
                                           const std::optional<InputFile::Range>& range) {
    std::string text = TRY(read_text_for_tool(root, path));
    JobFile file;
    file.path = std::string(path);
    file.file_hash = workspace::content_hash(text);
    if (!range) {
        file.content = std::move(text);
        return file;
    }
    const std::vector<std::string_view> lines = split_lines(text);
    const std::uint64_t total = lines.size();
    std::uint64_t start = range->start_line;
    std::uint64_t end = range->end_line;
    if (start == 0 || start > end || start > total)
        return unexpected(
            invalid(fmt::format("lines {}\u2013{} are not a range of {}, which has {} lines", start,
                                end, path, total)));
    end = std::min(end, total);
    for (std::uint64_t i = start; i <= end; ++i) {
        if (i != start)
            file.content += '\n';
        file.content += lines[static_cast<std::size_t>(i - 1)];
    }
    file.range_note = fmt::format("lines {}\u2013{} of {}", start, end, total);
    return file;
}

std::size_t job_bytes(const JobSpec& job) {
    std::size_t total = job.instructions.size();
    for (const JobFile& file : job.files)
        total += file.content.size();
    if (job.text)
        total += job.text->size();
    return total;
}

}  // namespace

std::optional<JobType> parse_job_type(std::string_view word) {
    return from_word<JobType>(word);
}

std::string join_job_type_names(std::span<const JobType> types) {
    std::string out;
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (i != 0)
            out += ", ";
        out += to_word(types[i]);
    }
    return out;
}

bool job_changes_files(JobType type) {
    return type == JobType::WriteDocstrings || type == JobType::WriteUnitTest ||
           type == JobType::MechanicalEdit || type == JobType::CodeTask;
}

std::vector<std::string> list_job_writable_files(const JobSpec& job) {
    switch (job.job_type) {
        case JobType::WriteDocstrings:
        case JobType::MechanicalEdit:
            if (!job.owned_files.empty())
                return job.owned_files;
            {
                std::vector<std::string> paths;
                for (const JobFile& file : job.files)
                    paths.push_back(file.path);
                return paths;
            }
        case JobType::WriteUnitTest:
        case JobType::CodeTask:
            return job.owned_files;
        default:
            return {};
    }
}

std::vector<std::string> list_read_only_inputs(const JobSpec& job) {
    std::vector<std::string> owned_keys;
    for (const std::string& path : job.owned_files)
        owned_keys.push_back(lock_key(path));
    std::vector<std::string> out;
    for (const JobFile& file : job.files) {
        if (std::ranges::find(owned_keys, lock_key(file.path)) == owned_keys.end())
            out.push_back(file.path);
    }
    return out;
}

Expected<void, workspace::WorkspaceError> check_new_owned_file(const fs::path& root,
                                                               std::string_view path,
                                                               std::string_view content) {
    workspace::FileChange change;
    change.path = std::string(path);
    change.new_content = std::string(content);
    TRY(workspace::preview_changes(root, {change}, true));
    return {};
}

Expected<std::string, ToolError> job_diff_text(const ToolContext& context, JobType type) {
    if (!context.git_enabled)
        return unexpected(invalid(
            "Git is turned off for this workspace; pass the text to look at in inputs.text"));
    auto repo = git::open_repository(context.root);
    if (!repo)
        return unexpected(failed(repo.error().display()));
    std::string diff;
    if (type == JobType::DraftCommitMessage)
        diff = TRY(read_workspace_diff(*repo, "", true)).diff;
    if (is_blank(diff))
        diff = TRY(read_workspace_diff(*repo, "", false)).diff;
    if (is_blank(diff))
        return unexpected(invalid("there are no changes to look at; pass the text in inputs.text"));
    return diff;
}

Expected<void, ToolError> check_owned_path_links(const fs::path& root, std::string_view path) {
    if (!workspace::normalize_relative_path(root, path)) {
        const std::string real = resolve_job_path(root, path);
        std::string text = std::string(path) +
                           " can't be owned: it goes through a symbolic link, so the same file "
                           "has a second path that a job's file lock would not cover";
        if (nfc(real) != nfc(path))
            text += "; name it as " + real;
        return unexpected(invalid(std::move(text)));
    }
    // The path is inside the root without a link on the way, so its canonical form is the file.
    auto target = workspace::resolve_workspace_path(root, path);
    if (!target)
        return {};
    struct stat info {};
    if (::fstatat(AT_FDCWD, target->c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return {};
    if (S_ISREG(info.st_mode) && info.st_nlink > 1)
        return unexpected(invalid(std::string(path) +
                                  " can't be owned: it is a hard link, so the same file has a "
                                  "second name that a job's file lock would not cover; change it "
                                  "yourself"));
    return {};
}

std::string budget_exceeded_message(const JobSpec& job) {
    struct Entry {
        std::size_t size;
        std::string_view path;
        std::string description;
    };
    std::vector<Entry> entries;
    for (const JobFile& file : job.files) {
        std::string description = file.range_note
                                      ? *file.range_note
                                      : fmt::format("{} lines", split_lines(file.content).size());
        entries.push_back({file.content.size(), file.path, std::move(description)});
    }
    std::ranges::sort(entries, [](const Entry& a, const Entry& b) {
        if (a.size != b.size)
            return a.size > b.size;
        if (a.path != b.path)
            return a.path < b.path;
        return a.description < b.description;
    });
    std::string largest;
    for (std::size_t i = 0; i < entries.size() && i < 3; ++i) {
        if (i != 0)
            largest += ", ";
        largest += fmt::format("{} {} KB, {}", entries[i].path, entries[i].size / 1024,
                               entries[i].description);
    }
    return fmt::format(
        "budget_exceeded: the inputs are {} KB; a job may carry at most {} KB. Largest: {}. Hand "
        "over only the part the worker reads, as {{\"path\": ..., \"start_line\": ..., "
        "\"end_line\": ...}} in inputs.files, or split the job. A file the worker changes can't be "
        "a part: if that is the one too big, do the job yourself.",
        job_bytes(job) / 1024, kJobBudgetBytes / 1024, largest);
}

namespace {

// The job type, the strategy, the instructions and the access level the job needs.
Expected<JobType, ToolError> check_job_request(const DelegateArgs& args, Access access) {
    const std::optional<JobType> type = parse_job_type(args.job_type);
    if (!type)
        return unexpected(invalid("unknown job_type " + debug_quote(args.job_type) +
                                  "; use one of " + all_job_type_names()));
    if (args.strategy && *args.strategy != "delegate_and_verify")
        return unexpected(
            invalid("strategy " + debug_quote(*args.strategy) +
                    " is not available yet; use delegate_and_verify or leave it out"));
    if (is_blank(args.instructions))
        return unexpected(invalid("say what the worker should do in instructions"));
    if (job_changes_files(*type) && access < Access::Edit)
        return unexpected(invalid(job_word(*type) +
                                  " changes files, so it needs Edit access or more; below that the "
                                  "leader only reads"));
    return *type;
}

// The owned paths of a job that changes files, in the leader's order, each file once; and the
// number of them the job type needs.
Expected<std::vector<std::string>, ToolError> owned_paths(const DelegateArgs& args, JobType type) {
    std::vector<std::string> owned;
    if (job_changes_files(type)) {
        std::vector<std::string> keys;
        for (const std::string& entry : args.inputs.owned_files) {
            std::string path = to_slash_path(entry);
            if (path.empty())
                return unexpected(invalid("an owned_files entry is empty"));
            if (auto reason = up_folder_reason(path))
                return unexpected(invalid(entry + " can't be owned: " + *reason));
            std::string key = nfc(path);
            if (std::ranges::find(keys, key) != keys.end())
                continue;
            keys.push_back(std::move(key));
            owned.push_back(std::move(path));
        }
    }
    if (type == JobType::WriteUnitTest && owned.size() != 1)
        return unexpected(invalid(
            "write_unit_test needs exactly one test file to write in inputs.owned_files, e.g. "
            "{\"inputs\": {\"files\": [\"src/menu.js\"], \"owned_files\": "
            "[\"tests/menu.test.js\"]}}; the code under test goes in inputs.files"));
    if (type == JobType::CodeTask && owned.empty())
        return unexpected(
            invalid("code_task needs the files the worker may write in inputs.owned_files, e.g. "
                    "{\"inputs\": {\"owned_files\": [\"src/menu.js\"]}}; it may only change "
                    "those"));
    return owned;
}

// The owned files that exist, to be read; a new one must be creatable, and only a job that may
// create files may own one.
Expected<std::vector<std::string>, ToolError> existing_owned_files(const ToolContext& context,
                                                                   const JobSpec& job) {
    std::vector<std::string> existing_owned;
    for (const std::string& path : job.owned_files) {
        auto hash = workspace::current_file_hash(context.root, path);
        if (!hash)
            return unexpected(invalid(path + " can't be owned: " + hash.error().display()));
        if (*hash) {
            existing_owned.push_back(path);
            continue;
        }
        if (is_mechanical_kind(job.job_type))
            return unexpected(invalid(job_word(job.job_type) +
                                      " only changes files that exist, and " + path +
                                      " does not; use code_task to create it"));
        if (auto created = check_new_owned_file(context.root, path, ""); !created)
            return unexpected(invalid(path + " can't be owned: " + created.error().display()));
    }
    return existing_owned;
}

// Each input once, and no line range of a file the worker may change.
Expected<void, ToolError> check_input_files(const DelegateArgs& args, const JobSpec& job) {
    std::vector<std::string> owned_keys;
    for (const std::string& path : job.owned_files)
        owned_keys.push_back(lock_key(path));
    const bool all_writable = is_mechanical_kind(job.job_type) && job.owned_files.empty();
    std::vector<std::string> input_keys;
    for (const InputFile& entry : args.inputs.files) {
        std::string key = lock_key(entry.path);
        if (std::ranges::find(input_keys, key) != input_keys.end())
            return unexpected(invalid(entry.path +
                                      " is listed more than once in inputs.files; give it once, "
                                      "as one line range that covers every part the worker needs "
                                      "or as the whole file"));
        if (entry.range && (all_writable || std::ranges::find(owned_keys, key) != owned_keys.end()))
            return unexpected(invalid(entry.path +
                                      " is a file the worker may change, so it needs all of it; a "
                                      "line range is only for read-only context"));
        input_keys.push_back(std::move(key));
    }
    return {};
}

// Reads everything the worker will see, once: the existing owned files whole, then the inputs.
Expected<void, ToolError> read_job_files(const ToolContext& context, const DelegateArgs& args,
                                         const std::vector<std::string>& existing_owned,
                                         JobSpec& job) {
    std::vector<std::string> read_keys;
    for (const std::string& path : existing_owned) {
        job.files.push_back(TRY(read_job_file(context.root, path, std::nullopt)));
        read_keys.push_back(lock_key(path));
    }
    for (const InputFile& entry : args.inputs.files) {
        std::string key = lock_key(entry.path);
        if (std::ranges::find(read_keys, key) != read_keys.end())
            continue;
        job.files.push_back(TRY(read_job_file(context.root, entry.path, entry.range)));
        read_keys.push_back(std::move(key));
    }
    return {};
}

// The inputs each job type needs: files to work on, a symbol, or a diff read for it.
Expected<void, ToolError> check_type_inputs(const ToolContext& context, JobSpec& job) {
    const JobType type = job.job_type;
    switch (type) {
        case JobType::SummarizeFile:
        case JobType::WriteDocstrings:
        case JobType::WriteUnitTest:
        case JobType::MechanicalEdit:
            if (job.files.empty())
                return unexpected(invalid(
                    job_word(type) +
                    " needs the files to work on in inputs.files, e.g. {\"inputs\": {\"files\": "
                    "[\"game.js\"]}}; naming them in instructions isn't enough, the worker only "
                    "sees the inputs"));
            break;
        case JobType::FindUsages:
            if (!job.text)
                return unexpected(
                    invalid("find_usages needs the symbol to look for in inputs.text"));
            break;
        case JobType::DraftCommitMessage:
        case JobType::ReviewDiff:
            if (!job.text && job.files.empty())
                job.text = TRY(job_diff_text(context, type));
            break;
        case JobType::CodeTask:
            break;
    }
    return {};
}

// The job within its budget, and every file it may change one it can safely change.
Expected<void, ToolError> check_job_fits(const ToolContext& context, const JobSpec& job) {
    if (job_bytes(job) > kJobBudgetBytes)
        return unexpected(invalid(budget_exceeded_message(job)));
    for (const std::string& path : list_job_writable_files(job)) {
        TRY(check_owned_path_links(context.root, path));
        if (job.job_type == JobType::WriteDocstrings && comment_syntax_for_path(path).unknown())
            return unexpected(invalid(
                "write_docstrings can't take " + path +
                ": Praxle does not know how comments are written in that kind of file, so it "
                "could not tell that the result only adds documentation. Write its comments "
                "yourself, or use mechanical_edit and read the change"));
    }
    return {};
}

}  // namespace

Expected<DelegationPlan, ToolError> validate_delegation(const ToolContext& context,
                                                        const DelegateArgs& args, Access access) {
    const JobType type = TRY(check_job_request(args, access));
    JobSpec job;
    job.job_type = type;
    job.instructions = args.instructions;
    job.worker = args.worker;
    job.reason = args.reason;
    job.owned_files = TRY(owned_paths(args, type));
    const std::vector<std::string> existing_owned = TRY(existing_owned_files(context, job));
    TRY(check_input_files(args, job));
    TRY(read_job_files(context, args, existing_owned, job));
    job.text = keep_non_blank_text(args.inputs.text);
    TRY(check_type_inputs(context, job));
    job.acceptance = keep_non_blank_text(args.acceptance);
    job.wait = args.wait.value_or(!job_changes_files(type));
    TRY(check_job_fits(context, job));

    DelegationPlan plan;
    plan.title = "Delegate " + job_word(type) + ": " + what_of_title(job);
    plan.job = std::move(job);
    return plan;
}

}  // namespace praxle::agent
