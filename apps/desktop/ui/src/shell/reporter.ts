// The page-error reporter: each distinct error is sent once as a ui problem report, at most
// ten per window; failures of the reporting itself are ignored.
import { api, errorText } from "../api";

export const MAX_REPORTED_KEYS = 10;

export interface ReporterState {
  installed: boolean;
  reported: Set<string>;
}

declare global {
  interface Window {
    __praxleCrashReporter?: ReporterState;
  }
}

export function reporterState(): ReporterState {
  if (!window.__praxleCrashReporter) window.__praxleCrashReporter = { installed: false, reported: new Set() };
  return window.__praxleCrashReporter;
}

export function asError(value: unknown): Error {
  return value instanceof Error ? value : new Error(errorText(value));
}

/** Takes the error's key; false when it was taken before or the cap is reached. */
export function takeKey(state: ReporterState, error: Error): boolean {
  const key = `${error.message}\n${error.stack ?? ""}`;
  if (state.reported.has(key) || state.reported.size >= MAX_REPORTED_KEYS) return false;
  state.reported.add(key);
  return true;
}

export function reportDetail(where: string, page: string, browser: string, stack: string | undefined): string {
  return [`Where: ${where}`, `Page: ${page}`, `Browser: ${browser}`, "", "Stack:", stack || "(none)"].join("\n");
}

export async function reportPageError(value: unknown, where: string, stack?: string): Promise<string | undefined> {
  const error = asError(value);
  try {
    if (!takeKey(reporterState(), error)) return undefined;
    const page = window.location.hash || "/";
    const detail = reportDetail(where, page, navigator.userAgent, stack ?? error.stack);
    const report = await api.reportUiError(error.message, detail);
    return report?.text ?? undefined;
  } catch {
    // Failures of the reporting itself are ignored: there is nowhere left to report them.
    return undefined;
  }
}

/** Reports uncaught errors and unhandled rejections of the window, once per window. */
export function installErrorReporter(): void {
  const state = reporterState();
  if (state.installed) return;
  state.installed = true;
  window.addEventListener("error", (event) => {
    void reportPageError(event.error ?? event.message, "uncaught error");
  });
  window.addEventListener("unhandledrejection", (event) => {
    void reportPageError(event.reason, "unhandled promise rejection");
  });
}
