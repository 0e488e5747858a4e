// The list of a workspace's chats beside the open one: New chat, and each chat with its time and
// a delete button.
import { Lightbulb, MessageSquarePlus, Trash2 } from "lucide-react";
import { relativeTime } from "../../lib/format";
import type { ChatSession } from "../../types";

export function ChatSessions({
  sessions,
  activeId,
  onNew,
  onOpen,
  onDelete,
}: {
  sessions: ChatSession[];
  activeId: string | null;
  onNew: () => void;
  onOpen: (id: string) => void;
  onDelete: (session: ChatSession) => void;
}) {
  return (
    <aside className="chat-sessions" aria-label="Chats">
      <button type="button" className="new-chat" onClick={onNew}>
        <MessageSquarePlus size={15} aria-hidden="true" /> New chat
      </button>
      <ul className="chat-session-list">
        {sessions.map((session) => (
          <li key={session.id} className={`chat-session${session.id === activeId ? " active" : ""}`}>
            <button type="button" className="chat-session-open" onClick={() => onOpen(session.id)}>
              <span className="chat-session-title">
                {session.mode === "brainstorm" && (
                  <Lightbulb size={13} aria-label="Brainstorm" role="img" className="brainstorm-mark" />
                )}
                {session.title}
              </span>
              <span className="chat-session-time">{relativeTime(session.updated_at)}</span>
            </button>
            <button
              type="button"
              className="icon-button chat-session-delete"
              aria-label={`Delete chat ${session.title}`}
              title="Delete chat"
              onClick={() => onDelete(session)}
            >
              <Trash2 size={14} aria-hidden="true" />
            </button>
          </li>
        ))}
      </ul>
    </aside>
  );
}
