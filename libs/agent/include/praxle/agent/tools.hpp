#pragma once
// The tool table: the 13 tools a model may call, in their fixed order. The row number is the tool
// index stored with every planned call; planning, execution, the approval decision and the run
// loop all read this one table.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "praxle/base/words.hpp"

namespace praxle::agent {

enum class Tool : std::uint8_t {
    WorkspaceList,
    WorkspaceRead,
    WorkspaceSearch,
    GitStatus,
    GitDiff,
    SkillLoad,
    EditFile,
    WriteFile,
    RunCommand,
    GitCommit,
    TeamDelegate,
    TeamWait,
    TeamReview,
};

inline constexpr std::size_t kToolCount = 13;

// What besides the access level a tool needs before it is offered or planned.
enum class ToolGate : std::uint8_t {
    None,
    Git,     // Git is turned on for the workspace
    Leader,  // the chat's model leads the worker models
};

struct ToolInfo {
    std::string_view name;
    Access min_access = Access::Ask;
    ToolCategory category = ToolCategory::Read;
    ToolGate gate = ToolGate::None;
};

inline constexpr std::array<ToolInfo, kToolCount> kToolTable{{
    {"workspace_list", Access::Ask, ToolCategory::Read},
    {"workspace_read", Access::Ask, ToolCategory::Read},
    {"workspace_search", Access::Ask, ToolCategory::Read},
    {"git_status", Access::Ask, ToolCategory::Read, ToolGate::Git},
    {"git_diff", Access::Ask, ToolCategory::Read, ToolGate::Git},
    {"skill_load", Access::Ask, ToolCategory::Read},
    {"edit_file", Access::Edit, ToolCategory::Write},
    {"write_file", Access::Edit, ToolCategory::Write},
    {"run_command", Access::Agent, ToolCategory::Execute},
    {"git_commit", Access::Agent, ToolCategory::Vcs, ToolGate::Git},
    {"team_delegate", Access::Ask, ToolCategory::Read, ToolGate::Leader},
    {"team_wait", Access::Ask, ToolCategory::Read, ToolGate::Leader},
    {"team_review", Access::Ask, ToolCategory::Read, ToolGate::Leader},
}};

constexpr const ToolInfo& tool_info(Tool tool) {
    return kToolTable[static_cast<std::size_t>(tool)];
}
constexpr std::string_view tool_name(Tool tool) {
    return tool_info(tool).name;
}

// Exact, case-sensitive lookup by name.
constexpr std::optional<Tool> find_tool(std::string_view name) {
    for (std::size_t i = 0; i < kToolCount; ++i) {
        if (kToolTable[i].name == name)
            return static_cast<Tool>(i);
    }
    return std::nullopt;
}

// The category of a tool by the name a model called it with; read for a name not in the table.
constexpr ToolCategory category_of_name(std::string_view name) {
    auto tool = find_tool(name);
    return tool ? tool_info(*tool).category : ToolCategory::Read;
}

constexpr bool is_team_tool(Tool tool) {
    return tool == Tool::TeamDelegate || tool == Tool::TeamWait || tool == Tool::TeamReview;
}

}  // namespace praxle::agent
