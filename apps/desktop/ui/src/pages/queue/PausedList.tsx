// The paused tasks, with the reason each was paused, and the drafts: each can be queued again.
import { modeLabel } from "../../actions/actionText";
import { api } from "../../api";
import type { Task } from "../../types";
import { DeleteTaskButton } from "./DeleteTaskButton";
import { pauseReason, STATUS_LABELS } from "./queueRules";
import { useTaskEventsNote } from "./useQueue";
import type { Act } from "./useTaskActions";

export function PausedList({ tasks, act }: { tasks: Task[]; act: Act }) {
  return (
    <section className="queue-section">
      <h2>Paused and drafts ({tasks.length})</h2>
      <ul className="queue-rows">
        {tasks.map((task) => (
          <li key={task.id} className={`queue-row status-${task.status}`}>
            <div className="queue-row-main">
              <span className="queue-row-title">{task.title}</span>
              <span className="queue-row-meta">
                {[STATUS_LABELS[task.status], task.session_id ? "" : modeLabel(task)].filter(Boolean).join(" · ")}
              </span>
              {task.status === "paused" && <PausedReason task={task} />}
            </div>
            <button type="button" onClick={() => void act(() => api.resumeTask(task.id))}>
              {task.status === "draft" ? "Queue it" : "Resume"}
            </button>
            <DeleteTaskButton task={task} act={act} />
          </li>
        ))}
      </ul>
    </section>
  );
}

function PausedReason({ task }: { task: Task }) {
  const reason = useTaskEventsNote(task, pauseReason);
  return reason ? <span className="queue-row-reason">{reason}</span> : null;
}
