#include "team/job_recheck.hpp"

#include <optional>
#include <string>

#include "praxle/agent/team_files.hpp"
#include "praxle/workspace/listing.hpp"

namespace praxle::desktop {

namespace {

// The planning flag a re-planned delegation is given; only run_command looks at it.
constexpr Approval kRecheckApproval = Approval::Auto;

std::optional<std::string> text_member(const nlohmann::ordered_json& value, const char* key) {
    auto found = value.find(key);
    if (found == value.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

bool any_changed(const std::vector<agent::JobFile>& inputs, const std::filesystem::path& root,
                 const nlohmann::ordered_json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_array())
        return false;
    for (const nlohmann::ordered_json& element : *found) {
        if (file_hash_changed(inputs, root, element))
            return true;
    }
    return false;
}

}  // namespace

bool file_hash_changed(const std::vector<agent::JobFile>& inputs, const std::filesystem::path& root,
                       const nlohmann::ordered_json& value) {
    if (!value.is_object())
        return false;
    std::optional<std::string> path = text_member(value, "path");
    if (!path)
        return false;
    const std::optional<std::string> recorded = text_member(value, "file_hash");
    const std::string key = agent::lock_key(*path);

    std::optional<std::string> current;
    bool among_inputs = false;
    for (const agent::JobFile& file : inputs) {
        if (agent::lock_key(file.path) == key) {
            current = file.file_hash;
            among_inputs = true;
            break;
        }
    }
    if (!among_inputs) {
        auto on_disk = workspace::current_file_hash(root, *path);
        if (on_disk)
            current = std::move(*on_disk);
    }
    if (!recorded || !current)
        return recorded.has_value() != current.has_value();
    return *recorded != *current;
}

Expected<RecheckedJob, agent::ToolError> recheck_job_inputs(const agent::ToolPlanner& planner,
                                                            const agent::ToolContext& context,
                                                            Access access,
                                                            std::string_view arguments,
                                                            std::string_view stored_result) {
    agent::PlannedAction planned =
        TRY(planner.plan_tool_call(context, "team_delegate", arguments, access, kRecheckApproval));
    auto* delegation = std::get_if<agent::DelegatePayload>(&planned.payload);
    if (!delegation) {
        return unexpected(agent::ToolError{agent::ToolErrorKind::Failed,
                                           "the job's call is not a team_delegate"});
    }
    RecheckedJob out{std::move(delegation->job), false};
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(stored_result, nullptr, false);
    if (value.is_discarded())
        return out;
    const std::vector<agent::JobFile>& inputs = out.job.files;
    if (value.is_object()) {
        out.files_changed = any_changed(inputs, context.root, value, "replacements") ||
                            any_changed(inputs, context.root, value, "files") ||
                            file_hash_changed(inputs, context.root, value);
    }
    return out;
}

}  // namespace praxle::desktop
