// Work the page can do later: after the next frame is painted, at the browser's next idle moment.

/** Runs `run` once, after the next frame has been painted and when the page is next idle; the
 *  answer cancels it while it is still waiting. */
export function afterPaintWhenIdle(run: () => void): () => void {
  let frame = 0;
  let timer = 0;
  let idle = 0;
  frame = requestAnimationFrame(() => {
    // The frame is painted once the task that follows its callbacks runs.
    timer = window.setTimeout(() => {
      timer = 0;
      if (typeof window.requestIdleCallback === "function") idle = window.requestIdleCallback(run);
      else run();
    }, 0);
    frame = 0;
  });
  return () => {
    if (frame) cancelAnimationFrame(frame);
    if (timer) window.clearTimeout(timer);
    if (idle) window.cancelIdleCallback(idle);
  };
}
