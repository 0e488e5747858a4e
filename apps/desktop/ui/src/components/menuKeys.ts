// Moving through a menu's items by keyboard, shared by every menu of the page.
import { useEffect, useEffectEvent, type RefObject } from "react";

/**
 * The item the key moves the focus to (ArrowDown and ArrowUp wrap around, Home and End go to the
 * ends), "close" for Escape and Tab, or null for any other key.
 */
export function menuKeyTarget(key: string, at: number, count: number): number | "close" | null {
  if (key === "Escape" || key === "Tab") return "close";
  if (count === 0) return null;
  if (key === "ArrowDown") return at < 0 || at === count - 1 ? 0 : at + 1;
  if (key === "ArrowUp") return at <= 0 ? count - 1 : at - 1;
  if (key === "Home") return 0;
  if (key === "End") return count - 1;
  return null;
}

/** While `open`, a pointer press outside every one of `inside` calls `close`. */
export function usePressOutside(open: boolean, inside: Array<RefObject<HTMLElement | null>>, close: () => void): void {
  // The refs and the close callback are read when the press comes.
  const pressed = useEffectEvent((event: Event) => {
    if (!inside.some((ref) => ref.current?.contains(event.target as Node))) close();
  });
  useEffect(() => {
    if (!open) return;
    const outside = (event: Event) => pressed(event);
    document.addEventListener("pointerdown", outside, true);
    return () => document.removeEventListener("pointerdown", outside, true);
  }, [open]);
}
