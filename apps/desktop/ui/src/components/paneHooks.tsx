// Resizable panes with stored widths, the narrow-window layout and element measuring.
import { useCallback, useEffect, useRef, useState, type PointerEvent } from "react";
import { KEY_PANE_PREFIX, readStored, removeStored, writeStored } from "../lib/storage";
import { clampPaneWidth, initialPaneWidth, PANE_KEY_STEP_PX } from "./panes";

export interface PaneWidth {
  width: number;
  set: (width: number) => void;
  reset: () => void;
  min: number;
  max: number;
}

export function usePaneWidth(name: string, fallback: number, min: number, max: number): PaneWidth {
  const key = KEY_PANE_PREFIX + name;
  const [width, setWidth] = useState(() => initialPaneWidth(readStored(key), fallback, min, max));
  const set = useCallback(
    (wanted: number) => {
      const next = Math.round(clampPaneWidth(wanted, min, max));
      setWidth(next);
      writeStored(key, String(next));
    },
    [key, min, max],
  );
  const reset = useCallback(() => {
    setWidth(fallback);
    removeStored(key);
  }, [key, fallback]);
  return { width, set, reset, min, max };
}

export function ResizeHandle({ pane, label }: { pane: PaneWidth; label: string }) {
  const drag = useRef<{ startX: number; startWidth: number } | null>(null);
  const [dragging, setDragging] = useState(false);

  function onPointerDown(event: PointerEvent<HTMLDivElement>) {
    if (event.button !== 0) return;
    event.preventDefault();
    event.currentTarget.setPointerCapture(event.pointerId);
    drag.current = { startX: event.clientX, startWidth: pane.width };
    setDragging(true);
  }
  function onPointerMove(event: PointerEvent<HTMLDivElement>) {
    if (!drag.current) return;
    pane.set(drag.current.startWidth + event.clientX - drag.current.startX);
  }
  function end() {
    drag.current = null;
    setDragging(false);
  }

  return (
    <div
      className={`resize-handle${dragging ? " dragging" : ""}`}
      role="separator"
      aria-orientation="vertical"
      aria-label={label}
      aria-valuenow={pane.width}
      aria-valuemin={pane.min}
      aria-valuemax={pane.max}
      tabIndex={0}
      title="Drag to resize · double-click to reset"
      style={{ left: pane.width }}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={end}
      onPointerCancel={end}
      onLostPointerCapture={end}
      onDoubleClick={pane.reset}
      onKeyDown={(event) => {
        if (event.key === "ArrowLeft") pane.set(pane.width - PANE_KEY_STEP_PX);
        else if (event.key === "ArrowRight") pane.set(pane.width + PANE_KEY_STEP_PX);
        else return;
        event.preventDefault();
      }}
    />
  );
}

const NARROW_QUERY = "(max-width: 720px)";

export function useNarrowLayout(): boolean {
  const [narrow, setNarrow] = useState(() => window.matchMedia(NARROW_QUERY).matches);
  useEffect(() => {
    const query = window.matchMedia(NARROW_QUERY);
    const changed = () => setNarrow(query.matches);
    changed();
    query.addEventListener("change", changed);
    return () => query.removeEventListener("change", changed);
  }, []);
  return narrow;
}

export function useElementWidth(): [(element: HTMLElement | null) => void, number] {
  const [width, setWidth] = useState(0);
  const observer = useRef<ResizeObserver | null>(null);
  const ref = useCallback((element: HTMLElement | null) => {
    observer.current?.disconnect();
    observer.current = null;
    if (!element) return;
    setWidth(element.getBoundingClientRect().width);
    observer.current = new ResizeObserver((entries) => setWidth(entries[0].contentRect.width));
    observer.current.observe(element);
  }, []);
  return [ref, width];
}
