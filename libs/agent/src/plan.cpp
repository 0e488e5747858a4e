#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "praxle/agent/agent_tools.hpp"
#include "praxle/agent/confine.hpp"
#include "praxle/agent/edits.hpp"
#include "praxle/agent/git_attributes.hpp"
#include "praxle/agent/paths.hpp"
#include "praxle/agent/reading.hpp"
#include "praxle/agent/team_files.hpp"
#include "praxle/base/debug_quote.hpp"
#include "praxle/base/text.hpp"
#include "praxle/git/run.hpp"
#include "praxle/workspace/listing.hpp"
#include "praxle/workspace/paths.hpp"
#include "praxle/workspace/protection.hpp"
#include "tool_errors.hpp"

namespace praxle::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxFeedbackBytes = 8192;
constexpr std::size_t kTitleIdChars = 80;
constexpr std::uint32_t kDefaultTimeLimitSecs = 120;
constexpr std::uint32_t kMaxTimeLimitSecs = 600;

// Letters, digits and the few punctuation marks a plain word may hold.
bool is_word_char(char32_t c, std::string_view extra) {
    if (is_alphanumeric(c))
        return true;
    return c < 0x80 && extra.find(static_cast<char>(c)) != std::string_view::npos;
}

bool all_chars(std::string_view text, std::string_view extra, bool allow_space) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = decode_char(text, pos);
        if (allow_space && is_white_space(c))
            continue;
        if (!is_word_char(c, extra))
            return false;
    }
    return true;
}

PlannedAction base_action(Tool tool) {
    PlannedAction action;
    action.tool = tool;
    action.category = tool_info(tool).category;
    return action;
}

template <class Args>
Expected<Args, ToolError> read_args(std::string_view arguments) {
    return parse_tool_args<Args>(arguments);
}

void take_outside(PlannedAction& action, const OutsideTarget& target) {
    action.outside_reason = target.reason;
    action.preview = target.preview;
}

Expected<PlannedAction, ToolError> plan_list(const ToolContext& context, std::string_view text) {
    ListArgs args = TRY(read_args<ListArgs>(text));
    PlannedAction action = base_action(Tool::WorkspaceList);
    std::string display = args.path.empty() ? std::string("the workspace root") : args.path;
    std::optional<OutsideTarget> outside = TRY(resolve_outside_path(context, args.path, true));
    if (outside) {
        take_outside(action, *outside);
        display = outside->display;
    }
    action.title = "List " + display;
    action.payload = ListPayload{std::move(args.path), std::move(outside)};
    return action;
}

Expected<PlannedAction, ToolError> plan_read(const ToolContext& context, std::string_view text) {
    ReadArgs args = TRY(read_args<ReadArgs>(text));
    if (args.start_line && args.end_line && *args.end_line < *args.start_line)
        return unexpected(invalid(
            fmt::format("end_line {} is before start_line {}", *args.end_line, *args.start_line)));
    std::string suffix;
    if (args.start_line && args.end_line)
        suffix = fmt::format(" (lines {}–{})", *args.start_line, *args.end_line);
    else if (args.start_line)
        suffix = fmt::format(" (from line {})", *args.start_line);
    PlannedAction action = base_action(Tool::WorkspaceRead);
    std::string display = args.path;
    std::optional<OutsideTarget> outside = TRY(resolve_outside_path(context, args.path, false));
    if (outside) {
        take_outside(action, *outside);
        display = outside->display;
    }
    action.title = "Read " + display + suffix;
    action.payload =
        ReadPayload{args.start_line, args.end_line, std::move(args.path), std::move(outside)};
    return action;
}

Expected<PlannedAction, ToolError> plan_search(std::string_view text) {
    SearchArgs args = TRY(read_args<SearchArgs>(text));
    PlannedAction action = base_action(Tool::WorkspaceSearch);
    action.title = "Search for \"" + args.query + "\"";
    action.payload = SearchPayload{std::move(args.query), args.regex, std::move(args.glob),
                                   args.context, args.max_results};
    return action;
}

