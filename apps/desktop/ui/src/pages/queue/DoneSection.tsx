// The finished tasks: their outcome, retrying a failed one, their chats, and removing the
// completed ones.
import { MessageSquare } from "lucide-react";
import { useState } from "react";
import { api } from "../../api";
import { askConfirm } from "../../components/confirm";
import { relativeTime } from "../../lib/format";
import type { Task } from "../../types";
import { DeleteTaskButton } from "./DeleteTaskButton";
import { completionNote, doneHeading, doneSummary, STATUS_LABELS } from "./queueRules";
import { useTaskEventsNote } from "./useQueue";
import type { Act } from "./useTaskActions";

function CompletionNote({ task }: { task: Task }) {
  const note = useTaskEventsNote(task, completionNote);
  return note ? <span className="queue-row-reason">{note}</span> : null;
}

export function DoneSection({
  done,
  act,
  openChat,
}: {
  done: Task[];
  act: Act;
  openChat: (task: Task) => Promise<void>;
}) {
  const completed = done.filter((t) => t.status === "completed");
  // A completed row's note is read from its events only while the list is open.
  const [open, setOpen] = useState(false);
  return (
    <details className="queue-section queue-done" onToggle={(event) => setOpen(event.currentTarget.open)}>
      <summary>
        <h2>{doneHeading(done.length)}</h2> <span className="hint">{doneSummary(done)}</span>
      </summary>
      <ul className="queue-rows">
        {done.map((task) => (
          <li key={task.id} className={`queue-row status-${task.status}`}>
            <div className="queue-row-main">
              <span className="queue-row-title">{task.title}</span>
              <span className={`badge status-${task.status}`}>
                {STATUS_LABELS[task.status]}
                {task.finished_at ? ` ${relativeTime(task.finished_at)}` : ""} · {task.model_id}
              </span>
              {task.error && <span className="queue-row-error">{task.error}</span>}
              {open && task.status === "completed" && <CompletionNote task={task} />}
            </div>
            {task.status !== "completed" && (
              <button type="button" onClick={() => void act(() => api.retryTask(task.id))}>
                Retry
              </button>
            )}
            {task.session_id && (
              <button
                type="button"
                className="icon-button"
                aria-label={`Open the chat of ${task.title}`}
                onClick={() => void openChat(task)}
              >
                <MessageSquare size={14} />
              </button>
            )}
            <DeleteTaskButton task={task} act={act} />
          </li>
        ))}
      </ul>
      {completed.length > 0 && (
        <button
          type="button"
          className="link-button"
          onClick={async () => {
            const n = completed.length;
            const yes = await askConfirm({
              title: `Remove ${n} completed ${n === 1 ? "task" : "tasks"}?`,
              detail: "Their chats are kept.",
              confirmLabel: "Remove",
            });
            if (!yes) return;
            await act(async () => {
              for (const task of completed) await api.deleteTask(task.id);
            });
          }}
        >
          Remove completed tasks
        </button>
      )}
    </details>
  );
}
