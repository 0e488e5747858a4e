// Motion that costs nothing where nobody sees it. Every animation stops while the page is hidden;
// elements that keep moving (status dots, the streaming cursor, anything marked `data-motion`)
// stop while they are out of sight, marked `data-offscreen` for the stylesheet. Where the window
// paints without a GPU, the document carries `data-painting="software"` and the stylesheet runs
// the idle decoration at a few frames a second: there each frame is painted on the CPU.
import { findDesktopBridge } from "../api/bridge";

/** Elements with animations that run for as long as they are shown. */
export const MOVING = ".status-dot, .chat-cursor, [data-motion]";

export function installMotionControl(doc: Document = document): () => void {
  const root = doc.documentElement;
  if (findDesktopBridge()?.painting === "software") root.dataset.painting = "software";
  const syncHidden = () => root.classList.toggle("motion-paused", doc.visibilityState === "hidden");
  doc.addEventListener("visibilitychange", syncHidden);
  syncHidden();
  const stopHidden = () => doc.removeEventListener("visibilitychange", syncHidden);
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
