// Only in builds for the end-to-end tests: hands the client to the test driver.
import { api, callCommand, subscribeEvents } from "../api";
import type { AppEvent } from "../api";
import { reportUnsavedFiles } from "../state/unsaved";

declare global {
  interface Window {
    __praxleE2E?: Record<string, unknown>;
  }
}

export function installTestHooks() {
  const events: AppEvent[] = [];
  window.__praxleE2E = {
    api,
    callCommand,
    events,
    reportUnsavedFiles,
    subscribed: subscribeEvents((event) => events.push(event)),
    startWorker(message: string): Promise<string> {
      return new Promise((resolve, reject) => {
        const worker = new Worker(new URL("./probe.worker.ts", import.meta.url), {
          type: "module",
        });
        worker.onmessage = (answer: MessageEvent<string>) => {
          resolve(answer.data);
          worker.terminate();
        };
        worker.onerror = (error) => reject(new Error(error.message || "worker failed"));
        worker.postMessage(message);
      });
    },
  };
}
