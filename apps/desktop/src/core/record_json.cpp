#include "core/record_json.hpp"

#include "core/records.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/storage/json_fields.hpp"

namespace praxle::desktop {

void write_chat_stage(const storage::ChatStage& stage, std::string& out) {
    json::ObjectWriter obj(out);
    if (stage.kind == storage::ChatStage::Kind::Sent) {
        json::write_str_field(obj, "stage", "sent");
    } else {
        json::write_str_field(obj, "stage", "reading");
        json::write_u32_field(obj, "processed", stage.processed);
        json::write_u32_field(obj, "total", stage.total);
        json::write_u32_field(obj, "cached", stage.cached);
    }
    obj.close();
}

void serialize_workspace(const storage::Workspace& workspace, std::string& out) {
    json::ObjectWriter obj(out);
    json::write_str_field(obj, "id", workspace.id);
    json::write_str_field(obj, "name", workspace.name);
    json::write_str_field(obj, "root_path", workspace.root_path);
    json::write_word_field(obj, "trust_level", workspace.trust_level);
    json::write_bool_field(obj, "is_git_repo", workspace.is_git_repo);
    json::write_bool_field(obj, "git_enabled", workspace.git_enabled);
    json::write_str_field(obj, "created_at", workspace.created_at);
    json::write_str_field(obj, "last_opened_at", workspace.last_opened_at);
    obj.close();
}

std::string workspaces_json(std::span<const storage::Workspace> workspaces) {
    std::string out;
    json::ArrayWriter list(out);
    for (const storage::Workspace& workspace : workspaces)
        serialize_workspace(workspace, list.next());
    list.close();
    return out;
}

void serialize_task(const storage::Task& task, std::string& out) {
    json::ObjectWriter obj(out);
    json::write_str_field(obj, "id", task.id);
    json::write_str_field(obj, "workspace_id", task.workspace_id);
    json::write_opt_str_field(obj, "session_id", task.session_id);
    json::write_str_field(obj, "title", task.title);
    json::write_str_field(obj, "prompt", task.prompt);
    json::write_opt_str_field(obj, "provider_id", task.provider_id);
    json::write_str_field(obj, "model_id", task.model_id);
    write_access_field(obj, task.access);
    write_approval_field(obj, task.approval);
    json::write_u8_field(obj, "priority", task.priority);
    write_position_field(obj, task.position);
    json::write_bool_field(obj, "pinned", task.pinned);
    json::write_str_list_field(obj, "depends_on", task.depends_on);
    write_task_status_field(obj, task.status);
    json::write_u32_field(obj, "attempt", task.attempt);
    json::write_opt_str_field(obj, "error", task.error);
    json::write_opt_str_field(obj, "next_attempt_at", task.next_attempt_at);
    json::write_str_field(obj, "created_at", task.created_at);
    json::write_str_field(obj, "updated_at", task.updated_at);
    json::write_opt_str_field(obj, "started_at", task.started_at);
    json::write_opt_str_field(obj, "finished_at", task.finished_at);
    json::write_opt_str_field(obj, "parent_session_id", task.parent_session_id);
    storage::write_job_type_field(obj, task.job_type);
    json::write_opt_str_field(obj, "branch", task.branch);
    obj.close();
}

void serialize_compaction(const storage::Compaction& compaction, std::string& out) {
    json::ObjectWriter obj(out);
    json::write_str_field(obj, "id", compaction.id);
    json::write_str_field(obj, "session_id", compaction.session_id);
    json::write_str_field(obj, "first_kept_message_id", compaction.first_kept_message_id);
    json::write_str_field(obj, "summary", compaction.summary);
    json::write_word_field(obj, "status", compaction.status);
    json::write_str_field(obj, "created_at", compaction.created_at);
    obj.close();
}

void serialize_chat_message(const storage::ChatMessageRecord& message, std::string& out) {
    json::ObjectWriter obj(out);
    json::write_str_field(obj, "id", message.id);
    json::write_str_field(obj, "session_id", message.session_id);
    json::write_word_field(obj, "role", message.role);
    json::write_str_field(obj, "content", message.content);
    json::write_str_field(obj, "reasoning", message.reasoning);
    json::write_word_field(obj, "status", message.status);
    json::write_opt_str_field(obj, "error", message.error);
    json::write_opt_u32_field(obj, "prompt_tokens", message.prompt_tokens);
    json::write_opt_u32_field(obj, "completion_tokens", message.completion_tokens);
    json::write_str_field(obj, "created_at", message.created_at);
    json::write_bool_field(obj, "notice", message.notice);
    if (message.stage)
        write_chat_stage(*message.stage, obj.key("stage"));
    obj.close();
}

void serialize_tool_action(const storage::ToolAction& action, std::string& out) {
    json::ObjectWriter obj(out);
    json::write_str_field(obj, "id", action.id);
    json::write_str_field(obj, "session_id", action.session_id);
    json::write_str_field(obj, "message_id", action.message_id);
    json::write_str_field(obj, "call_id", action.call_id);
    json::write_str_field(obj, "tool", action.tool);
    json::write_word_field(obj, "category", action.category);
    json::write_str_field(obj, "summary", action.summary);
    json::write_str_field(obj, "arguments", action.arguments);
    if (action.preview) {
        storage::write_action_preview(obj.key("preview"), *action.preview);
    } else {
        json::write_null_field(obj, "preview");
    }
    json::write_word_field(obj, "status", action.status);
    json::write_opt_str_field(obj, "decision", action.decision);
    json::write_opt_str_field(obj, "result", action.result);
    json::write_opt_str_field(obj, "error", action.error);
    json::write_str_field(obj, "created_at", action.created_at);
    json::write_opt_str_field(obj, "finished_at", action.finished_at);
    json::write_opt_str_field(obj, "provider_id", action.provider_id);
    json::write_opt_str_field(obj, "model_id", action.model_id);
    if (action.provenance) {
        storage::write_provenance(obj.key("provenance"), *action.provenance);
    } else {
        json::write_null_field(obj, "provenance");
    }
    obj.close();
}

void write_position_field(json::ObjectWriter& obj, int64_t position) {
    json::write_i64_field(obj, "position", position);
}

void write_access_field(json::ObjectWriter& obj, Access access) {
    json::write_word_field(obj, "access", access);
}

void write_approval_field(json::ObjectWriter& obj, Approval approval) {
    json::write_word_field(obj, "approval", approval);
}

void write_task_status(TaskStatus status, std::string& out) {
    json::write_word(out, status);
}

void write_task_status_field(json::ObjectWriter& obj, TaskStatus status) {
    write_task_status(status, obj.key("status"));
}

void write_compat_check(CheckId check, std::string& out) {
    json::write_word(out, check);
}

}  // namespace praxle::desktop
