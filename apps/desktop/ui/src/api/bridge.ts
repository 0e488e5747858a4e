// The desktop window's shell injects this object into our page before any script runs. It is
// absent in a plain browser, which is how the client tells the two modes apart.

export interface DesktopBridge {
  /** Calls a back-end command or a shell plugin command; rejects with the command's error value. */
  invoke(command: string, args: object): Promise<unknown>;
  /** Listens to a window event; resolves with a function that stops listening. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => Promise<void>>;
  /** "software" when the window paints without a GPU. */
  painting?: "gpu" | "software";
}

declare global {
  interface Window {
    __PRAXLE__?: DesktopBridge;
  }
}

export function findDesktopBridge(): DesktopBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__PRAXLE__;
}
