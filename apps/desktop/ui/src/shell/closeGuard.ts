// Guards against losing unsaved work when the window or the browser tab closes.
import { remoteMode, SHELL_COMMANDS } from "../api";
import { findDesktopBridge } from "../api/bridge";
import { confirmLeaveUnsaved, hasAnythingUnsent, hasUnsavedWork } from "../state/unsaved";
import { reportPageError } from "./reporter";

export const CLOSE_REQUESTED_EVENT = "praxle://close-requested";

/** Whether the browser should ask before the page goes. */
export function browserLeaveNeedsPrompt(unsavedWork: boolean, anythingUnsent: boolean): boolean {
  return unsavedWork || anythingUnsent;
}

/**
 * Runs one close request of the desktop window: the window goes when nothing unsaved would be
 * lost or the user agrees. Requests that come while the question shows are dropped.
 */
export function closeRequestHandler(ask: () => Promise<boolean>, destroy: () => Promise<unknown>) {
  let asking = false;
  return async () => {
    if (asking) return;
    asking = true;
    try {
      if (await ask()) await destroy();
    } finally {
      asking = false;
    }
  };
}

/** Installs the guard for this page mode; returns its remover. */
export function installCloseGuard(): () => void {
  if (remoteMode) {
    const onBeforeUnload = (event: BeforeUnloadEvent) => {
      if (!browserLeaveNeedsPrompt(hasUnsavedWork(), hasAnythingUnsent())) return;
      event.preventDefault();
      event.returnValue = "";
    };
    window.addEventListener("beforeunload", onBeforeUnload);
    return () => window.removeEventListener("beforeunload", onBeforeUnload);
  }
  const bridge = findDesktopBridge();
  if (!bridge) return () => {};
  const handler = closeRequestHandler(
    () => confirmLeaveUnsaved(),
    () => bridge.invoke(SHELL_COMMANDS.destroyWindow, {}),
  );
  // None of these may fail in a working window, so each failure becomes a problem report.
  const listening = bridge
    .listen(CLOSE_REQUESTED_EVENT, () => {
      handler().catch((error) => void reportPageError(error, "window close"));
    })
    .catch((error) => {
      void reportPageError(error, "close guard");
      return null;
    });
  return () => {
    void listening.then((stop) => stop?.()).catch((error) => void reportPageError(error, "close guard removal"));
  };
}
