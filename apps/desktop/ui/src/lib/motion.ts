// Motion that costs nothing where nobody sees it. Every animation stops while the page is hidden;
// elements that keep moving (status dots, the streaming cursor, anything marked `data-motion`)
// stop while they are out of sight, marked `data-offscreen` for the stylesheet. Where the window
// paints without a GPU, the document carries `data-painting="software"` and the stylesheet runs
// the idle decoration at a few frames a second: there each frame is painted on the CPU. The
// decoration itself (the logo, the live dots, the robots) rests while nobody is at the window:
// from the moment the window loses focus, or once no input came for `IDLE_MS`; the root then
// carries `motion-idle` until the next input or focus.
import { findDesktopBridge } from "../api/bridge";

/** Elements with animations that run for as long as they are shown. */
export const MOVING = ".status-dot, .chat-cursor, [data-motion]";

/** How long the window may go without input before its decoration rests. */
export const IDLE_MS = 5000;

const INPUT_EVENTS = ["pointerdown", "pointermove", "keydown", "wheel", "touchstart", "focus"] as const;

// Marks the root `motion-idle` while the window has no focus or saw no input for IDLE_MS. One
// timer at a time: input only notes its time, and the timer, when it fires early, waits out the rest.
function installIdleRest(doc: Document, root: HTMLElement): () => void {
  const view = doc.defaultView;
  if (!view) return () => {};
  let lastInput = Date.now();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const check = () => {
    const left = lastInput + IDLE_MS - Date.now();
    if (left > 0) {
      timer = setTimeout(check, left);
      return;
    }
    timer = undefined;
    root.classList.add("motion-idle");
  };
  const input = () => {
    lastInput = Date.now();
    root.classList.remove("motion-idle");
    if (timer === undefined) timer = setTimeout(check, IDLE_MS);
  };
  const away = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    root.classList.add("motion-idle");
  };
  const options = { capture: true, passive: true };
  for (const type of INPUT_EVENTS) view.addEventListener(type, input, options);
  view.addEventListener("blur", away);
  timer = setTimeout(check, IDLE_MS);
  return () => {
    if (timer !== undefined) clearTimeout(timer);
    for (const type of INPUT_EVENTS) view.removeEventListener(type, input, options);
    view.removeEventListener("blur", away);
    root.classList.remove("motion-idle");
  };
}

export function installMotionControl(doc: Document = document): () => void {
  const root = doc.documentElement;
  if (findDesktopBridge()?.painting === "software") root.dataset.painting = "software";
  const syncHidden = () => root.classList.toggle("motion-paused", doc.visibilityState === "hidden");
  doc.addEventListener("visibilitychange", syncHidden);
  syncHidden();
  const stopIdle = installIdleRest(doc, root);
  const stopHidden = () => {
    doc.removeEventListener("visibilitychange", syncHidden);
    stopIdle();
  };
  if (typeof IntersectionObserver === "undefined" || typeof MutationObserver === "undefined") return stopHidden;

  const sight = new IntersectionObserver((entries) => {
    for (const entry of entries) entry.target.toggleAttribute("data-offscreen", !entry.isIntersecting);
  });
  const each = (node: Node, act: (element: Element) => void) => {
    if (!(node instanceof Element)) return;
    if (node.matches(MOVING)) act(node);
    node.querySelectorAll(MOVING).forEach(act);
  };
  const changes = new MutationObserver((records) => {
    for (const record of records) {
      record.removedNodes.forEach((node) => each(node, (element) => sight.unobserve(element)));
      record.addedNodes.forEach((node) => each(node, (element) => sight.observe(element)));
    }
  });
  changes.observe(root, { childList: true, subtree: true });
  each(root, (element) => sight.observe(element));
  return () => {
    stopHidden();
    changes.disconnect();
    sight.disconnect();
  };
}
