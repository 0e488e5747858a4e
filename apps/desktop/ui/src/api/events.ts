// App events: the window's event bridge in desktop mode, the server's event stream in browser mode.
import type {
  AppSettings,
  ChatMessageRecord,
  ChatStage,
  CheckId,
  Compaction,
  ContextState,
  Task,
  ToolAction,
  Workspace,
} from "../types";
import { findDesktopBridge } from "./bridge";

/** The members of each app event besides its `type`, as the back end sends them. */
export interface AppEventMembers {
  workspace_opened: { workspace: Workspace };
  workspace_closed: { id: string };
  workspace_updated: { workspace: Workspace };
  workspace_removed: { id: string };
  settings_changed: { settings: AppSettings };
  files_changed: { workspace_id: string; paths: string[] };
  git_changed: { workspace_id: string };
  providers_changed: object;
  compat_progress: { provider_id: string; model_id: string; check: CheckId };
  compat_finished: { provider_id: string; model_id: string };
  team_changed: object;
  chat_stage: { session_id: string; message_id: string; stage: ChatStage };
  chat_delta: {
    session_id: string;
    message_id: string;
    content: string;
    reasoning: string;
    /** UTF-16 length of the message's content before this piece. */
    content_at: number;
    /** UTF-16 length of the message's reasoning before this piece. */
    reasoning_at: number;
  };
  context_changed: { state: ContextState };
  compaction_added: { compaction: Compaction };
  task_updated: { task: Task };
  task_deleted: { id: string };
  tool_action_updated: { action: ToolAction };
  chat_message_started: { message: ChatMessageRecord };
  chat_finished: { message: ChatMessageRecord };
}

export type AppEventType = keyof AppEventMembers;

/** One app event; handlers narrow it on `type`. */
export type AppEvent = { [T in AppEventType]: { type: T } & AppEventMembers[T] }[AppEventType];

/** The app event of one type. */
export type AppEventOf<T extends AppEventType> = Extract<AppEvent, { type: T }>;

export interface EventEnvelope {
  version: number;
  event: AppEvent;
}

export type EventHandler = (event: AppEvent) => void;

export const APP_EVENT = "praxle://event";
const SUPPORTED_VERSION = 1;
export const RECONNECT_FIRST_MS = 1000;
export const RECONNECT_MAX_MS = 30000;

const bridge = findDesktopBridge();

// Every event of the page goes first to the feeds, the page-wide stores that handlers read while
// they handle it, then to the handlers in the order they subscribed. One channel carries them:
// a single listener on the window's bridge, or the browser's event stream.
const feeds: EventHandler[] = [];
const subscribers = new Set<EventHandler>();
let bridgeListener: Promise<() => Promise<void>> | null = null;
// The listener's stop function once the bridge gave it.
let stopListener: (() => Promise<void>) | null = null;

function deliver(envelope: EventEnvelope) {
  if (envelope?.version !== SUPPORTED_VERSION) {
    console.warn(`Ignoring event with unsupported version ${envelope?.version}`, envelope);
    return;
  }
  const event = envelope.event;
  for (const feed of feeds) feed(event);
  for (const subscriber of [...subscribers]) subscriber(event);
}

/** Opens the page's channel if it is not open: resolves once it delivers. */
function openChannel(): Promise<unknown> {
  if (!bridge) {
    startStream();
    return Promise.resolve();
  }
  if (!bridgeListener) {
    const listening = bridge.listen(APP_EVENT, (payload) => deliver(payload as EventEnvelope));
    bridgeListener = listening;
    listening.then(
      (stop) => {
        if (bridgeListener === listening) stopListener = stop;
      },
      () => {
        if (bridgeListener === listening) bridgeListener = null;
      },
    );
  }
  return bridgeListener;
}

/** The window's listener stops with the last subscription; the browser's stream stays. */
function closeChannelIfIdle() {
  if (!bridgeListener || subscribers.size > 0 || feeds.length > 0) return;
  const listening = bridgeListener;
  const stop = stopListener;
  bridgeListener = null;
  stopListener = null;
  if (stop) void stop();
  else void listening.then((unlisten) => unlisten());
}

// The browser's event-stream client: one per page, idle until the first subscription.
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
      // A message that is not JSON is dropped; the stream stays open.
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

/**
 * Calls the handler with every app event, after the feeds; resolves to a function that stops it.
 */
export async function subscribeEvents(handler: EventHandler): Promise<() => void> {
  // A wrapper of its own, so the same handler subscribed twice is called twice.
  const subscriber: EventHandler = (event) => handler(event);
  subscribers.add(subscriber);
  try {
    await openChannel();
  } catch (error) {
    subscribers.delete(subscriber);
    throw error;
  }
  return () => {
    subscribers.delete(subscriber);
    closeChannelIfIdle();
  };
}

/**
 * Hands every app event to `feed` before any handler sees it, for the life of the page: a store
 * that handlers read, such as the streamed text of replies, is then current while they run.
 */
export function feedEvents(feed: EventHandler): void {
  feeds.push(feed);
  void openChannel().catch((error) => console.error("Could not listen to app events", error));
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
