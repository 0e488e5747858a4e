#include "e2e_tools.hpp"

#include <any>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "praxle/agent/planner.hpp"
#include "praxle/storage/tool_action.hpp"
#include "praxle/workspace/files.hpp"
#include "praxle/workspace/patch.hpp"

namespace praxle::shell {
namespace {

using agent::ToolError;
using agent::ToolErrorKind;

class WriteFilePlanner final : public agent::ToolPlanner {
  public:
    Expected<agent::PlannedAction, ToolError> plan_tool_call(const agent::ToolContext& context,
                                                             std::string_view tool_name,
                                                             std::string_view arguments,
                                                             Access access,
                                                             Approval) const override {
        if (tool_name != agent::tool_name(agent::Tool::WriteFile))
            return unexpected(ToolError{ToolErrorKind::UnknownTool, std::string(tool_name)});
        if (access < Access::Edit)
            return unexpected(ToolError{ToolErrorKind::NotAllowed, "write_file needs Edit access"});
        nlohmann::json args = nlohmann::json::parse(arguments, nullptr, false);
        if (!args.is_object() || !args.contains("path") || !args["path"].is_string() ||
            !args.contains("content") || !args["content"].is_string())
            return unexpected(ToolError{ToolErrorKind::InvalidArguments,
                                        "write_file takes {path, content}, both text"});
        workspace::FileChange change;
        change.path = args["path"].get<std::string>();
        change.new_content = args["content"].get<std::string>();
        auto current = workspace::read_workspace_file(context.root, change.path);
        if (current) {
            change.expected_hash = current->hash;
        } else if (current.error().kind() != workspace::WorkspaceErrorKind::FileNotFound) {
            return unexpected(ToolError{ToolErrorKind::Failed, current.error().display()});
        }
        auto diffs = workspace::preview_changes(context.root, {change}, true);
        if (!diffs)
            return unexpected(ToolError{ToolErrorKind::Failed, diffs.error().display()});
        agent::PlannedAction planned;
        planned.title = "Write " + change.path;
        planned.preview = storage::PatchPreview{std::move(*diffs)};
        planned.category = ToolCategory::Write;
        planned.tool = agent::Tool::WriteFile;
        planned.payload = agent::PatchPayload{{std::move(change)}};
        return planned;
    }

    Expected<agent::ToolOutcome, ToolError> execute_tool_call(const agent::ToolContext& context,
                                                              const agent::PlannedAction& action,
                                                              const StopFlag&) const override {
        const auto* patch = std::get_if<agent::PatchPayload>(&action.payload);
        const workspace::FileChange* change =
            patch && !patch->changes.empty() ? &patch->changes.front() : nullptr;
        if (change == nullptr)
            return unexpected(ToolError{ToolErrorKind::Failed, "no change was planned"});
        auto written = workspace::apply_changes(context.root, {*change}, true);
        if (!written)
            return unexpected(ToolError{ToolErrorKind::Failed, written.error().display()});
        return agent::ToolOutcome{"Wrote " + change->path, "Wrote " + change->path + "."};
    }
};

}  // namespace

void manage_e2e_tools(desktop::App& app) {
    std::shared_ptr<agent::ToolPlanner> current = app.state<agent::ToolPlanner>();
    if (current) {
        // A planner that knows write_file answers something other than "unknown tool".
        auto probe = current->plan_tool_call(agent::ToolContext{}, "write_file", "{}", Access::None,
                                             Approval::Manual);
        if (probe || probe.error().kind != ToolErrorKind::UnknownTool)
            return;
    }
    app.manage<agent::ToolPlanner>(std::make_shared<WriteFilePlanner>());
}

}  // namespace praxle::shell
