// App events: the window's event bridge in desktop mode, the server's event stream in browser mode.
import { findDesktopBridge } from "./bridge";

export interface AppEvent {
  type: string;
  [member: string]: unknown;
}

export interface EventEnvelope {
  version: number;
  event: AppEvent;
}

export type EventHandler = (event: AppEvent) => void;
type EnvelopeHandler = (envelope: EventEnvelope) => void;

export const APP_EVENT = "praxle://event";
const SUPPORTED_VERSION = 1;
export const RECONNECT_FIRST_MS = 1000;
export const RECONNECT_MAX_MS = 30000;

const bridge = findDesktopBridge();

function unwrap(handler: EventHandler): EnvelopeHandler {
  return (envelope) => {
    if (envelope?.version === SUPPORTED_VERSION) {
      handler(envelope.event);
      return;
    }
    console.warn(`Ignoring event with unsupported version ${envelope?.version}`, envelope);
  };
}

// The browser's event-stream client: one per page, idle until the first subscription.
const subscribers = new Set<EnvelopeHandler>();
const resyncListeners = new Set<() => void>();
const connectionListeners = new Set<(connected: boolean) => void>();
let stream: EventSource | null = null;
let started = false;
let lost = false;
let reconnectTimer: ReturnType<typeof setTimeout> | null = null;
let reconnectDelay = RECONNECT_FIRST_MS;

function tellConnection(connected: boolean) {
  for (const listener of [...connectionListeners]) listener(connected);
}

function deliver(envelope: EventEnvelope) {
  for (const subscriber of [...subscribers]) subscriber(envelope);
}

function resync() {
  for (const listener of [...resyncListeners]) listener();
  deliver({ version: SUPPORTED_VERSION, event: { type: "team_changed" } });
  deliver({ version: SUPPORTED_VERSION, event: { type: "providers_changed" } });
}

function connect() {
  if (reconnectTimer !== null) {
    clearTimeout(reconnectTimer);
    reconnectTimer = null;
  }
  stream?.close();
  const source = new EventSource("/api/events");
  stream = source;
  source.onopen = () => {
    reconnectDelay = RECONNECT_FIRST_MS;
    tellConnection(true);
    if (lost) {
      lost = false;
      resync();
    }
  };
  source.onmessage = (message: MessageEvent) => {
    let envelope: EventEnvelope;
    try {
      envelope = JSON.parse(message.data);
    } catch {
      return;
    }
    deliver(envelope);
  };
  source.addEventListener("resync", () => resync());
  source.onerror = () => {
    lost = true;
    tellConnection(false);
    // While the stream retries by itself there is nothing to do; once it gave up, we retry.
    if (source.readyState === EventSource.CLOSED && stream === source) {
      const delay = reconnectDelay;
      reconnectDelay = Math.min(reconnectDelay * 2, RECONNECT_MAX_MS);
      reconnectTimer = setTimeout(() => {
        reconnectTimer = null;
        connect();
      }, delay);
    }
  };
}

function reconnectNow() {
  lost = true;
  connect();
}

function startStream() {
  if (started) return;
  started = true;
  connect();
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") reconnectNow();
  });
  window.addEventListener("online", () => {
    if (document.visibilityState === "visible") reconnectNow();
  });
  window.addEventListener("offline", () => {
    lost = true;
    tellConnection(false);
  });
}

/** Calls the handler with every app event; resolves to a function that stops it. */
export async function subscribeEvents(handler: EventHandler): Promise<() => void> {
  const wrapped = unwrap(handler);
  if (bridge) {
    const unlisten = await bridge.listen(APP_EVENT, (payload) => wrapped(payload as EventEnvelope));
    return () => {
      void unlisten();
    };
  }
  subscribers.add(wrapped);
  startStream();
  return () => {
    subscribers.delete(wrapped);
  };
}

/** Runs the listener after the browser's event stream came back or the server asked to resync. */
export function onResync(listener: () => void): () => void {
  resyncListeners.add(listener);
  return () => {
    resyncListeners.delete(listener);
  };
}

/** Tells the listener when the browser's event stream opens (true) or is lost (false). */
export function onConnectionChange(listener: (connected: boolean) => void): () => void {
  connectionListeners.add(listener);
  return () => {
    connectionListeners.delete(listener);
  };
}