Expected<PlannedAction, ToolError> plan_git_diff(std::string_view text) {
    DiffArgs args = TRY(read_args<DiffArgs>(text));
    if (args.path) {
        if (auto reason = workspace::protection_reason(to_slash_path(*args.path)))
            return unexpected(not_allowed(*args.path + ": " + std::string(*reason) +
                                          ", so Praxle does not show its diff"));
    }
    PlannedAction action = base_action(Tool::GitDiff);
    action.title = fmt::format("Git {} of {}", args.staged ? "staged diff" : "diff",
                               args.path ? *args.path : std::string("all files"));
    action.payload = GitDiffPayload{std::move(args.path), args.staged};
    return action;
}

std::string job_type_word(const DelegatedResult& job) {
    return std::string(to_word(job.job_type));
}

// The rules shared by edit_file and write_file up to the change itself.
Expected<const DelegatedResult*, ToolError> check_edit_rules(
    const ToolContext& context, std::string& path, const std::optional<std::string>& from_job,
    PlannedAction& action) {
    if (context.worker_job)
        TRY(check_worker_write(context, path, from_job));
    const DelegatedResult* job = nullptr;
    if (from_job) {
        job = TRY(find_finished_job(context, *from_job));
        action.provenance = job_provenance(*job);
    }
    TRY(check_file_lock(context, path, from_job));
    return job;
}

Expected<PlannedAction, ToolError> finish_patch(const ToolContext& context, PlannedAction action,
                                                workspace::FileChange change) {
    std::vector<workspace::FileChange> changes{std::move(change)};
    std::vector<FileDiff> diffs = TRY(preview_for_tool(context.root, changes));
    action.preview = storage::PatchPreview{std::move(diffs)};
    action.payload = PatchPayload{std::move(changes)};
    return action;
}

Expected<PlannedAction, ToolError> plan_edit(const ToolContext& context, std::string_view text) {
    EditArgs args = TRY(read_args<EditArgs>(text));
    PlannedAction action = base_action(Tool::EditFile);
    const std::string shown = args.path;
    std::string path = args.path;
    const DelegatedResult* job = TRY(check_edit_rules(context, path, args.from_job, action));
    workspace::FileChange change;
    if (args.old_text && args.new_text) {
        change = TRY(plan_text_edit(context.root, path, *args.old_text, *args.new_text));
        action.title = "Edit " + shown;
    } else if (!args.old_text && !args.new_text && job) {
        change = TRY(apply_job_replacements(context.root, path, *job));
        action.title = "Apply " + job_type_word(*job) + " from " + job->model_id + " to " + shown;
    } else {
        return unexpected(
            invalid("give old_text and new_text, or only from_job to apply a delegated job's "
                    "replacements"));
    }
    return finish_patch(context, std::move(action), std::move(change));
}

Expected<PlannedAction, ToolError> plan_write(const ToolContext& context, std::string_view text) {
    WriteArgs args = TRY(read_args<WriteArgs>(text));
    PlannedAction action = base_action(Tool::WriteFile);
    const std::string shown = args.path;
    std::string path = args.path;
    const DelegatedResult* job = TRY(check_edit_rules(context, path, args.from_job, action));
    auto current = workspace::current_file_hash(context.root, path);
    if (!current) {
        // A protected file is refused with the guarded read's words.
        if (current.error().kind() == workspace::WorkspaceErrorKind::Protected)
            TRY(read_text_for_tool(context.root, path));
        return unexpected(failed(current.error().display()));
    }
    const std::string verb = *current ? "Replace" : "Create";
    workspace::FileChange change;
    change.path = path;
    if (args.content) {
        if (*current) {
            const std::string existing = TRY(read_text_for_tool(context.root, path));
            change.new_content = convert_line_endings(*args.content, detect_line_ending(existing));
            change.expected_hash = *current;
        } else {
            change.new_content = std::move(*args.content);
        }
        action.title = verb + " " + shown;
    } else if (job) {
        change = TRY(apply_job_file(context.root, path, *job));
        action.title = verb + " " + shown + " from " + job->model_id + "'s " + job_type_word(*job);
    } else {
        return unexpected(
            invalid("give content, or only from_job to write a delegated job's file"));
    }
    return finish_patch(context, std::move(action), std::move(change));
}

