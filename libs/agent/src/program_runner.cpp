#include "praxle/agent/program_runner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "praxle/base/text.hpp"
#include "praxle/git/run.hpp"
#include "praxle/git/safety.hpp"
#include "praxle/platform/process.hpp"
#include "sandbox_git.hpp"

namespace praxle::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 14> kPassThroughNames{
    "HOME", "USER",       "LOGNAME", "LANG",    "LC_ALL",      "TMPDIR",  "TEMP",
    "TMP",  "SystemRoot", "ComSpec", "PATHEXT", "USERPROFILE", "APPDATA", "LOCALAPPDATA"};

constexpr std::array<std::string_view, 21> kReadOnlyGitCommands{
    "log",        "diff",        "show",        "grep",      "blame",      "status",
    "ls-tree",    "ls-files",    "shortlog",    "cat-file",  "rev-list",   "describe",
    "show-ref",   "name-rev",    "rev-parse",   "diff-tree", "diff-index", "diff-files",
    "merge-base", "whatchanged", "for-each-ref"};

constexpr auto kPollInterval = std::chrono::milliseconds(25);

// Computed once: the parent's PATH with only absolute entries, each once.
const std::string& child_path_value() {
    static const std::string value = [] {
        const char* path = std::getenv("PATH");
        if (!path || !is_valid_utf8(path))
            return std::string();
        return platform::clean_path_value(path);
    }();
    return value;
}

bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

std::string file_stem(const fs::path& program) {
    std::string name = program.filename().string();
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0)
        name.resize(dot);
    return ascii_lower(name);
}

std::string decode_tail(const platform::CapturedOutput& output) {
    std::string_view bytes = output.bytes;
    bool cut = output.truncated;
    if (bytes.size() > kStreamTailBytes) {
        bytes = bytes.substr(bytes.size() - kStreamTailBytes);
        cut = true;
    }
    std::string text = to_utf8_lossy(bytes);
    if (cut)
        text.insert(0, kOmittedLine);
    return text;
}

bool is_executable_file(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<fs::path> named_git_folders(const std::vector<std::string>& args, const fs::path& cwd) {
    std::vector<fs::path> folders;
    fs::path base = cwd;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view name = args[i];
        std::optional<std::string_view> inline_value;
        if (name.starts_with("--")) {
            if (auto eq = name.find('='); eq != std::string_view::npos) {
                inline_value = name.substr(eq + 1);
                name = name.substr(0, eq);
            }
        }
        if (name != "-C" && name != "--git-dir" && name != "--work-tree")
            continue;
        std::string_view value;
        if (inline_value) {
            value = *inline_value;
        } else {
            if (i + 1 >= args.size())
                break;
            value = args[++i];
        }
        fs::path folder = base / fs::path(std::string(value));
        folders.push_back(folder);
        if (name == "-C")
            base = folder;
    }
    return folders;
}

bool read_only_git(const fs::path& program, const std::vector<std::string>& args) {
    return file_stem(program) == "git" && is_read_only_git_command(args);
}

std::vector<std::string> command_environment(const fs::path& program,
                                             const std::vector<std::string>& args,
                                             const fs::path& cwd) {
    std::vector<std::string> env{
        "PATH=" + child_path_value(),
        "TERM=dumb",
        "NO_COLOR=1",
        "GIT_TERMINAL_PROMPT=0",
        "GIT_NO_LAZY_FETCH=1",
        "GIT_OPTIONAL_LOCKS=0",
        // Git takes the first core.gitProxy it reads, the repository's before any pair given
        // below, and runs it for a git:// remote; an empty variable set here outranks them all.
        "GIT_PROXY_COMMAND=",
    };
    for (std::string_view name : kPassThroughNames) {
        const char* value = std::getenv(std::string(name).c_str());
        if (value && is_valid_utf8(value))
            env.push_back(std::string(name) + "=" + value);
    }
    const std::vector<fs::path> folders = named_git_folders(args, cwd);
    const bool read_only = read_only_git(program, args);
    std::vector<git::ConfigPair> pairs =
        git::repo_safety_config(cwd, folders, read_only, !read_only);
    // A repository's own ssh, askpass and credential programs must not run on a fetch or push
    // the user approved: pin the user's network settings over them.
    const auto pinned = git::pin_protected_config(git::find_git_dir(cwd));
    if (pinned)
        pairs.insert(pairs.end(), pinned->network_pairs.begin(), pinned->network_pairs.end());
    if (auto work_tree = git::find_pinned_work_tree(folders.empty() ? cwd : folders.back()))
        env.push_back("GIT_WORK_TREE=" + work_tree->string());
    env.push_back(fmt::format("GIT_CONFIG_COUNT={}", pairs.size()));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        env.push_back(fmt::format("GIT_CONFIG_KEY_{}={}", i, pairs[i].key));
        env.push_back(fmt::format("GIT_CONFIG_VALUE_{}={}", i, pairs[i].value));
    }
    return env;
}

std::string_view git_subcommand(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-C" || arg == "-c" || arg == "--git-dir" || arg == "--work-tree" ||
            arg == "--namespace") {
            ++i;
            continue;
        }
        if (!arg.starts_with('-'))
            return arg;
    }
    return {};
}

