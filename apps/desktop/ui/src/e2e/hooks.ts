// Only in builds for the end-to-end tests: hands the client to the test driver.
import { api, callCommand, subscribeEvents } from "../api";
import type { AppEvent } from "../api";
import { reportUnsavedFiles } from "../state/unsaved";

declare global {
  interface Window {
    __praxleE2E?: Record<string, unknown>;
  }
}

/** The origins of every resource the page loaded so far (its own included). */
function resourceOrigins(): string[] {
  const origins = new Set<string>();
  for (const entry of performance.getEntriesByType("resource")) {
    try {
      origins.add(new URL(entry.name).origin);
    } catch {
      origins.add(entry.name);
    }
  }
  return [...origins];
}

export function installTestHooks() {
  const events: AppEvent[] = [];
  // Every policy violation since the page booted.
  const violations: Array<{ directive: string; blocked: string; source: string }> = [];
  document.addEventListener("securitypolicyviolation", (event) => {
    violations.push({ directive: event.violatedDirective, blocked: event.blockedURI, source: event.sourceFile });
  });
  window.__praxleE2E = {
    api,
    callCommand,
    events,
    violations,
    resourceOrigins,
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
