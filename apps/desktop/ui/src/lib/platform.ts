// What the page can tell about the system it runs on, from the user agent.

function userAgent(): string {
  return typeof navigator === "undefined" ? "" : navigator.userAgent;
}

/** The command-key sign on Apple systems, "Ctrl+" elsewhere; callers append the key. */
export function shortcutModifier(agent: string = userAgent()): string {
  return /Mac|iPhone|iPad/.test(agent) ? "⌘" : "Ctrl+";
}

export function fileManagerName(agent: string = userAgent()): string {
  if (agent.includes("Windows")) return "File Explorer";
  if (agent.includes("Mac")) return "Finder";
  return "the file manager";
}

export function prefersReducedMotion(): boolean {
  return (
    typeof window !== "undefined" &&
    typeof window.matchMedia === "function" &&
    window.matchMedia("(prefers-reduced-motion: reduce)").matches
  );
}
