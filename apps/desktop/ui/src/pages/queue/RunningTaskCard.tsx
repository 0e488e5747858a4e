// The card of a task that runs now or waits for the user: its clock, model, workers, the approvals
// it waits for, and pausing or stopping it.
import { Crown } from "lucide-react";
import { useState } from "react";
import { ActionCard } from "../../actions/ActionCard";
import { api } from "../../api";
import { elapsedClock, useNow } from "../../data/teamDisplay";
import type { Task, ToolAction } from "../../types";
import type { QueueTeam } from "./useQueue";
import type { Act } from "./useTaskActions";

export function RunningTaskCard({
  task,
  team,
  approvals,
  act,
  openChat,
}: {
  task: Task;
  team: QueueTeam;
  approvals: ToolAction[];
  act: Act;
  openChat: (task: Task) => Promise<void>;
}) {
  const running = task.status === "running";
  const now = useNow(running);
  const [pausing, setPausing] = useState(false);
  const waiting = task.status === "waiting_for_approval";
  return (
    <article className={`queue-card status-${task.status}`}>
      <header className="queue-card-head">
        <span className="queue-card-label">
          {waiting ? "Waiting for you" : "Now running"} {elapsedClock(task.started_at, now)}
        </span>
        <span className="queue-card-model">
          {team.leaderName ? (
            <>
              <Crown size={14} aria-hidden="true" /> {team.leaderName}
            </>
          ) : (
            task.model_id
          )}
          {task.attempt > 1 ? ` · attempt ${task.attempt}` : ""}
        </span>
      </header>
      <h3 className="queue-card-title">{task.title}</h3>
      {running && team.workers > 0 && (
        <p className="queue-workers">
          {Array.from({ length: team.workers }, (_, i) => (
            <span key={i} className={`worker-pip${i < team.busyWorkers ? " lit" : ""}`} aria-hidden="true" />
          ))}{" "}
          {team.busyWorkers === 0
            ? `${team.workers} ${team.workers === 1 ? "worker" : "workers"} free`
            : `${team.busyWorkers} of ${team.workers} workers busy`}
        </p>
      )}
      {approvals.length > 0 && (
        <div className="queue-approvals">
          {approvals.map((action) => (
            <ActionCard key={action.id} action={action} />
          ))}
        </div>
      )}
      <div className="queue-card-actions">
        {task.session_id && (
          <button type="button" onClick={() => void openChat(task)}>
            Open chat
          </button>
        )}
        <button
          type="button"
          title="Stops after its current step"
          disabled={pausing}
          onClick={() =>
            void act(async () => {
              await api.pauseTask(task.id);
              setPausing(true);
            })
          }
        >
          {pausing ? "Pausing…" : "Pause"}
        </button>
        <button type="button" onClick={() => void act(() => api.cancelTask(task.id))}>
          Stop
        </button>
      </div>
      {pausing && (
        <p role="status" className="hint">
          {waiting ? "Pausing after this step, once you answer." : "Pausing after this step."}
        </p>
      )}
    </article>
  );
}