// The working folder of a command: an existing folder inside the workspace ("" is the root).
Expected<fs::path, ToolError> command_folder(const fs::path& root, const std::string& cwd) {
    // A NUL would cut the folder's name short where the system reads it.
    if (cwd.find('\0') != std::string::npos)
        return unexpected(invalid(debug_quote(cwd) + " is not a folder"));
    auto folder = workspace::resolve_workspace_path(root, cwd);
    if (!folder)
        return unexpected(failed(folder.error().display()));
    struct stat info {};
    if (::stat(folder->c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return unexpected(invalid(cwd + " is not a folder"));
    return std::move(*folder);
}

Expected<PlannedAction, ToolError> plan_command(const ToolServices& services,
                                                const ToolContext& context, std::string_view text,
                                                Approval approval) {
    CommandArgs args = TRY(read_args<CommandArgs>(text));
    split_program_words(args.program, args.args);
    if (auto refusal = check_program_name(args.program))
        return unexpected(not_allowed(std::move(*refusal)));

    // The folder is resolved before the arguments are walked, so that a "./name" program is
    // looked up where it will run (a link there to a never-run program is refused); the folder's
    // own refusals still come after the walk's.
    Expected<fs::path, ToolError> folder = command_folder(context.root, args.cwd);
    if (auto refusal = check_command_args(args.program, args.args,
                                          folder ? std::optional(*folder) : std::nullopt))
        return unexpected(not_allowed(std::move(*refusal)));
    std::vector<std::string> guarded = add_git_diff_guards(args.program, args.args);
    if (!folder)
        return unexpected(std::move(folder.error()));

    PlannedAction action = base_action(Tool::RunCommand);
    if (context.confine_commands) {
        ConfinementVerdict verdict =
            check_confined_command(args.program, guarded, context.root, *folder);
        if (auto* refused = std::get_if<ConfinedRefused>(&verdict))
            return unexpected(not_allowed(std::move(refused->message)));
        if (auto* outside = std::get_if<ConfinedOutside>(&verdict)) {
            if (!context.may_ask)
                return unexpected(not_allowed(std::move(outside->message)));
            action.outside_reason = std::move(outside->message);
        }
    }
    const std::uint32_t limit = clamp_time_limit(args.timeout_seconds);

    std::string line;
    for (const std::string& word : quote_command_line(args.program, guarded)) {
        if (!line.empty())
            line.push_back(' ');
        line += word;
    }
    action.title = "Run " + line;
    action.preview = storage::CommandPreview{args.program, guarded,
                                             args.cwd.empty() ? std::string(".") : args.cwd,
                                             action.outside_reason};
    if (approval == Approval::Auto && is_git_program(args.program))
        action.git_shows_secrets = services.tracked_secrets_diffable
                                       ? services.tracked_secrets_diffable(*folder)
                                       : secret_diffs_may_show(context.root, *folder);
    const std::string inside = workspace::relative_to_root(*folder, context.root).value_or("");
    action.in_protected_folder =
        workspace::protection_reason(inside.empty() ? std::string("x") : inside + "/x").has_value();
    action.payload =
        CommandPayload{std::move(args.program), std::move(guarded), std::move(*folder), limit};
    return action;
}

Expected<PlannedAction, ToolError> plan_commit(const ToolContext& context, std::string_view text) {
    CommitArgs args = TRY(read_args<CommitArgs>(text));
    if (context.running_direct_job)
        return unexpected(not_allowed("a worker is changing files in this workspace (job " +
                                      *context.running_direct_job +
                                      "); collect it with team_wait before committing"));
    if (trim_white_space(args.message).empty())
        return unexpected(invalid("the commit message is empty"));
    if (args.paths.empty())
        return unexpected(invalid("list the files to commit in paths"));
    for (const std::string& path : args.paths)
        TRY(check_commit_path(context, path));
    std::string_view first = args.message;
    first = first.substr(0, first.find('\n'));
    if (first.ends_with('\r') && args.message.size() > first.size())
        first.remove_suffix(1);
    PlannedAction action = base_action(Tool::GitCommit);
    action.title = fmt::format("Commit {} file{}: {}", args.paths.size(),
                               args.paths.size() == 1 ? "" : "s", first);
    action.preview = storage::CommitPreview{args.message, args.paths};
    action.payload = CommitPayload{std::move(args.message), std::move(args.paths)};
    return action;
}

Expected<PlannedAction, ToolError> plan_delegate(const ToolServices& services,
                                                 const ToolContext& context, std::string_view text,
                                                 Access access) {
    DelegateArgs args = TRY(read_args<DelegateArgs>(text));
    if (!services.validate_delegation)
        return unexpected(not_allowed(
            "team_delegate needs this chat's model to be the team's leader, with at least one "
            "worker"));
    DelegationPlan plan = TRY(services.validate_delegation(context, args, access));
    PlannedAction action = base_action(Tool::TeamDelegate);
    action.title = std::move(plan.title);
    action.payload = DelegatePayload{std::move(plan.job)};
    return action;
}

Expected<PlannedAction, ToolError> plan_wait(std::string_view text) {
    WaitArgs args = TRY(read_args<WaitArgs>(text));
    PlannedAction action = base_action(Tool::TeamWait);
    if (args.job_ids.empty()) {
        action.title = "Wait for the team's jobs";
    } else {
        std::string ids;
        for (std::size_t i = 0; i < args.job_ids.size(); ++i)
            ids += (i == 0 ? "" : ", ") + args.job_ids[i];
        action.title = "Wait for " + clip_chars(ids, kTitleIdChars);
    }
    action.payload = WaitPayload{std::move(args.job_ids), clamp_time_limit(args.timeout_s)};
    return action;
}

Expected<PlannedAction, ToolError> plan_review(std::string_view text) {
    ReviewArgs args = TRY(read_args<ReviewArgs>(text));
    auto decision = from_word<ReviewDecision>(args.decision);
    if (!decision)
        return unexpected(invalid("unknown decision " + debug_quote(args.decision) +
                                  "; use accept, rework, reject or tests_failed"));
    std::optional<std::string> feedback = keep_non_blank_text(args.feedback);
    if (*decision == ReviewDecision::Rework && !feedback)
        return unexpected(invalid("rework needs feedback: say what the worker must change"));
    if (args.feedback && args.feedback->size() > kMaxFeedbackBytes)
        return unexpected(invalid(
            fmt::format("feedback is longer than {} bytes; say it shorter", kMaxFeedbackBytes)));
    PlannedAction action = base_action(Tool::TeamReview);
    action.title = "Review " + clip_chars(args.job_id, kTitleIdChars) + ": " + args.decision;
    action.payload = ReviewPayload{std::move(args.job_id), *decision, std::move(feedback)};
    return action;
}

// A tracked folder of that name in the workspace's repository: git ls-files lists files under it.
bool git_tracks_folder(const fs::path& root, const std::string& norm) {
    auto top = git::find_git_dir(root);
    if (!top || !git::check_git_path(norm))
        return false;
    const std::string prefix = workspace::relative_to_root(root, *top).value_or("");
    std::string name = norm;
    while (name.ends_with('/'))
        name.pop_back();
    const std::string spec = (prefix.empty() ? "" : prefix + "/") + name + "/";
    auto listed = git::run_git(*top, {.args = {"--literal-pathspecs", "ls-files", "--", spec}});
    return listed && !listed->stdout.empty();
}

}  // namespace

std::uint32_t clamp_time_limit(std::optional<std::uint64_t> seconds) {
    if (!seconds)
        return kDefaultTimeLimitSecs;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*seconds, 1, kMaxTimeLimitSecs));
}

