#pragma once
// The JSON forms in which records reach the front end (command results and app
// events): compact, members in declaration order, every member present (absent
// values as null) except a chat message's `stage`, which is left out when the
// message has none. The stored forms of previews, provenance and the settings
// document are storage's and are written by its writers.

#include <cstdint>
#include <span>
#include <string>

#include "praxle/base/json_write.hpp"
#include "praxle/base/words.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/storage/task.hpp"
#include "praxle/storage/tool_action.hpp"
#include "praxle/storage/workspace.hpp"

namespace praxle::desktop {

// {"stage":"sent"} or {"stage":"reading","processed":…,"total":…,"cached":…}
void write_chat_stage(const storage::ChatStage& stage, std::string& out);
void serialize_workspace(const storage::Workspace& workspace, std::string& out);
std::string workspaces_json(std::span<const storage::Workspace> workspaces);
void serialize_task(const storage::Task& task, std::string& out);
void serialize_compaction(const storage::Compaction& compaction, std::string& out);
void serialize_chat_message(const storage::ChatMessageRecord& message, std::string& out);
void serialize_tool_action(const storage::ToolAction& action, std::string& out);

// Members of the data model, for the forms above, the chat sessions and the app events.

// "position": a signed 64-bit queue position.
void write_position_field(json::ObjectWriter& obj, int64_t position);
// "access": none, ask, edit or agent.
void write_access_field(json::ObjectWriter& obj, Access access);
// "approval": manual, accept_edits, auto, plan or bypass.
void write_approval_field(json::ObjectWriter& obj, Approval approval);
// The status word alone, for serialisers that write the key themselves.
void write_task_status(TaskStatus status, std::string& out);
// "status": the task status word.
void write_task_status_field(json::ObjectWriter& obj, TaskStatus status);
// The check's word alone.
void write_compat_check(CheckId check, std::string& out);

}  // namespace praxle::desktop
