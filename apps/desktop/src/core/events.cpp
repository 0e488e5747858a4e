#include "core/events.hpp"

#include "core/app.hpp"
#include "core/event_sink.hpp"
#include "core/record_json.hpp"
#include "praxle/base/json_write.hpp"

namespace praxle::desktop {
namespace {

constexpr std::string_view kEventTypes[] = {
    "workspace_opened", "workspace_closed",    "workspace_updated",    "workspace_removed",
    "settings_changed", "files_changed",       "git_changed",          "providers_changed",
    "compat_progress",  "compat_finished",     "team_changed",         "chat_stage",
    "chat_delta",       "context_changed",     "compaction_added",     "task_updated",
    "task_deleted",     "tool_action_updated", "chat_message_started", "chat_finished",
};
static_assert(std::size(kEventTypes) == std::variant_size_v<AppEvent>);

struct MemberWriter {
    json::ObjectWriter& obj;

    void operator()(const WorkspaceOpened& e) {
        serialize_workspace(e.workspace, obj.key("workspace"));
    }
    void operator()(const WorkspaceClosed& e) { json::write_str_field(obj, "id", e.id); }
    void operator()(const WorkspaceUpdated& e) {
        serialize_workspace(e.workspace, obj.key("workspace"));
    }
    void operator()(const WorkspaceRemoved& e) { json::write_str_field(obj, "id", e.id); }
    void operator()(const SettingsChanged& e) {
        storage::serialize_settings(e.settings, obj.key("settings"));
    }
    void operator()(const FilesChanged& e) {
        json::write_str_field(obj, "workspace_id", e.workspace_id);
        json::write_str_list_field(obj, "paths", e.paths);
    }
    void operator()(const GitChanged& e) {
        json::write_str_field(obj, "workspace_id", e.workspace_id);
    }
    void operator()(const ProvidersChanged&) {}
    void operator()(const CompatProgress& e) {
        json::write_str_field(obj, "provider_id", e.provider_id);
        json::write_str_field(obj, "model_id", e.model_id);
        write_compat_check(e.check, obj.key("check"));
    }
    void operator()(const CompatFinished& e) {
        json::write_str_field(obj, "provider_id", e.provider_id);
        json::write_str_field(obj, "model_id", e.model_id);
    }
    void operator()(const TeamChanged&) {}
    void operator()(const ChatStageChanged& e) {
        json::write_str_field(obj, "session_id", e.session_id);
        json::write_str_field(obj, "message_id", e.message_id);
        write_chat_stage(e.stage, obj.key("stage"));
    }
    void operator()(const ChatDelta& e) {
        json::write_str_field(obj, "session_id", e.session_id);
        json::write_str_field(obj, "message_id", e.message_id);
        json::write_str_field(obj, "content", e.content);
        json::write_str_field(obj, "reasoning", e.reasoning);
        json::write_u32_field(obj, "content_at", e.content_at);
        json::write_u32_field(obj, "reasoning_at", e.reasoning_at);
    }
    void operator()(const ContextChanged& e) { serialize_context_state(e.state, obj.key("state")); }
    void operator()(const CompactionAdded& e) {
        serialize_compaction(e.compaction, obj.key("compaction"));
    }
    void operator()(const TaskUpdated& e) { serialize_task(e.task, obj.key("task")); }
    void operator()(const TaskDeleted& e) { json::write_str_field(obj, "id", e.id); }
    void operator()(const ToolActionUpdated& e) {
        serialize_tool_action(e.action, obj.key("action"));
    }
    void operator()(const ChatMessageStarted& e) {
        serialize_chat_message(e.message, obj.key("message"));
    }
    void operator()(const ChatFinished& e) {
        serialize_chat_message(e.message, obj.key("message"));
    }
};

}  // namespace

std::string_view event_type_word(const AppEvent& event) {
    return kEventTypes[event.index()];
}

void serialize_app_event(const AppEvent& event, std::string& out) {
    json::ObjectWriter obj(out);
    json::write_str_field(obj, "type", event_type_word(event));
    std::visit(MemberWriter{obj}, event);
    obj.close();
}

std::string serialize_event_envelope(const AppEvent& event) {
    std::string out;
    json::ObjectWriter envelope(out);
    json::write_u32_field(envelope, "version", kEventEnvelopeVersion);
    serialize_app_event(event, envelope.key("event"));
    envelope.close();
    return out;
}

void emit_app_event(App& app, AppEvent event) {
    emit_app_event(app, app.state<RemoteEventQueue>().get(), std::move(event));
}

void emit_app_event(App& app, RemoteEventQueue* remote, AppEvent event) {
    // The remote queue first, one text per event, and only while a remote stream listens:
    // otherwise no text is made for it. A stream that leaves between the count and the send
    // simply drops the text. The window writes its own text when it delivers the event.
    if (remote != nullptr && remote->subscriber_count() > 0)
        remote->send(serialize_event_envelope(event));
    app.events().emit_app(std::move(event));
}

}  // namespace praxle::desktop
