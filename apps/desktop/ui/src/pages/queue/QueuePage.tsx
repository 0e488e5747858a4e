// The Queue page: the active workspace's tasks, what runs now (with the approvals it waits for),
// what comes next in the scheduler's order, what is paused or a draft, and what has finished.
import {
  Crown,
  FolderOpen,
  GripVertical,
  ListTodo,
  MoreHorizontal,
  Pin,
  PinOff,
  Trash2,
  MessageSquare,
} from "lucide-react";
import {
  useEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent,
  type PointerEvent as ReactPointerEvent,
} from "react";
import { Link, useNavigate } from "react-router-dom";
import { ActionCard } from "../../actions/ActionCard";
import { modeLabel, type ModeValue } from "../../actions/actionText";
import { ModeControl } from "../../actions/ModeControl";
import { api, errorText } from "../../api";
import { askConfirm } from "../../components/confirm";
import { useContextMenu } from "../../components/ContextMenu";
import { EmptyState, ErrorAlert, Hero } from "../../components/feedback";
import { lastModel, ModelPicker, type ModelChoice } from "../../data/ModelPicker";
import { modelLabel } from "../../data/models";
import { useTeam, useTeamActivity } from "../../data/team";
import { elapsedClock, useNow } from "../../data/teamDisplay";
import { relativeTime, timeUntil } from "../../lib/format";
import { useApp } from "../../state/AppProvider";
import type { Provider, Task, ToolAction, Workspace } from "../../types";
import {
  autoScrollStep,
  blockedReason,
  completionNote,
  doneHeading,
  doneSummary,
  dropIndex,
  NEW_TASK_PRIORITY,
  pauseReason,
  queueLists,
  reorderedIds,
  STATUS_LABELS,
  statusLine,
  withOptimisticPositions,
} from "./queueRules";
import { useBusyPoll, useQueueEvents, useQueueTasks, useTaskApprovals } from "./useQueue";

export function QueuePage() {
  const { active, providers, openWorkspace } = useApp();
  return <QueueView workspace={active} providers={providers} openWorkspace={openWorkspace} />;
}

interface Team {
  leaderName: string | null;
  workers: number;
  busyWorkers: number;
}

