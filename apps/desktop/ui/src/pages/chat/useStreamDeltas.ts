// The open chat's streamed deltas placed into its messages. The first delta of a task is placed
// at once; the ones after it are held and placed together once the task's events are handled,
// or before the next other event. Events arrive in batches, so a long list is walked twice per
// batch instead of once per delta.
import { useCallback, useMemo, useRef, type Dispatch, type SetStateAction } from "react";
import { flushSync } from "react-dom";
import type { ChatMessageRecord } from "../../types";
import { placeDeltas, startsText, type Delta } from "./chatChanges";

export function useStreamDeltas(setMessages: Dispatch<SetStateAction<ChatMessageRecord[]>>) {
  // The deltas held since the first of the current task; none between tasks.
  const unplaced = useRef<Map<string, Delta[]> | null>(null);

  /** Places the held deltas; called before any event other than a delta is handled. */
  const placeHeld = useCallback(() => {
    const deltas = unplaced.current;
    if (!deltas || deltas.size === 0) return;
    unplaced.current = new Map();
    setMessages((list) => placeDeltas(list, deltas));
  }, [setMessages]);

  const endTask = useCallback(() => {
    placeHeld();
    unplaced.current = null;
  }, [placeHeld]);

  /** Takes a delta of the open chat. */
  const take = useCallback(
    (event: Delta) => {
      const deltas = unplaced.current;
      if (!deltas) {
        // The task's first delta is placed at once; the first words of a text are also rendered
        // at once, before the batches queued behind them.
        const place = () => setMessages((list) => placeDeltas(list, new Map([[event.message_id, [event]]])));
        if (startsText(event)) flushSync(place);
        else place();
        unplaced.current = new Map();
        queueMicrotask(endTask);
      } else {
        const pieces = deltas.get(event.message_id);
        if (pieces) pieces.push(event);
        else deltas.set(event.message_id, [event]);
      }
    },
    [setMessages, endTask],
  );

  return useMemo(() => ({ placeHeld, take }), [placeHeld, take]);
}
