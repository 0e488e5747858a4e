// The queued tasks in the order they start: dragged or moved to reorder, pinned to run next.
import { GripVertical, MoreHorizontal, Pin, PinOff } from "lucide-react";
import { modeLabel } from "../../actions/actionText";
import { api } from "../../api";
import { useContextMenu } from "../../components/ContextMenu";
import { timeUntil } from "../../lib/format";
import type { Task } from "../../types";
import { blockedReason } from "./queueRules";
import { useRowDrag } from "./useRowDrag";
import type { Act } from "./useTaskActions";

export function UpNextList({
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
  const pinnedRows = tasks.filter((t) => t.pinned).length;
  const now = Date.now();
  const { list, drag, dragIndex, handle } = useRowDrag(tasks, pinnedRows, reorder);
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
                  onPointerDown={(event) => handle.onPointerDown(event, index, task.id)}
                  onPointerMove={handle.onPointerMove}
                  onPointerUp={handle.onPointerUp}
                  onPointerCancel={handle.onPointerCancel}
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