export function QueueView({
  workspace,
  providers,
  openWorkspace,
}: {
  workspace: Workspace | null;
  providers: Provider[];
  openWorkspace: (id: string) => Promise<Workspace>;
}) {
  const navigate = useNavigate();
  const { tasks, setTasks, loaded, loadError, load, patch } = useQueueTasks();
  const [actionError, setActionError] = useState<string | null>(null);
  const { config } = useTeam();
  const activity = useTeamActivity(workspace?.id);
  const leader = config.leader;
  const team: Team = useMemo(() => {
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

  const lists = useMemo(() => queueLists(tasks, workspace?.id), [tasks, workspace?.id]);
  const waitingSessions = lists.now
    .filter((t) => t.status === "waiting_for_approval" && t.session_id)
    .map((t) => t.session_id!);
  const approvals = useTaskApprovals(waitingSessions);
  useQueueEvents(patch, approvals.onAction, () => {
    void load();
    approvals.reset();
  });
  const polling = lists.upNext.length > 0 && lists.now.length === 0;
  const busy = useBusyPoll(workspace?.id ?? null, polling);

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
      lists.upNext.map((t) => t.id),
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

  if (!workspace) {
    return (
      <div className="page page-narrow">
        <EmptyState icon={<FolderOpen size={32} />} title="No workspace open">
          Each workspace has its own queue. Open a folder from <Link to="/">Home</Link> to see and add its tasks.
        </EmptyState>
      </div>
    );
  }

  const hasTasks = lists.all.length > 0;
  const now = Date.now();
  const ready = lists.upNext.filter((t) => !blockedReason(t, tasks, leader !== null, now, timeUntil)).length;
  const line = statusLine({
    loadFailed: loadError !== null,
    loaded,
    queued: lists.upNext.length,
    ready,
    busy,
    leaderName: team.leaderName,
  });

  return (
    <div className={`page queue-page ${hasTasks ? "page-wide" : "page-narrow"}`}>
      <Hero title="Queue" folded={hasTasks} summary="How the queue works">
        Tasks for {workspace.name} run one at a time, top first, each in its own chat. The next one starts when{" "}
        {leader ? "the team's leader" : "the workspace"} is free. Drag to reorder; pin a task to run it next.
      </Hero>
      {lists.now.length === 0 && (
        <div role="status" className={`queue-status tone-${line.tone}`}>
          <span className="status-dot" aria-hidden="true" />
          {team.leaderName && <Crown size={14} aria-hidden="true" />}
          <span>{line.text}</span>
          {team.leaderName && <span className="queue-status-leader">Runs on {team.leaderName}</span>}
        </div>
      )}
      <AddTaskForm
        key={workspace.id}
        workspace={workspace}
        providers={providers}
        leaderName={team.leaderName}
        queued={lists.upNext}
      />
      {loadError && <ErrorAlert message={`Could not load the queue: ${loadError}`} retry={() => void load()} />}
      {actionError && <ErrorAlert message={actionError} />}
      {approvals.error && <ErrorAlert message={approvals.error} />}
      {loaded && !hasTasks && (
        <EmptyState icon={<ListTodo size={32} />} title="This workspace's queue is empty">
          Add a task, for example “Run the tests and fix the first failure”. It starts as soon as the workspace is free.
        </EmptyState>
      )}
      {hasTasks && (
        <div className={`queue-columns${lists.now.length > 0 ? " with-now" : ""}`}>
          {lists.now.length > 0 && (
            <div className="queue-now">
              {lists.now.map((task) => (
                <RunningTaskCard
                  key={task.id}
                  task={task}
                  team={team}
                  approvals={task.session_id ? (approvals.approvals.get(task.session_id) ?? []) : []}
                  act={act}
                  openChat={openChat}
                />
              ))}
            </div>
          )}
          <div className="queue-later">
            {loaded && (
              <section className="queue-section">
                <h2>Up next ({lists.upNext.length})</h2>
                {lists.upNext.length === 0 ? (
                  <p className="hint">Nothing queued. Add a task above.</p>
                ) : (
                  <UpNextList
                    tasks={lists.upNext}
                    all={tasks}
                    hasLeader={leader !== null}
                    reorder={reorder}
                    pin={pin}
                    act={act}
                  />
                )}
              </section>
            )}
            {lists.pausedAndDrafts.length > 0 && (
              <section className="queue-section">
                <h2>Paused and drafts ({lists.pausedAndDrafts.length})</h2>
                <ul className="queue-rows">
                  {lists.pausedAndDrafts.map((task) => (
                    <li key={task.id} className={`queue-row status-${task.status}`}>
                      <div className="queue-row-main">
                        <span className="queue-row-title">{task.title}</span>
                        <span className="queue-row-meta">
                          {[STATUS_LABELS[task.status], task.session_id ? "" : modeLabel(task)]
                            .filter(Boolean)
                            .join(" · ")}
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
            )}
            {lists.done.length > 0 && <DoneSection done={lists.done} act={act} openChat={openChat} />}
          </div>
        </div>
      )}
    </div>
  );
}

type Act = (work: () => Promise<unknown>) => Promise<void>;

function RunningTaskCard({
  task,
  team,
  approvals,
  act,
  openChat,
}: {
  task: Task;
  team: Team;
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

function UpNextList({
  tasks,
  all,
  hasLeader,
  reorder,
  pin,
  act,
}: {
  tasks: Task[];
  all: Task[];
  hasLeader: boolean;
  reorder: (task: Task, to: number) => Promise<void>;
  pin: (task: Task) => Promise<void>;
  act: Act;
}) {
  const menu = useContextMenu();
  const list = useRef<HTMLOListElement>(null);
  const [drag, setDrag] = useState<{ id: string; to: number } | null>(null);
  const pointerY = useRef(0);
  const pinnedRows = tasks.filter((t) => t.pinned).length;
  const now = Date.now();

  const targetAt = (y: number) => {
    const rows = [...(list.current?.querySelectorAll<HTMLElement>(":scope > li") ?? [])].map((row) => {
      const box = row.getBoundingClientRect();
      return { top: box.top, height: box.height };
    });
    return dropIndex(y, rows, pinnedRows);
  };

  // Auto-scroll once per frame while a drag is on.
  useEffect(() => {
    if (!drag) return;
    let frame = 0;
    const scroller = scrollParent(list.current);
    const tick = () => {
      const band =
        scroller === document.scrollingElement
          ? { top: 0, bottom: window.innerHeight }
          : clippedBand(scroller as HTMLElement);
      const step = autoScrollStep(pointerY.current, band.top, band.bottom);
      if (step !== 0 && scroller) {
        const before = scroller.scrollTop;
        scroller.scrollTop = before + step;
        if (scroller.scrollTop !== before) {
          const to = targetAt(pointerY.current);
          setDrag((d) => (d && d.to !== to ? { ...d, to } : d));
        }
      }
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [drag?.id]);

  useEffect(() => {
    if (drag && !tasks.some((t) => t.id === drag.id)) setDrag(null);
  }, [drag, tasks]);

  useEffect(() => {
    const element = list.current;
    if (!element) return;
    const stop = (event: TouchEvent) => {
      if ((event.target as HTMLElement).closest(".drag-handle")) event.preventDefault();
    };
    element.addEventListener("touchstart", stop, { passive: false });
    return () => element.removeEventListener("touchstart", stop);
  }, []);

  function onPointerDown(event: ReactPointerEvent<HTMLElement>, index: number, id: string) {
    if (event.button !== 0) return;
    event.preventDefault();
    event.currentTarget.setPointerCapture?.(event.pointerId);
    pointerY.current = event.clientY;
    setDrag({ id, to: index });
  }
  function onPointerMove(event: ReactPointerEvent<HTMLElement>) {
    if (!drag) return;
    pointerY.current = event.clientY;
    const to = targetAt(event.clientY);
    if (to !== drag.to) setDrag({ ...drag, to });
  }
  function onPointerUp() {
    if (!drag) return;
    const task = tasks.find((t) => t.id === drag.id);
    setDrag(null);
    if (task) void reorder(task, drag.to);
  }

  const dragIndex = drag ? tasks.findIndex((t) => t.id === drag.id) : -1;
  return (
    <>
      <ol ref={list} className={`queue-rows up-next${drag ? " dragging" : ""}`}>
        {tasks.map((task, index) => {
          const blocked = blockedReason(task, all, hasLeader, now, timeUntil);
          const meta = [
            blocked ? blocked.text : index === 0 ? "Next" : "",
            task.session_id ? "" : modeLabel(task),
            task.pinned ? "pinned" : "",
          ].filter(Boolean);
          const marker = drag && drag.to === index && index !== dragIndex && index !== dragIndex + 1;
          const moveUpDisabled = task.pinned || index <= pinnedRows;
          const moveDownDisabled = task.pinned || index === tasks.length - 1;
          return (
            <li
              key={task.id}
              className={`queue-row status-queued${drag?.id === task.id ? " dragged" : ""}${marker ? " drop-before" : ""}`}
            >
              {task.pinned ? (
                <span className="pin-mark" title="Pinned: runs next">
                  <Pin size={14} aria-hidden="true" />
                </span>
              ) : (
                <span
                  className="drag-handle"
                  aria-hidden="true"
                  onPointerDown={(event) => onPointerDown(event, index, task.id)}
                  onPointerMove={onPointerMove}
                  onPointerUp={onPointerUp}
                  onPointerCancel={() => setDrag(null)}
                >
                  <GripVertical size={14} />
                </span>
              )}
              <span className="queue-row-number">{index + 1}</span>
              <div className="queue-row-main">
                <span className="queue-row-title">{task.title}</span>
                <span className="queue-row-meta">{meta.join(" · ")}</span>
              </div>
              <button
                type="button"
                className="icon-button"
                title={task.pinned ? "Unpin" : "Run next (pin)"}
                aria-label={task.pinned ? `Unpin ${task.title}` : `Pin ${task.title} to run next`}
                onClick={() => void pin(task)}
              >
                {task.pinned ? <PinOff size={14} /> : <Pin size={14} />}
              </button>
              <button
                type="button"
                className="icon-button"
                aria-label={`More for ${task.title}`}
                onClick={(event) => {
                  const box = event.currentTarget.getBoundingClientRect();
                  menu.openAt(
                    box.left,
                    box.bottom,
                    [
                      { label: task.pinned ? "Unpin" : "Run next (pin)", onSelect: () => void pin(task) },
                      { label: "Move up", disabled: moveUpDisabled, onSelect: () => void reorder(task, index - 1) },
                      { label: "Move down", disabled: moveDownDisabled, onSelect: () => void reorder(task, index + 2) },
                      { label: "Pause", onSelect: () => void act(() => api.pauseTask(task.id)) },
                      { label: "Remove from queue", onSelect: () => void act(() => api.cancelTask(task.id)) },
                    ],
                    false,
                    event.currentTarget,
                  );
                }}
              >
                <MoreHorizontal size={14} />
              </button>
            </li>
          );
        })}
        {drag && drag.to === tasks.length && dragIndex !== tasks.length - 1 && (
          <li className="drop-end" aria-hidden="true" />
        )}
      </ol>
      {menu.menu}
    </>
  );
}

function scrollParent(element: HTMLElement | null): Element | null {
  for (let node = element?.parentElement ?? null; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if ((overflow === "auto" || overflow === "scroll") && node.scrollHeight > node.clientHeight) return node;
  }
  return document.scrollingElement;
}

function clippedBand(element: HTMLElement): { top: number; bottom: number } {
  const box = element.getBoundingClientRect();
  return { top: Math.max(0, box.top), bottom: Math.min(window.innerHeight, box.bottom) };
}

function PausedReason({ task }: { task: Task }) {
  const [reason, setReason] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    api.taskEvents(task.id).then(
      (events) => {
        if (live) setReason(pauseReason(events));
      },
      () => {
        if (live) setReason(null);
      },
    );
    return () => {
      live = false;
    };
  }, [task.id, task.updated_at]);
  return reason ? <span className="queue-row-reason">{reason}</span> : null;
}

function CompletionNote({ task }: { task: Task }) {
  const [note, setNote] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    api.taskEvents(task.id).then(
      (events) => {
        if (live) setNote(completionNote(events));
      },
      () => {
        if (live) setNote(null);
      },
    );
    return () => {
      live = false;
    };
  }, [task.id, task.updated_at]);
  return note ? <span className="queue-row-reason">{note}</span> : null;
}

function DeleteTaskButton({ task, act }: { task: Task; act: Act }) {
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

function DoneSection({ done, act, openChat }: { done: Task[]; act: Act; openChat: (task: Task) => Promise<void> }) {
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

export function AddTaskForm({
  workspace,
  providers,
  leaderName,
  queued,
}: {
  workspace: Workspace;
  providers: Provider[];
  leaderName: string | null;
  queued: Task[];
}) {
  const [prompt, setPrompt] = useState("");
  const [more, setMore] = useState(false);
  const [title, setTitle] = useState("");
  const [model, setModel] = useState<ModelChoice | null>(() => lastModel());
  const [mode, setMode] = useState<ModeValue>({ access: "agent", approval: "manual" });
  const [after, setAfter] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const inFlight = useRef(false);
  const noServer = providers.length === 0;
  const blank = prompt.trim() === "";

  async function submit(draft: boolean) {
    if (inFlight.current || blank) return;
    if (leaderName === null && !model?.modelId) {
      setError("Pick a model under More options.");
      return;
    }
    inFlight.current = true;
    setBusy(true);
    setError(null);
    try {
      await api.createTask({
        workspace_id: workspace.id,
        title,
        prompt,
        provider_id: model?.providerId ?? "",
        model_id: model?.modelId ?? "",
        access: mode.access,
        approval: mode.approval,
        priority: NEW_TASK_PRIORITY,
        depends_on: after ? [after] : [],
        draft,
        branch: null,
      });
      setPrompt("");
      setTitle("");
      setAfter("");
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      inFlight.current = false;
      setBusy(false);
    }
  }

  function onKeyDown(event: KeyboardEvent<HTMLTextAreaElement>) {
    if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      void submit(false);
    }
  }

  return (
    <form
      className="queue-add"
      onSubmit={(event) => {
        event.preventDefault();
        void submit(false);
      }}
    >
      <textarea
        rows={1}
        aria-label="New task"
        placeholder="Add a task: what should it do?"
        value={prompt}
        disabled={noServer}
        onChange={(event) => setPrompt(event.target.value)}
        onKeyDown={onKeyDown}
      />
      <div className="queue-add-footer">
        <ModeControl value={mode} onChange={setMode} task />
        <span className="hint">
          {leaderName !== null
            ? `Runs on the leader, ${leaderName}, which hands work to its workers.`
            : "Enter adds it to the end of the queue."}
        </span>
        <button type="button" className="link-button" onClick={() => setMore((open) => !open)}>
          {more ? "Fewer options" : "More options"}
        </button>
        <button type="submit" className="primary" disabled={noServer || busy || blank}>
          Add
        </button>
      </div>
      {more && (
        <div className="queue-add-more">
          <label>
            Title (optional)
            <input
              value={title}
              placeholder="Taken from the first line if empty"
              onChange={(event) => setTitle(event.target.value)}
            />
          </label>
          {leaderName === null && (
            <label>
              Model
              <ModelPicker value={model} onChange={setModel} />
            </label>
          )}
          <label>
            Runs after
            <select value={after} onChange={(event) => setAfter(event.target.value)}>
              <option value="">Its turn in the queue</option>
              {queued.map((task) => (
                <option key={task.id} value={task.id}>
                  {task.title}
                </option>
              ))}
            </select>
          </label>
          <button type="button" disabled={noServer || busy || blank} onClick={() => void submit(true)}>
            Save as draft
          </button>
        </div>
      )}
      {error && <ErrorAlert message={error} />}
    </form>
  );
}
