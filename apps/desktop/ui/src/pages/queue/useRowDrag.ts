// Dragging a queued row by its handle: the drop place under the pointer, the scrolling of the list
// while the pointer is near its edge, and the reorder on release.
import {
  useCallback,
  useEffect,
  useEffectEvent,
  useRef,
  useState,
  type PointerEvent as ReactPointerEvent,
} from "react";
import type { Task } from "../../types";
import { autoScrollStep, dropIndex } from "./queueRules";

type Drag = { id: string; to: number } | null;
type DragChange = Drag | ((drag: Drag) => Drag);

export function useRowDrag(tasks: Task[], pinnedRows: number, reorder: (task: Task, to: number) => Promise<void>) {
  const list = useRef<HTMLOListElement>(null);
  const [drag, setDragState] = useState<Drag>(null);
  // The drag as the latest event left it: the pointer's events can come faster than renders (a
  // quick flick, a busy machine), and each must see what the one before it did.
  const dragNow = useRef<Drag>(null);
  const setDrag = useCallback((change: DragChange) => {
    dragNow.current = typeof change === "function" ? change(dragNow.current) : change;
    setDragState(dragNow.current);
  }, []);
  const pointerY = useRef(0);
  const targetAt = (y: number) => {
    const rows = [...(list.current?.querySelectorAll<HTMLElement>(":scope > li") ?? [])].map((row) => {
      const box = row.getBoundingClientRect();
      return { top: box.top, height: box.height };
    });
    return dropIndex(y, rows, pinnedRows);
  };

  // The drop place again once a scroll moved the rows under a still pointer.
  const scrolled = useEffectEvent(() => {
    const to = targetAt(pointerY.current);
    setDrag((d) => (d && d.to !== to ? { ...d, to } : d));
  });

  // Auto-scroll once per frame while a drag is on.
  const dragId = drag?.id;
  useEffect(() => {
    if (!dragId) return;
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
        if (scroller.scrollTop !== before) scrolled();
      }
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [dragId]);

  useEffect(() => {
    if (drag && !tasks.some((t) => t.id === drag.id)) setDrag(null);
  }, [drag, tasks, setDrag]);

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
    const current = dragNow.current;
    if (!current) return;
    pointerY.current = event.clientY;
    const to = targetAt(event.clientY);
    if (to !== current.to) setDrag({ ...current, to });
  }
  function onPointerUp() {
    const current = dragNow.current;
    if (!current) return;
    const task = tasks.find((t) => t.id === current.id);
    setDrag(null);
    if (task) void reorder(task, current.to);
  }

  const dragIndex = drag ? tasks.findIndex((t) => t.id === drag.id) : -1;
  const handle = { onPointerDown, onPointerMove, onPointerUp, onPointerCancel: () => setDrag(null) };
  return { list, drag, dragIndex, handle };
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
