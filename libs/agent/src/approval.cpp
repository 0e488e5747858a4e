#include "praxle/agent/approval.hpp"

#include <algorithm>
#include <string>
#include <variant>

#include "praxle/agent/safe_commands.hpp"

namespace praxle::agent {

namespace {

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

}  // namespace

bool command_is_auto_safe(const std::optional<storage::ActionPreview>& preview) {
    if (!preview)
        return false;
    const auto* command = std::get_if<storage::CommandPreview>(&*preview);
    return command && is_safe_auto_command(command->program, command->args, command->cwd);
}

bool decide_approval(Approval mode, const PlannedAction& action) {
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
                    if (!command_is_auto_safe(action.preview))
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
