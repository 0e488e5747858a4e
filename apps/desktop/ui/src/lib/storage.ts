// Browser storage behind guards: a storage failure counts as nothing stored. Every key the front
// end keeps starts with "praxle.".

export const KEY_SELECTED_WORKSPACE = "praxle.selectedWorkspace";
export const KEY_LAST_MODEL = "praxle.lastModel";
export const KEY_PANE_PREFIX = "praxle.pane.";
export const KEY_RELOADED_FOR_NEW_BUILD = "praxle.reloadedForNewBuild";

type Area = "local" | "session";

function area(which: Area): Storage | null {
  try {
    return which === "local" ? window.localStorage : window.sessionStorage;
  } catch {
    return null;
  }
}

export function readStored(key: string, which: Area = "local"): string | null {
  try {
    return area(which)?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string, which: Area = "local"): void {
  try {
    area(which)?.setItem(key, value);
  } catch {
    // Storage full or refused: the value is simply not kept.
  }
}

export function removeStored(key: string, which: Area = "local"): void {
  try {
    area(which)?.removeItem(key);
  } catch {
    // Nothing to do: a refused removal leaves nothing we rely on.
  }
}