void split_program_words(std::string& program, std::vector<std::string>& args) {
    if (!args.empty())
        return;
    const std::vector<std::string_view> words = split_white_space(program);
    if (words.size() <= 1) {
        program = std::string(trim_white_space(program));
        return;
    }
    if (!all_chars(program, "_-./=:,+@%", true))
        return;
    std::vector<std::string> rest(words.begin() + 1, words.end());
    program = std::string(words.front());
    args = std::move(rest);
}

std::string quote_arg(std::string_view word) {
    if (!word.empty() && all_chars(word, "_@%+=:,./-", false))
        return std::string(word);
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::vector<std::string> quote_command_line(std::string_view program,
                                            const std::vector<std::string>& args) {
    std::vector<std::string> out;
    out.reserve(args.size() + 1);
    out.push_back(quote_arg(program));
    for (const std::string& arg : args)
        out.push_back(quote_arg(arg));
    return out;
}

Expected<void, ToolError> check_commit_path(const ToolContext& context, std::string_view path) {
    const std::string norm = to_slash_path(path);
    const bool drive = norm.size() >= 2 && norm[1] == ':' &&
                       ((norm[0] >= 'A' && norm[0] <= 'Z') || (norm[0] >= 'a' && norm[0] <= 'z'));
    const bool dotdot = norm == ".." || norm.starts_with("../") || norm.ends_with("/..") ||
                        norm.find("/../") != std::string::npos;
    if (norm.empty() || norm.starts_with('/') || dotdot || drive)
        return unexpected(invalid(debug_quote(path) +
                                  " is not a file in the workspace; list each file to commit"));
    if (auto reason = workspace::protection_reason(norm))
        return unexpected(not_allowed(std::string(path) + ": " + std::string(*reason) +
                                      ", so Praxle does not commit it"));
    const auto folder_refusal = [&] {
        return unexpected(
            invalid(std::string(path) + " is a folder; list each file in it to commit instead"));
    };
    const fs::path full = context.root / norm;
    struct stat info {};
    if (::stat(full.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode) ? Expected<void, ToolError>(folder_refusal())
                                     : Expected<void, ToolError>();
    if (::lstat(full.c_str(), &info) == 0)
        return {};
    if (git_tracks_folder(context.root, norm))
        return folder_refusal();
    return {};
}

namespace {

Expected<PlannedAction, ToolError> plan_by_tool(const ToolServices& services,
                                                const ToolContext& context,
                                                std::string_view tool_name,
                                                std::string_view arguments, Access access,
                                                Approval approval) {
    const std::optional<Tool> found = find_tool(tool_name);
    if (!found)
        return unexpected(ToolError{ToolErrorKind::UnknownTool, std::string(tool_name)});
    const Tool tool = *found;
    const ToolInfo& info = tool_info(tool);
    if (access < info.min_access)
        return unexpected(not_allowed(fmt::format(
            "{} is not available in this chat's access mode ({})", info.name, to_word(access))));
    if (info.gate == ToolGate::Git && !context.git_enabled)
        return unexpected(not_allowed(
            fmt::format("Git is turned off for this workspace, so {} isn't available", info.name)));
    if (info.gate == ToolGate::Leader && !context.leads_team)
        return unexpected(not_allowed(fmt::format(
            "{} needs this chat's model to be the team's leader, with at least one worker",
            info.name)));

    switch (tool) {
        case Tool::WorkspaceList:
            return plan_list(context, arguments);
        case Tool::WorkspaceRead:
            return plan_read(context, arguments);
        case Tool::WorkspaceSearch:
            return plan_search(arguments);
        case Tool::GitStatus: {
            TRY(read_args<NoArgs>(arguments));
            PlannedAction action = base_action(tool);
            action.title = "Git status";
            action.payload = GitStatusPayload{};
            return action;
        }
        case Tool::GitDiff:
            return plan_git_diff(arguments);
        case Tool::SkillLoad: {
            SkillArgs args = TRY(read_args<SkillArgs>(arguments));
            PlannedAction action = base_action(tool);
            action.title = "Load skill " + args.name;
            action.payload = SkillLoadPayload{std::move(args.name)};
            return action;
        }
        case Tool::EditFile:
            return plan_edit(context, arguments);
        case Tool::WriteFile:
            return plan_write(context, arguments);
        case Tool::RunCommand:
            return plan_command(services, context, arguments, approval);
        case Tool::GitCommit:
            return plan_commit(context, arguments);
        case Tool::TeamDelegate:
            return plan_delegate(services, context, arguments, access);
        case Tool::TeamWait:
            return plan_wait(arguments);
        case Tool::TeamReview:
            return plan_review(arguments);
    }
    return unexpected(ToolError{ToolErrorKind::UnknownTool, std::string(tool_name)});
}

}  // namespace

Expected<PlannedAction, ToolError> plan_tool_call(const ToolServices& services,
                                                  const ToolContext& context,
                                                  std::string_view tool_name,
                                                  std::string_view arguments, Access access,
                                                  Approval approval) {
    Expected<PlannedAction, ToolError> action =
        plan_by_tool(services, context, tool_name, arguments, access, approval);
    // A card title is one line: control characters in the names and texts it quotes (a file
    // name may hold a line feed) are escaped.
    if (action)
        action->title = escape_controls(action->title);
    return action;
}

}  // namespace praxle::agent
