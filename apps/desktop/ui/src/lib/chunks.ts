// The reload-once rule for script chunks that fail to load after an update.
import { KEY_RELOADED_FOR_NEW_BUILD, removeStored, writeStored } from "./storage";

const CHUNK_FAILURES = [
  /dynamically imported module/i,
  /Importing a module script failed/i,
  /Failed to load module script/i,
];

export function isChunkLoadError(text: string): boolean {
  return CHUNK_FAILURES.some((pattern) => pattern.test(text));
}

export interface ReloadDeps {
  readKey: () => string | null;
  writeKey: (value: string) => void;
  removeKey: () => void;
  reload: () => void;
}

const pageDeps: ReloadDeps = {
  readKey: () => {
    try {
      return window.sessionStorage.getItem(KEY_RELOADED_FOR_NEW_BUILD);
    } catch {
      // Unreadable storage counts as reloaded already, so we never loop.
      return "1";
    }
  },
  writeKey: (value) => writeStored(KEY_RELOADED_FOR_NEW_BUILD, value, "session"),
  removeKey: () => removeStored(KEY_RELOADED_FOR_NEW_BUILD, "session"),
  reload: () => window.location.reload(),
};

/** True when the failure made the page reload (the caller then drops the failure). */
export function reloadOnceFor(text: string, deps: ReloadDeps = pageDeps): boolean {
  if (!isChunkLoadError(text) || deps.readKey() === "1") return false;
  deps.writeKey("1");
  deps.reload();
  return true;
}

export async function loadChunk<T>(loader: () => Promise<T>, deps: ReloadDeps = pageDeps): Promise<T> {
  try {
    const chunk = await loader();
    deps.removeKey();
    return chunk;
  } catch (error) {
    const text = error instanceof Error ? error.message : String(error);
    if (reloadOnceFor(text, deps)) return new Promise<T>(() => {});
    throw error;
  }
}
