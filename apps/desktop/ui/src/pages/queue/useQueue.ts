// The Queue page's data: the task list with the events that arrive while it loads replayed onto
// it, the busy poll while something waits to start, the approvals of waiting tasks, the team the
// tasks run on and the notes read from a task's events.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { api, errorText, onResync, useAppEvents } from "../../api";
import { modelLabel } from "../../data/models";
import { useTeam, useTeamActivity } from "../../data/team";
import type { ModelRef, Task, TaskEvent, ToolAction } from "../../types";
import { BUSY_POLL_MS, boardTasks, type Busy } from "./queueRules";

type Patch = { kind: "update"; task: Task } | { kind: "delete"; id: string };

export function applyPatch(tasks: Task[], patch: Patch): Task[] {
  if (patch.kind === "delete") return tasks.filter((t) => t.id !== patch.id);
  const at = tasks.findIndex((t) => t.id === patch.task.id);
  if (at < 0) return boardTasks([...tasks, patch.task]);
  const next = [...tasks];
  next[at] = patch.task;
  return boardTasks(next);
}

export function useQueueTasks() {
  const [tasks, setTasks] = useState<Task[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const pending = useRef<Patch[] | null>(null);
  const requests = useRef(0);

  const load = useCallback(async () => {
    const ticket = ++requests.current;
    if (pending.current === null) pending.current = [];
    try {
      const list = await api.listTasks();
      if (ticket !== requests.current) return;
      const patches = pending.current ?? [];
      pending.current = null;
      setTasks(patches.reduce(applyPatch, list));
      setLoaded(true);
      setLoadError(null);
    } catch (failure) {
      if (ticket !== requests.current) return;
      pending.current = null;
      setLoadError(errorText(failure));
    }
  }, []);

  const patch = useCallback((change: Patch) => {
    pending.current?.push(change);
    setTasks((list) => applyPatch(list, change));
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  return { tasks, setTasks, loaded, loadError, load, patch };
}

/** Whether the workspace is busy, asked every 2 s while `polling`; false when not polling. */
export function useBusyPoll(workspaceId: string | null, polling: boolean): Busy {
  const [busy, setBusy] = useState<Busy>(false);
  useEffect(() => {
    if (!workspaceId || !polling) {
      setBusy(false);
      return;
    }
    let live = true;
    const ask = () => {
      api.workspaceBusy(workspaceId).then(
        (answer) => {
          if (live) setBusy(answer);
        },
        () => {
          if (live) setBusy("unknown");
        },
      );
    };
    ask();
    const timer = setInterval(ask, BUSY_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [workspaceId, polling]);
  return busy;
}

/** The waiting actions of each waiting task's chat, asked once per session and then kept by events. */
export function useTaskApprovals(waitingSessions: string[]) {
  const [approvals, setApprovals] = useState<Map<string, ToolAction[]>>(() => new Map());
  const [error, setError] = useState<string | null>(null);
  const requested = useRef(new Set<string>());
  const key = waitingSessions.join("\n");

  useEffect(() => {
    const sessions = key === "" ? [] : key.split("\n");
    for (const session of sessions) {
      if (approvals.has(session) || requested.current.has(session)) continue;
      requested.current.add(session);
      api.listActions(session).then(
        (actions) =>
          setApprovals((map) =>
            new Map(map).set(
              session,
              actions.filter((a) => a.status === "awaiting_approval"),
            ),
          ),
        (failure) => setError(`Could not load what this task is waiting for: ${errorText(failure)}`),
      );
    }
    for (const session of [...requested.current]) {
      if (!sessions.includes(session)) requested.current.delete(session);
    }
  }, [key, approvals]);

  const onAction = useCallback((action: ToolAction) => {
    setApprovals((map) => {
      const rest = (map.get(action.session_id) ?? []).filter((a) => a.id !== action.id);
      if (action.status !== "awaiting_approval" && !map.has(action.session_id)) return map;
      const next = new Map(map);
      next.set(action.session_id, action.status === "awaiting_approval" ? [...rest, action] : rest);
      return next;
    });
  }, []);

  const reset = useCallback(() => {
    requested.current.clear();
    setApprovals(new Map());
  }, []);

  return { approvals, error, onAction, reset, requested: requested.current };
}

/** Events and the resync of the remote stream, for the page. */
export function useQueueEvents(
  patch: (change: Patch) => void,
  onAction: (action: ToolAction) => void,
  onResynced: () => void,
) {
  useAppEvents((event) => {
    if (event.type === "task_updated") patch({ kind: "update", task: event.task });
    else if (event.type === "task_deleted") patch({ kind: "delete", id: event.id });
    else if (event.type === "tool_action_updated") onAction(event.action);
  });
  const latest = useRef(onResynced);
  latest.current = onResynced;
  useEffect(() => onResync(() => latest.current()), []);
}

/** The team as the queue shows it: the leader's name, and how many of its workers are busy here. */
export interface QueueTeam {
  leaderName: string | null;
  workers: number;
  busyWorkers: number;
}

export function useQueueTeam(workspaceId: string | undefined): { team: QueueTeam; leader: ModelRef | null } {
  const { config } = useTeam();
  const activity = useTeamActivity(workspaceId);
  const leader = config.leader;
  const team = useMemo(() => {
    const workers = config.workers.filter(
      (w) => !leader || w.provider_id !== leader.provider_id || w.model_id !== leader.model_id,
    );
    const busy = workers.filter((w) =>
      activity.some(
        (a) => a.provider_id === w.provider_id && a.model_id === w.model_id && a.state === "running" && !a.elsewhere,
      ),
    ).length;
    return {
      leaderName: leader ? modelLabel(config.profiles, leader) : null,
      workers: workers.length,
      busyWorkers: busy,
    };
  }, [config, leader, activity]);
  return { team, leader };
}

/** A note read from the task's events, again whenever the task changes; none when they cannot be read. */
export function useTaskEventsNote(task: Task, noteOf: (events: TaskEvent[]) => string | null): string | null {
  const [note, setNote] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    api.taskEvents(task.id).then(
      (events) => {
        if (live) setNote(noteOf(events));
      },
      () => {
        if (live) setNote(null);
      },
    );
    return () => {
      live = false;
    };
  }, [task.id, task.updated_at, noteOf]);
  return note;
}
