// Idle workers look towards the leader during their awe moment.
import { useCallback, useEffect, useLayoutEffect, useRef, type RefObject } from "react";
import { GAZE_LIMIT_PX } from "./teamRules";

export function useLeaderGaze(root: RefObject<HTMLDivElement | null>) {
  const frame = useRef(0);
  const update = useCallback(() => {
    cancelAnimationFrame(frame.current);
    frame.current = requestAnimationFrame(() => {
      const page = root.current;
      const leader = page?.querySelector(".team-node.leader .bot-avatar");
      if (!page || !leader) return;
      const box = leader.getBoundingClientRect();
      const center = box.left + box.width / 2;
      for (const avatar of page.querySelectorAll<HTMLElement>(".bot-avatar.awe")) {
        const own = avatar.getBoundingClientRect();
        if (own.width <= 0) continue;
        const offset = (((center - (own.left + own.width / 2)) * 100) / own.width / 4).toFixed(1);
        const px = Math.min(GAZE_LIMIT_PX, Math.max(-GAZE_LIMIT_PX, Number(offset)));
        avatar.style.setProperty("--gaze-x", `${px.toFixed(1)}px`);
      }
    });
  }, [root]);
  useLayoutEffect(update);
  useEffect(() => {
    if (!root.current) return;
    const observer = new ResizeObserver(update);
    observer.observe(root.current);
    return () => {
      observer.disconnect();
      cancelAnimationFrame(frame.current);
    };
  }, [root, update]);
}
