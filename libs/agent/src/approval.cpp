#include "praxle/agent/approval.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <variant>

#include "praxle/workspace/protection.hpp"

namespace praxle::agent {

namespace {

struct VersionForms {
    std::string_view program;
    std::array<std::string_view, 3> forms;  // unused slots are empty
};

constexpr std::array<VersionForms, 15> kVersionQueries{{
    {"py", {"--version", "-V", {}}},
    {"python", {"--version", "-V", {}}},
    {"python3", {"--version", "-V", {}}},
    {"deno", {"--version", "-V", {}}},
    {"cargo", {"--version", "-V", {}}},
    {"rustc", {"--version", "-V", {}}},
    {"go", {"version", "--version", {}}},
    {"npm", {"--version", "-v", {}}},
    {"bun", {"--version", "-v", {}}},
    {"node", {"--version", "-v", {}}},
    {"pnpm", {"--version", "-v", {}}},
    {"yarn", {"--version", "-v", {}}},
    {"git", {"--version", "-v", "version"}},
    {"java", {"--version", "-version", {}}},
    {"dotnet", {"--version", {}, {}}},
}};

// A patched file named .gitattributes (ASCII case ignored), in any folder.
bool patches_gitattributes(const std::optional<storage::ActionPreview>& preview) {
    if (!preview)
        return false;
    const auto* patch = std::get_if<storage::PatchPreview>(&*preview);
    if (!patch)
        return false;
    constexpr std::string_view kName = ".gitattributes";
    return std::ranges::any_of(patch->files, [&](const FileDiff& file) {
        std::string_view path = file.path;
        auto cut = path.find_last_of("/\\");
        std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
        return name.size() == kName.size() && std::ranges::equal(name, kName, [](char a, char b) {
                   auto lower = [](char c) {
                       return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
                   };
                   return lower(a) == lower(b);
               });
    });
}

bool has_element(Args args, std::string_view word) {
    return std::ranges::find(args, word) != args.end();
}

bool starts_with(Args args, std::string_view a, std::string_view b) {
    return args.size() >= 2 && args[0] == a && args[1] == b;
}

// npm, pnpm, yarn and bun scripts: "test"/"t" or "run test|lint|build|check|typecheck|type-check",
// with the tail after the script judged by `tail_ok`.
bool script_rule(Args args, bool (*tail_ok)(Args), const SafeCommandChecks& checks) {
    if (checks.npm_config_override(args))
        return false;
    if (args.empty())
        return false;
    if (args[0] == "t" || args[0] == "test")
        return tail_ok(args.subspan(1));
    if ((args[0] == "run" || args[0] == "run-script") && args.size() >= 2) {
        constexpr std::array<std::string_view, 6> kScripts{"test",  "lint",      "build",
                                                           "check", "typecheck", "type-check"};
        if (std::ranges::find(kScripts, args[1]) != kScripts.end())
            return tail_ok(args.subspan(2));
    }
    return false;
}

bool git_rule(Args args, const SafeCommandChecks& checks) {
    if (args.empty())
        return false;
    const std::string& sub = args[0];
    const bool reads_files = sub == "diff" || sub == "show" || sub == "log" || sub == "blame";
    if (reads_files) {
        if (!has_element(args, "--no-ext-diff") || !has_element(args, "--no-textconv"))
            return false;
    } else if (sub != "status" && sub != "ls-files" && sub != "rev-parse") {
        return false;
    }
    if (checks.unsafe_git_option(args))
        return false;
    if (sub == "log" &&
        std::ranges::any_of(args, [](const std::string& a) { return a.starts_with("-L"); }))
        return false;
    if (sub == "diff" || sub == "show" || sub == "log") {
        if (checks.text_mode_flag(args) || has_element(args, "-m"))
            return false;
    }
    if ((sub == "diff" || sub == "show") && !checks.revision_args_plain(args.subspan(1)))
        return false;
    return checks.git_args(args, true).answer == GitArgsAnswer::Fine;
}

bool by_name(std::string_view name, Args args, const SafeCommandChecks& checks) {
    const std::string_view first = args.empty() ? std::string_view{} : std::string_view(args[0]);
    const Args rest = args.empty() ? args : args.subspan(1);
    if (name == "cargo")
        return checks.cargo(first, rest);
    if (name == "go")
        return (first == "vet" || first == "test" || first == "build") && checks.go_test(rest);
    if (name == "pytest")
        return checks.pytest(args);
    if (name == "py" || name == "python" || name == "python3") {
        if (starts_with(args, "-m", "pytest"))
            return checks.pytest(args.subspan(2));
        if (starts_with(args, "-m", "unittest"))
            return checks.unittest(args.subspan(2));
        return false;
    }
    if (name == "tsc")
        return checks.tsc(args);
    if (name == "node")
        return checks.node_test(args);
    if (name == "deno")
        return first == "test" && checks.deno_test(rest);
    if (name == "dotnet")
        return (first == "test" || first == "build") && checks.dotnet_test(rest);
    if (name == "bun") {
        if (first == "test")
            return checks.js_test_run(rest);
        return script_rule(args, checks.plain_args, checks);
    }
    if (name == "npm")
        return script_rule(args, checks.workspace_flags, checks);
    if (name == "pnpm" || name == "yarn")
        return script_rule(args, checks.plain_args, checks);
    if (name == "git")
        return git_rule(args, checks);
    return false;
}

}  // namespace

bool command_is_auto_safe(const std::optional<storage::ActionPreview>& preview,
                          const SafeCommandChecks& checks) {
    if (!preview)
        return false;
    const auto* command = std::get_if<storage::CommandPreview>(&*preview);
    if (!command)
        return false;
    const std::string& program = command->program;
    if (program.find_first_of("/\\") != std::string::npos)
        return false;
    // A command started in a protected folder is never safe.
    std::string probe = command->cwd;
    if (!probe.empty() && probe.back() != '/' && probe.back() != '\\')
        probe += '/';
    probe += 'x';
    if (workspace::protection_reason(probe))
        return false;
    // On this system the program text is the name that runs: no case folding, no extension.
    const std::string_view name = program;
    const Args args = command->args;
    for (const auto& query : kVersionQueries) {
        if (query.program != name)
            continue;
        if (args.size() == 1 && std::ranges::any_of(query.forms, [&](std::string_view form) {
                return !form.empty() && form == args[0];
            }))
            return true;
        break;
    }
    return by_name(name, args, checks);
}

bool decide_approval(Approval mode, const PlannedAction& action, const SafeCommandChecks& checks) {
    const bool outside = action.outside_reason.has_value();
    switch (action.tool) {
        case Tool::EditFile:
        case Tool::WriteFile:
            switch (mode) {
                case Approval::Manual:
                case Approval::Plan:
                    return true;
                case Approval::Bypass:
                    return outside;
                case Approval::AcceptEdits:
                case Approval::Auto:
                    if (patches_gitattributes(action.preview))
                        return true;
                    break;
            }
            break;
        case Tool::RunCommand:
            switch (mode) {
                case Approval::Manual:
                case Approval::AcceptEdits:
                case Approval::Plan:
                    return true;
                case Approval::Bypass:
                    return outside;
                case Approval::Auto:
                    if (!command_is_auto_safe(action.preview, checks))
                        return true;
                    break;
            }
            break;
        case Tool::GitCommit:
            if (mode != Approval::Bypass)
                return true;
            break;
        default:
            break;
    }
    if (outside)
        return true;
    if (mode == Approval::Auto)
        return action.git_shows_secrets || action.in_protected_folder;
    return false;
}

std::string_view decision_word(Approval mode, ToolCategory category) {
    return category == ToolCategory::Read ? kDecisionAuto : to_word(mode);
}

Access planning_access(Access effective, Approval mode) {
    return mode == Approval::Plan && effective != Access::None ? Access::Ask : effective;
}

}  // namespace praxle::agent
