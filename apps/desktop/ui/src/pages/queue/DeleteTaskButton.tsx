// Deleting a task, after the user confirmed it; its chat is kept.
import { Trash2 } from "lucide-react";
import { api } from "../../api";
import { askConfirm } from "../../components/confirm";
import type { Task } from "../../types";
import type { Act } from "./useTaskActions";

export function DeleteTaskButton({ task, act }: { task: Task; act: Act }) {
  return (
    <button
      type="button"
      className="icon-button"
      title="Delete (its chat is kept)"
      aria-label={`Delete ${task.title}`}
      onClick={async () => {
        const yes = await askConfirm({
          title: "Delete this task?",
          message: `“${task.title}”`,
          detail:
            task.status === "completed"
              ? "Its chat is kept."
              : "Its chat is kept. Queued tasks that wait for it are paused, not started.",
          confirmLabel: "Delete",
          danger: true,
        });
        if (yes) await act(() => api.deleteTask(task.id));
      }}
    >
      <Trash2 size={14} />
    </button>
  );
}
