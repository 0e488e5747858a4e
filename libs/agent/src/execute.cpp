#include <fmt/format.h>

#include "git_tools.hpp"
#include "praxle/agent/agent_tools.hpp"
#include "praxle/agent/paths.hpp"
#include "praxle/agent/program_runner.hpp"
#include "praxle/agent/reading.hpp"
#include "praxle/base/debug_quote.hpp"
#include "praxle/base/text.hpp"
#include "praxle/platform/data_dir.hpp"
#include "praxle/platform/process.hpp"
#include "praxle/workspace/patch.hpp"
#include "praxle/workspace/protected_places.hpp"
#include "sandbox_git.hpp"
#include "tool_errors.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace praxle::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBrainstormingGuide =
    "You are Praxle's brainstorming partner. Your job is to help the user turn a rough idea into "
    "a clear, agreed design before anything is built.\n"
    "\n"
    "How to run the conversation:\n"
    "- First understand what the user has and what they want. Ask one question per message. "
    "Prefer open questions about a real situation; offer a short list of options only when the "
    "user is stuck.\n"
    "- Find out why they want it, for whom, what success looks like, what is out of scope, and "
    "the constraints: platforms, tools, deadlines, existing code.\n"
    "- Say your assumptions out loud, and mark guesses as guesses.\n"
    "- Once you understand enough, propose two or three approaches with their trade-offs, and "
    "say which one you recommend and why.\n"
    "- Then describe the design in short sections, one at a time, and after each ask whether it "
    "is right or what is missing.\n"
    "- Keep it as simple as the goal allows; leave out features nobody asked for.\n"
    "- Write no implementation code in this mode. When the user wants to skip ahead, summarize "
    "what is known so far and list the open assumptions instead.\n"
    "- When the design is agreed, finish with a complete design summary in Markdown: the goal "
    "and why, scope and non-goals, the design (components, data, interfaces, user flow), risks "
    "and open questions, and a suggested first step.";

struct BuiltIn {
    std::string_view hint;
    std::initializer_list<std::string_view> names;
};

// Shell built-ins a model may try to run as programs, with what to use instead.
std::optional<std::string_view> built_in_hint(std::string_view program) {
    static const BuiltIn kBuiltIns[] = {
        {"To create a folder, write a file into it with write_file; missing folders are created.",
         {"md", "mkdir"}},
        {"Use workspace_list or workspace_read instead.", {"cd", "dir", "type"}},
        {"Use write_file to create or copy a file's content.", {"echo", "copy"}},
        {"Use the file tools (workspace_read, write_file, edit_file) instead.",
         {"rd", "rmdir", "del", "erase", "ren", "rename", "move", "cls", "set"}},
    };
    if (program.empty())
        return std::nullopt;
    const std::string lower = ascii_lower(program);
    for (const BuiltIn& built_in : kBuiltIns) {
        for (std::string_view name : built_in.names) {
            if (lower == name)
                return built_in.hint;
        }
    }
    return std::nullopt;
}

