// The Queue page: the active workspace's tasks, what runs now (with the approvals it waits for),
// what comes next in the scheduler's order, what is paused or a draft, and what has finished.
import { Crown, FolderOpen, ListTodo } from "lucide-react";
import { useMemo } from "react";
import { Link } from "react-router-dom";
import { EmptyState, ErrorAlert, Hero } from "../../components/feedback";
import { timeUntil } from "../../lib/format";
import { useApp } from "../../state/AppProvider";
import type { Provider, Workspace } from "../../types";
import { AddTaskForm } from "./AddTaskForm";
import { DoneSection } from "./DoneSection";
import { PausedList } from "./PausedList";
import { blockedReason, queueLists, statusLine } from "./queueRules";
import { RunningTaskCard } from "./RunningTaskCard";
import { UpNextList } from "./UpNextList";
import { useBusyPoll, useQueueEvents, useQueueTasks, useQueueTeam, useTaskApprovals } from "./useQueue";
import { useTaskActions } from "./useTaskActions";

export function QueuePage() {
  const { active, providers, openWorkspace } = useApp();
  return <QueueView workspace={active} providers={providers} openWorkspace={openWorkspace} />;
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
  const { tasks, setTasks, loaded, loadError, load, patch } = useQueueTasks();
  const { team, leader } = useQueueTeam(workspace?.id);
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
  const { actionError, act, reorder, pin, openChat } = useTaskActions({
    workspace,
    upNext: lists.upNext,
    setTasks,
    load,
    openWorkspace,
  });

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
            {lists.pausedAndDrafts.length > 0 && <PausedList tasks={lists.pausedAndDrafts} act={act} />}
            {lists.done.length > 0 && <DoneSection done={lists.done} act={act} openChat={openChat} />}
          </div>
        </div>
      )}
    </div>
  );
}