bool is_read_only_git_command(const std::vector<std::string>& args) {
    const std::string_view subcommand = git_subcommand(args);
    return !subcommand.empty() &&
           std::find(kReadOnlyGitCommands.begin(), kReadOnlyGitCommands.end(), subcommand) !=
               kReadOnlyGitCommands.end();
}

namespace {

// The part of the program's name, arguments or folder that holds a NUL byte, if any.
std::optional<std::string> part_with_nul(std::string_view program,
                                         const std::vector<std::string>& args,
                                         const fs::path& cwd) {
    if (has_nul(program))
        return "the program name";
    for (const std::string& arg : args) {
        if (has_nul(arg))
            return "an argument";
    }
    if (has_nul(cwd.native()))
        return "the working folder";
    return std::nullopt;
}

// The program to start: "./name" and a path from the working folder, a bare name on the
// absolute PATH entries only; a name that is found nowhere is not handed to any other search (a
// program planted under a trusted name would run). It must be an executable file, and the
// folder must be there.
Expected<fs::path, RunError> program_to_start(std::string_view program, const fs::path& cwd) {
    fs::path resolved;
    if (program.size() >= 2 && program.starts_with("./")) {
        resolved = cwd / std::string(program.substr(2));
    } else if (program.find('/') != std::string_view::npos) {
        resolved = fs::path(std::string(program));
        if (resolved.is_relative())
            resolved = cwd / resolved;
    } else if (auto found = platform::find_program(program, child_path_value())) {
        resolved = std::move(*found);
    }
    if (resolved.empty() || !fs::is_regular_file(resolved))
        return unexpected(
            RunError{RunError::Kind::NotFound, std::string(program) + " was not found on PATH"});
    if (!is_executable_file(resolved))
        return unexpected(RunError{RunError::Kind::Failed,
                                   fmt::format("{} (os error {})", std::strerror(EACCES), EACCES)});
    struct stat folder {};
    if (::stat(cwd.c_str(), &folder) != 0) {
        const int error = errno;
        return unexpected(RunError{RunError::Kind::Failed,
                                   fmt::format("{} (os error {})", std::strerror(error), error)});
    }
    return resolved;
}

// A git that found no repository because the sandbox covers the project's Git folder ran into
// the sandbox, though it only looked at names (a stat is not seen as an open).
bool git_ran_into_sandbox(const platform::SandboxSpec& sandbox, const CommandRun& run) {
    const auto& hidden = sandbox.hidden;
    const bool git_covered =
        std::find(hidden.begin(), hidden.end(), sandbox.workspace_root / ".git") != hidden.end();
    return git_covered && (run.stderr.find("not a git repository") != std::string::npos ||
                           run.stdout.find("not a git repository") != std::string::npos);
}

}  // namespace

Expected<CommandRun, RunError> run_program(
    std::string_view program, const std::vector<std::string>& args, const fs::path& cwd,
    std::chrono::seconds time_limit, const StopFlag& stop,
    const std::optional<platform::SandboxSpec>& sandbox,
    std::function<void(const platform::ProcessStamp&)> on_start) {
    if (std::optional<std::string> part = part_with_nul(program, args, cwd))
        return unexpected(RunError{RunError::Kind::Failed, *part + " contains a NUL byte"});
    const fs::path resolved = TRY(program_to_start(program, cwd));

    platform::ProcessSpec spec;
    spec.program = resolved;
    spec.args = args;
    spec.env = command_environment(resolved, args, cwd);
    spec.cwd = cwd;
    spec.out = platform::OutputCapture::tail(kStreamTailBytes);
    spec.err = platform::OutputCapture::tail(kStreamTailBytes);
    spec.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(time_limit);
    spec.stop = stop.get();
    spec.poll_interval = kPollInterval;
    spec.end_group_after_exit = true;
    spec.supervised = true;
    spec.on_start = std::move(on_start);
    spec.sandbox = sandbox;
    std::unique_ptr<SandboxGit> sandbox_git;
    if (spec.sandbox)
        sandbox_git = prepare_sandbox_git(spec.sandbox->workspace_root, *spec.sandbox, spec.env);
    auto result = platform::run_process(spec);
    if (sandbox_git)
        sandbox_git->finish();
    if (!result)
        return unexpected(RunError{RunError::Kind::Failed, result.error().text()});

    CommandRun run;
    run.stdout = decode_tail(result->out);
    run.stderr = decode_tail(result->err);
    run.duration = std::max(result->duration, std::chrono::nanoseconds(0));
    run.timed_out = result->ending == platform::ProcessResult::Ending::timed_out;
    run.stopped = result->ending == platform::ProcessResult::Ending::stopped;
    run.sandbox_hit = result->sandbox_hit;
    if (spec.sandbox && !run.sandbox_hit)
        run.sandbox_hit = git_ran_into_sandbox(*spec.sandbox, run);
    if (!run.timed_out && !run.stopped)
        run.exit_code = result->exit_code;
    return run;
}

}  // namespace praxle::agent
