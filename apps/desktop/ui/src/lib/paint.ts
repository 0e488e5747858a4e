// Work that waits for the page to be painted.

/** Runs `run` once the next frame has been painted and the one after it has begun, so that a long
 *  task `run` starts holds back neither; the answer cancels it while it waits. */
export function afterNextPaint(run: () => void): () => void {
  let timer = 0;
  // The callbacks of a frame run before it is painted, the task after those of the next one once
  // that frame's callbacks are done.
  let frame = requestAnimationFrame(() => {
    frame = requestAnimationFrame(() => {
      timer = window.setTimeout(run, 0);
    });
  });
  return () => {
    cancelAnimationFrame(frame);
    window.clearTimeout(timer);
  };
}