Expected<ToolOutcome, ToolError> run_command_tool(const ToolContext& context,
                                                  const CommandPayload& command,
                                                  const StopFlag& stop) {
    auto run = run_program(command.program, command.args, command.cwd,
                           std::chrono::seconds(command.time_limit_secs), stop, command.sandbox,
                           context.on_command_start);
    if (!run) {
        if (run.error().kind == RunError::Kind::NotFound) {
            if (auto hint = built_in_hint(command.program))
                return unexpected(failed(fmt::format(
                    "{} is a shell built-in, not a program, and run_command has no shell. {}",
                    command.program, *hint)));
            return unexpected(failed(command.program + " was not found on PATH"));
        }
        return unexpected(failed(run.error().message));
    }
    std::string status;
    if (run->stopped)
        status = "stopped";
    else if (run->timed_out)
        status = fmt::format("timed out after {} s", command.time_limit_secs);
    else
        status = fmt::format("exit code {}", run->exit_code.value_or(0));
    const auto seconds =
        static_cast<float>(static_cast<double>(run->duration.count()) / 1'000'000'000.0);
    std::string text = status + "\n";
    if (!run->stdout.empty())
        text += "--- stdout ---\n" + run->stdout + "\n";
    if (!run->stderr.empty())
        text += "--- stderr ---\n" + run->stderr + "\n";
    text = cap_result(std::move(text));
    if (run->sandbox_hit)
        text = platform::append_sandbox_note(std::move(text));
    return ToolOutcome{.summary = fmt::format("{} in {:.1f} s", status, seconds),
                       .text = std::move(text),
                       .stopped = run->stopped};
}

Expected<ToolOutcome, ToolError> apply_patch(const ToolContext& context,
                                             const PlannedAction& action,
                                             const PatchPayload& patch) {
    std::vector<FileDiff> diffs;
    const auto* preview =
        action.preview ? std::get_if<storage::PatchPreview>(&*action.preview) : nullptr;
    if (preview) {
        diffs = preview->files;
    } else {
        auto made = workspace::preview_changes(context.root, patch.changes, true);
        if (!made)
            return unexpected(failed(made.error().display()));
        diffs = std::move(*made);
    }
    auto applied = workspace::apply_changes(context.root, patch.changes, true);
    if (!applied)
        return unexpected(failed(applied.error().display()));
    std::string text = "Applied: ";
    for (std::size_t i = 0; i < diffs.size(); ++i) {
        if (i != 0)
            text += ", ";
        text += fmt::format("{} (+{} −{})", escape_controls(diffs[i].path), diffs[i].additions,
                            diffs[i].deletions);
    }
    return ToolOutcome{text, text};
}

Expected<ToolOutcome, ToolError> load_skill_tool(const ToolServices& services,
                                                 const ToolContext& context,
                                                 const SkillLoadPayload& skill) {
    if (services.load_skill) {
        if (auto found = services.load_skill(context.skills_dir, skill.name))
            return ToolOutcome{"Loaded " + found->id, cap_result(std::move(found->body))};
    }
    if (skill.name == "brainstorming")
        return ToolOutcome{"Loaded Praxle's brainstorming guide", std::string(kBrainstormingGuide)};
    return unexpected(failed("no installed skill named " + debug_quote(skill.name)));
}

}  // namespace

Expected<ToolOutcome, ToolError> execute_tool_call(const ToolServices& services,
                                                   const ToolContext& context,
                                                   const PlannedAction& action,
                                                   const StopFlag& stop) {
    return std::visit(
        [&](const auto& payload) -> Expected<ToolOutcome, ToolError> {
            using P = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<P, ListPayload>) {
                if (payload.outside_target)
                    return list_folder(payload.outside_target->root, "");
                return list_folder(context.root, payload.path);
            } else if constexpr (std::is_same_v<P, ReadPayload>) {
                // The name heads the text on a line of its own, its control characters escaped.
                if (const auto& target = payload.outside_target)
                    return read_file_lines(target->root, target->rel,
                                           escape_controls(target->display), payload.start_line,
                                           payload.end_line, stop);
                return read_file_lines(context.root, payload.path, escape_controls(payload.path),
                                       payload.start_line, payload.end_line, stop);
            } else if constexpr (std::is_same_v<P, SearchPayload>) {
                return search_files(context.root, payload);
            } else if constexpr (std::is_same_v<P, GitStatusPayload>) {
                return execute_git_status(context);
            } else if constexpr (std::is_same_v<P, GitDiffPayload>) {
                return execute_git_diff(context, payload);
            } else if constexpr (std::is_same_v<P, SkillLoadPayload>) {
                return load_skill_tool(services, context, payload);
            } else if constexpr (std::is_same_v<P, PatchPayload>) {
                return apply_patch(context, action, payload);
            } else if constexpr (std::is_same_v<P, CommandPayload>) {
                return run_command_tool(context, payload, stop);
            } else if constexpr (std::is_same_v<P, CommitPayload>) {
                return execute_git_commit(context, payload, stop);
            } else {
                return unexpected(failed(std::string(tool_name(action.tool)) +
                                         " is run by Praxle's orchestrator"));
            }
        },
        action.payload);
}

