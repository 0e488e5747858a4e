// What the start-up screen shows for an elapsed time and a load progress.
export const STARTUP_MIN_MS = 2000;
export const STARTUP_HOLD = 0.95;
export const STARTUP_FADE_MS = 350;

const STAGES: Array<[number, string]> = [
  [0.2, "Starting"],
  [0.4, "Reading settings"],
  [0.6, "Loading workspaces"],
  [0.8, "Restoring your workspace"],
  [1, "Loading models"],
];

/** The screen never runs ahead of the clock (two seconds in all) nor of the load. */
export function shownProgress(elapsedMs: number, progress: number): number {
  return Math.max(0, Math.min(elapsedMs / STARTUP_MIN_MS, progress, 1));
}

export function startupStage(shown: number): string {
  for (const [limit, text] of STAGES) if (shown < limit) return text;
  return "Opening Praxle";
}

/** The progress handed to the screen: held below the end until the load has finished. */
export function givenProgress(ready: boolean, loadProgress: number): number {
  return ready ? 1 : Math.min(loadProgress, STARTUP_HOLD);
}
