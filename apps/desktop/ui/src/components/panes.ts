// Pane widths: the pure rules behind usePaneWidth.

export function clampPaneWidth(width: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, width));
}

/** The starting width: a stored finite number above 0, else the default; held into the range. */
export function initialPaneWidth(stored: string | null, fallback: number, min: number, max: number): number {
  const value = stored === null || stored.trim() === "" ? NaN : Number(stored);
  return clampPaneWidth(Number.isFinite(value) && value > 0 ? value : fallback, min, max);
}

/** The pane width that fits beside the main area, or null when the pane must overlay instead. */
export function fitPaneWidth(container: number, wanted: number, paneMin: number, mainMin: number): number | null {
  const room = container - mainMin;
  if (room < paneMin) return null;
  return Math.min(wanted, room);
}

export const PANE_KEY_STEP_PX = 16;