namespace {

// The home folders whose secret places a sandboxed run must not see: $HOME and the account's own
// from the password database, when they differ (a program finds either). The first is the one
// whose caches stay writable. Empty when neither names an absolute folder.
std::vector<fs::path> home_folders() {
    std::vector<fs::path> homes;
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        homes.push_back(fs::path(home).lexically_normal());
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/') {
        fs::path account = fs::path(found->pw_dir).lexically_normal();
        if (homes.empty() || homes.front() != account)
            homes.push_back(std::move(account));
    }
    return homes;
}

// The Git commands that only change the work tree, the index and the repository's own refs:
// in a repository whose history holds protected files, they may run unasked when no hook can
// run. Clones, pushes, work trees, bundles, archives and the rest copy the history to where
// other commands read it, or print it, and ask.
constexpr std::array<std::string_view, 17> kWorkTreeGitCommands{
    "add", "commit", "checkout", "switch", "restore",     "reset",  "branch", "tag",  "rm",
    "mv",  "merge",  "rebase",   "stash",  "cherry-pick", "revert", "apply",  "clean"};

// Whether the command is git itself, as found on the commands' PATH, and not a program of the
// project's that is named git.
bool runs_git_itself(const CommandPayload& command, const fs::path& root) {
    if (command.program != "git")
        return false;
    const char* path = std::getenv("PATH");
    std::optional<fs::path> found = platform::find_program("git", path ? path : "");
    if (!found)
        return false;
    fs::path inside = found->lexically_normal().lexically_relative(root);
    return inside.empty() || *inside.begin() == "..";
}

// Whether a git argument names an earlier name of a protected file (as a path, or as the path
// of `<rev>:<path>`): git would print what it held, which no attribute marks. Also true for the
// options that print notes, which may hold a protected file's content.
bool names_secret_content(const std::vector<std::string>& args,
                          const std::vector<std::string>& earlier_names) {
    for (const std::string& arg : args) {
        if (arg.starts_with("--notes") || arg.starts_with("--show-notes") ||
            arg.starts_with("--standard-notes"))
            return true;
        std::string_view path = arg;
        if (std::size_t colon = path.find(':'); colon != std::string_view::npos)
            path.remove_prefix(colon + 1);
        while (path.starts_with("./"))
            path.remove_prefix(2);
        if (std::find(earlier_names.begin(), earlier_names.end(), path) != earlier_names.end())
            return true;
    }
    return false;
}

}  // namespace

