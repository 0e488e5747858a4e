// The React side of the event channel.
import { useEffect, useRef } from "react";
import { subscribeEvents, type EventHandler } from "./events";

/** Subscribes to app events for the life of the calling component. */
export function useAppEvents(handler: EventHandler): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    const subscription = subscribeEvents((event) => latest.current(event));
    return () => {
      void subscription.then((stop) => stop());
    };
  }, []);
}
