// What the Queue page's buttons do to tasks: one error line for all of them, the reorder shown
// before the back end confirms it, the pin that unpins the workspace's other task, and opening a
// task's chat in its own workspace.
import { useState, type Dispatch, type SetStateAction } from "react";
import { useNavigate } from "react-router-dom";
import { api, errorText } from "../../api";
import type { Task, Workspace } from "../../types";
import { reorderedIds, withOptimisticPositions } from "./queueRules";

/** Runs one task action; its failure becomes the page's action error. */
export type Act = (work: () => Promise<unknown>) => Promise<void>;

export function useTaskActions({
  workspace,
  upNext,
  setTasks,
  load,
  openWorkspace,
}: {
  workspace: Workspace | null;
  upNext: Task[];
  setTasks: Dispatch<SetStateAction<Task[]>>;
  load: () => Promise<void>;
  openWorkspace: (id: string) => Promise<Workspace>;
}) {
  const navigate = useNavigate();
  const [actionError, setActionError] = useState<string | null>(null);

  async function act(work: () => Promise<unknown>) {
    setActionError(null);
    try {
      await work();
    } catch (failure) {
      setActionError(errorText(failure));
    }
  }

  async function reorder(task: Task, to: number) {
    if (!workspace) return;
    const order = reorderedIds(
      upNext.map((t) => t.id),
      task.id,
      to,
    );
    if (!order) return;
    setTasks((list) => withOptimisticPositions(list, order));
    setActionError(null);
    try {
      setTasks(await api.reorderTasks(workspace.id, order));
    } catch (failure) {
      setActionError(errorText(failure));
      void load();
    }
  }

  async function pin(task: Task) {
    await act(async () => {
      const changed = await api.pinTask(task.id, !task.pinned);
      setTasks((list) =>
        list.map((t) => {
          if (t.id === changed.id) return changed;
          if (changed.pinned && t.workspace_id === changed.workspace_id) return { ...t, pinned: false };
          return t;
        }),
      );
    });
  }

  async function openChat(task: Task) {
    await act(async () => {
      if (task.workspace_id !== workspace?.id) {
        const opened = await openWorkspace(task.workspace_id);
        if (!opened) return;
      }
      navigate("/workspace", { state: { session: task.session_id } });
    });
  }

  return { actionError, act, reorder, pin, openChat };
}
