#pragma once
// App events: every change the user should see, sent as one envelope
// {"version":1,"event":{…}} on the window channel "praxle://event" and, while a
// remote event stream is open, into the remote queue as the same text. Events
// are notifications only: not stored, numbered or replayed.
//
//   emit_app_event(app, WorkspaceClosed{id});
//
// Emit after releasing every table lock and the database mutex.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/records.hpp"
#include "praxle/base/broadcast_queue.hpp"
#include "praxle/base/words.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/storage/settings.hpp"
#include "praxle/storage/task.hpp"
#include "praxle/storage/tool_action.hpp"
#include "praxle/storage/workspace.hpp"

namespace praxle::desktop {

class App;

inline constexpr std::uint32_t kEventEnvelopeVersion = 1;
inline constexpr std::size_t kRemoteEventQueueCapacity = 256;

// The envelope texts for the remote event streams. The remote-access state owns the queue and
// registers it among the managed states with itself, so sending an event needs nothing else of
// remote access. It keeps no subscription of its own: with no stream open nothing is kept.
using RemoteEventQueue = BroadcastQueue<std::string>;

struct WorkspaceOpened {
    storage::Workspace workspace;
};
struct WorkspaceClosed {
    std::string id;
};
struct WorkspaceUpdated {
    storage::Workspace workspace;
};
struct WorkspaceRemoved {
    std::string id;
};
struct SettingsChanged {
    storage::AppSettings settings;
};
struct FilesChanged {
    std::string workspace_id;
    std::vector<std::string> paths;  // workspace-relative, "/" separated
};
struct GitChanged {
    std::string workspace_id;
};
struct ProvidersChanged {};
struct CompatProgress {
    std::string provider_id;
    std::string model_id;
    CheckId check;
};
struct CompatFinished {
    std::string provider_id;
    std::string model_id;
};
struct TeamChanged {};
struct ChatStageChanged {
    std::string session_id;
    std::string message_id;
    storage::ChatStage stage;
};
struct ChatDelta {
    std::string session_id;
    std::string message_id;
    std::string content;             // the new piece of the answer ("" when none)
    std::string reasoning;           // the new piece of the reasoning ("" when none)
    std::uint32_t content_at = 0;    // UTF-16 length of the answer before the piece
    std::uint32_t reasoning_at = 0;  // UTF-16 length of the reasoning before the piece
};
struct ContextChanged {
    ContextState state;
};
struct CompactionAdded {
    storage::Compaction compaction;
};
struct TaskUpdated {
    storage::Task task;
};
struct TaskDeleted {
    std::string id;
};
struct ToolActionUpdated {
    storage::ToolAction action;
};
struct ChatMessageStarted {
    storage::ChatMessageRecord message;
};
struct ChatFinished {
    storage::ChatMessageRecord message;
};

// In declaration order; the index picks the `type` word.
using AppEvent = std::variant<WorkspaceOpened, WorkspaceClosed, WorkspaceUpdated, WorkspaceRemoved,
                              SettingsChanged, FilesChanged, GitChanged, ProvidersChanged,
                              CompatProgress, CompatFinished, TeamChanged, ChatStageChanged,
                              ChatDelta, ContextChanged, CompactionAdded, TaskUpdated, TaskDeleted,
                              ToolActionUpdated, ChatMessageStarted, ChatFinished>;

std::string_view event_type_word(const AppEvent& event);

// Appends the event object: {"type":"…", members in order}.
void serialize_app_event(const AppEvent& event, std::string& out);
// The envelope text, one line.
std::string serialize_event_envelope(const AppEvent& event);

// Sends the event to the remote queue (only while it has a subscription, one text per event)
// and then to the window's event sink. Never fails and never waits for a page.
void emit_app_event(App& app, AppEvent event);
// The same with the remote queue already found (null when there is none), for a caller that
// sends many events in a row.
void emit_app_event(App& app, RemoteEventQueue* remote, AppEvent event);

}  // namespace praxle::desktop