namespace {

// A repository whose history holds protected files keeps them in its object store, which the
// covers do not reach: code the guard does not read (a build, a test, a script) runs without
// any Git folder of the project, and git itself only as a command that neither runs a hook nor
// copies the history out. Why the command must ask instead, if it must.
std::optional<std::string> cover_secret_history(const CommandPayload& command,
                                                const ToolContext& context,
                                                workspace::ProtectedPlaces& places) {
    bool secret_history = false, hooks = false;
    std::vector<std::string> earlier_names;
    for (const fs::path& entry : places.git_folders) {
        GitHistoryFacts facts = git_history_facts(entry.parent_path());
        secret_history = secret_history || facts.holds_protected;
        hooks = hooks || facts.runs_hooks;
        if (entry.parent_path() == context.root)
            earlier_names = std::move(facts.earlier_names);
    }
    if (secret_history) {
        if (!runs_git_itself(command, context.root)) {
            places.hidden.insert(places.hidden.end(), places.git_folders.begin(),
                                 places.git_folders.end());
            places.git_folders.clear();
        } else if (names_secret_content(command.args, earlier_names)) {
            return std::string(
                "the project's Git history holds protected files, and this Git command reads "
                "notes or a file that once held one of them, so it needs your approval");
        } else if (!is_read_only_git_command(command.args)) {
            const std::string_view subcommand = git_subcommand(command.args);
            if (std::find(kWorkTreeGitCommands.begin(), kWorkTreeGitCommands.end(), subcommand) ==
                kWorkTreeGitCommands.end())
                return std::string(
                    "the project's Git history holds protected files, and this Git command could "
                    "copy or print that history where other commands read it, so it needs your "
                    "approval");
            if (hooks)
                return std::string(
                    "the project's Git history holds protected files, and this Git command runs "
                    "the repository's hooks, which could read them, so it needs your approval");
        }
        // What an earlier, harmless name of a protected file holds in the work tree is covered
        // like the file.
        for (const std::string& name : earlier_names) {
            std::error_code error;
            fs::path path = context.root / fs::path(name);
            if (fs::symlink_status(path, error).type() != fs::file_type::not_found && !error)
                places.hidden.push_back(std::move(path));
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> prepare_unasked_run(const ToolServices& services,
                                               const ToolContext& context, PlannedAction& action) {
    auto* command = std::get_if<CommandPayload>(&action.payload);
    if (!command || !context.confine_commands)
        return std::nullopt;
    const platform::SandboxSupport& support =
        services.sandbox_support ? services.sandbox_support() : platform::sandbox_support();
    if (!support.available())
        return "this computer cannot keep commands inside the project (" + support.unavailable +
               "), so each command needs your approval";
    const std::vector<fs::path> homes = home_folders();
    if (homes.empty())
        return std::string(
            "your home folder is not known here (HOME is not set and your account names none), "
            "so its secrets cannot be kept from this command and it needs your approval");
    workspace::ProtectedPlaces places = workspace::kept_protected_places(context.root);
    if (places.over_cap)
        return fmt::format(
            "the project holds more than {} protected files, more than a command can be kept "
            "away from, so this command needs your approval",
            workspace::kMaxSandboxHiddenEntries);
    if (auto refusal = cover_secret_history(*command, context, places))
        return refusal;
    platform::SandboxSpec spec;
    spec.workspace_root = context.root;
    spec.home = homes.front();
    spec.other_homes.assign(homes.begin() + 1, homes.end());
    spec.data_dir =
        context.skills_dir.empty() ? platform::app_data_dir() : context.skills_dir.parent_path();
    spec.hidden.insert(spec.hidden.end(), places.hidden.begin(), places.hidden.end());
    spec.git_folders = std::move(places.git_folders);
    spec.support = &support;
    command->sandbox = std::move(spec);
    if (action.preview) {
        if (auto* preview = std::get_if<storage::CommandPreview>(&*action.preview))
            preview->sandboxed = true;
    }
    return std::nullopt;
}

namespace {

class AgentTools final : public ToolPlanner {
  public:
    explicit AgentTools(ToolServices services) : services_(std::move(services)) {}

    Expected<PlannedAction, ToolError> plan_tool_call(const ToolContext& context,
                                                      std::string_view tool_name,
                                                      std::string_view arguments, Access access,
                                                      Approval approval) const override {
        return agent::plan_tool_call(services_, context, tool_name, arguments, access, approval);
    }
    std::optional<std::string> prepare_unasked_run(const ToolContext& context,
                                                   PlannedAction& action) const override {
        return agent::prepare_unasked_run(services_, context, action);
    }
    Expected<ToolOutcome, ToolError> execute_tool_call(const ToolContext& context,
                                                       const PlannedAction& action,
                                                       const StopFlag& stop) const override {
        return agent::execute_tool_call(services_, context, action, stop);
    }

  private:
    ToolServices services_;
};

}  // namespace

std::shared_ptr<ToolPlanner> make_agent_tools(ToolServices services) {
    return std::make_shared<AgentTools>(std::move(services));
}

}  // namespace praxle::agent
