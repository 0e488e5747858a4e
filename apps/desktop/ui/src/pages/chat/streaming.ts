// Showing a streaming reply: a throttled copy of its text and the waited-long flag.
import { useEffect, useRef, useState } from "react";
import { throttleMs } from "./chatRules";

/**
 * The text itself when not live; while live, a copy that follows it at most once per interval.
 * The first words show at once: an empty copy never counts as an update, so the first text that
 * is not empty is always due.
 */
export function useThrottledText(text: string, live: boolean): string {
  const [shown, setShown] = useState(text);
  const lastUpdate = useRef(0);
  useEffect(() => {
    if (!live) {
      lastUpdate.current = text === "" ? 0 : Date.now();
      setShown(text);
      return;
    }
    const due = lastUpdate.current + throttleMs(text.length);
    const now = Date.now();
    if (now >= due) {
      lastUpdate.current = text === "" ? 0 : now;
      setShown(text);
      return;
    }
    const timer = setTimeout(() => {
      lastUpdate.current = Date.now();
      setShown(text);
    }, due - now);
    return () => clearTimeout(timer);
  }, [text, live]);
  // Until a text was shown, the newest one shows in this very render, not one effect later.
  return live && shown !== "" ? shown : text;
}

/** True once `on` has held until `delayMs` after `since`; false while `on` is not. */
export function useElapsedFlag(on: boolean, delayMs: number, since: string | number): boolean {
  const [flag, setFlag] = useState(false);
  useEffect(() => {
    setFlag(false);
    if (!on) return;
    const start = typeof since === "number" ? since : new Date(since).getTime();
    const wait = Math.max(0, (Number.isFinite(start) ? start : Date.now()) + delayMs - Date.now());
    const timer = setTimeout(() => setFlag(true), wait);
    return () => clearTimeout(timer);
  }, [on, delayMs, since]);
  return on && flag;
}
