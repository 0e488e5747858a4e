// The chat controller of one workspace view: the workspace's chats, the open chat's loaded window
// of messages and tool actions, its context state and compactions, and the stages of streaming
// replies; kept current from app events, with sending, queueing, stopping, compacting and
// deleting.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { api, errorText, isCommandError, onResync, useAppEvents, type AppEvent, type AppEventOf } from "../../api";
import type {
  Access,
  Approval,
  ChatMessageRecord,
  ChatSession,
  ChatStage,
  Compaction,
  ContextState,
  MessagePage,
  SessionMode,
  Thinking,
  ToolAction,
} from "../../types";
import { ensureStreamBuffer, placePiece, streamBuffer } from "./streamBuffer";

type Change<T> = (list: T[]) => T[];

interface PendingLoad {
  sessionId: string;
  messages: Change<ChatMessageRecord>[] | null;
  actions: Change<ToolAction>[] | null;
  older?: boolean;
}

export interface ModelChoice {
  providerId: string;
  modelId: string;
}

export interface ChatDefaults {
  mode: SessionMode;
  access: Access;
  approval: Approval;
  thinking: Thinking;
  skills: string[];
}

const appendUnlessPresent =
  <T extends { id: string }>(item: T): Change<T> =>
  (list) =>
    list.some((x) => x.id === item.id) ? list : [...list, item];

const replaceOrAppend =
  <T extends { id: string }>(item: T): Change<T> =>
  (list) => {
    const at = list.findIndex((x) => x.id === item.id);
    if (at < 0) return [...list, item];
    const next = list.slice();
    next[at] = item;
    return next;
  };

/** Messages and actions of a page put before the loaded ones, without repeating any. */
export function prependPage<T extends { id: string }>(page: T[], loaded: T[]): T[] {
  const known = new Set(loaded.map((x) => x.id));
  const fresh = page.filter((x) => !known.has(x.id));
  return fresh.length ? [...fresh, ...loaded] : loaded;
}

/** The send answer's two messages at the end, user first; a streamed copy of the reply wins. */
export function placeSent(user: ChatMessageRecord, assistant: ChatMessageRecord): Change<ChatMessageRecord> {
  return (list) => {
    const present = list.find((m) => m.id === assistant.id);
    const rest = list.filter((m) => m.id !== user.id && m.id !== assistant.id);
    return [...rest, user, present ?? streamBuffer.mergeMessage(assistant)];
  };
}

type Delta = AppEventOf<"chat_delta">;

/**
 * The deltas of one delivery placed into their messages, each message's in arrival order: one
 * pass over the list however many deltas came. Messages that are not loaded are left out.
 */
export function placeDeltas(list: ChatMessageRecord[], deltas: Map<string, Delta[]>): ChatMessageRecord[] {
  let next: ChatMessageRecord[] | null = null;
  for (let at = 0; at < list.length; at++) {
    const pieces = deltas.get(list[at].id);
    if (!pieces) continue;
    const message = list[at];
    let content = message.content;
    let reasoning = message.reasoning;
    for (const d of pieces) {
      if (d.content) content = placePiece(content, d.content_at, d.content);
      if (d.reasoning) reasoning = placePiece(reasoning, d.reasoning_at, d.reasoning);
    }
    if (content === message.content && reasoning === message.reasoning) continue;
    next ??= list.slice();
    next[at] = { ...message, content, reasoning };
  }
  return next ?? list;
}

/** Whether a delta holds the first words of its message's content or reasoning. */
export function startsText(delta: Delta): boolean {
  return (delta.content_at === 0 && delta.content !== "") || (delta.reasoning_at === 0 && delta.reasoning !== "");
}

export function useChat(workspaceId: string) {
  ensureStreamBuffer();

  const [sessions, setSessionsState] = useState<ChatSession[]>([]);
  const [sessionsFor, setSessionsFor] = useState<string | null>(null);
  const [activeId, setActiveId] = useState<string | null>(null);
  const [messages, setMessages] = useState<ChatMessageRecord[]>([]);
  const [actions, setActions] = useState<ToolAction[]>([]);
  const [context, setContext] = useState<ContextState | null>(null);
  const [compactions, setCompactions] = useState<Compaction[]>([]);
  const [stages, setStages] = useState<Record<string, ChatStage>>({});
  const [olderFor, setOlderFor] = useState<string | null>(null);
  const [loadingOlder, setLoadingOlder] = useState(false);
  const [olderError, setOlderError] = useState<string | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [compactionsError, setCompactionsError] = useState<string | null>(null);
  const [retryCount, setRetryCount] = useState(0);
  // The chat whose messages are in place: its first page applied, or created here.
  const [loadedFor, setLoadedFor] = useState<string | null>(null);

  const activeNow = useRef<string | null>(null);
  const sessionsNow = useRef<ChatSession[]>([]);
  const listGeneration = useRef(0);
  const refreshedFor = useRef(new Set<string>());
  const freshSession = useRef<string | null>(null);
  const pendingLoad = useRef<PendingLoad | null>(null);
  const olderToken = useRef<object | null>(null);
  const firstLoadedId = useRef<string | null>(null);
  const contextEventFor = useRef<string | null>(null);
  const live = useRef(true);
  // The open chat's deltas that came after the first of the current task: placed together once
  // the task's events are handled, or before the next other event. Events arrive in batches, so
  // a long list is walked twice per batch instead of once per delta. None between tasks.
  const unplaced = useRef<Map<string, Delta[]> | null>(null);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const setSessions = useCallback((change: (list: ChatSession[]) => ChatSession[]) => {
    sessionsNow.current = change(sessionsNow.current);
    setSessionsState(sessionsNow.current);
  }, []);

  const open = useCallback((id: string | null) => {
    activeNow.current = id;
    setActiveId(id);
  }, []);

  const queueMessages = (sessionId: string, change: Change<ChatMessageRecord>) => {
    const pending = pendingLoad.current;
    if (pending && pending.sessionId === sessionId && pending.messages) pending.messages.push(change);
  };
  const queueActions = (sessionId: string, change: Change<ToolAction>) => {
    const pending = pendingLoad.current;
    if (pending && pending.sessionId === sessionId && pending.actions) pending.actions.push(change);
  };

  const refreshList = useCallback(
    (quiet = false) => {
      const generation = ++listGeneration.current;
      api.listSessions(workspaceId).then(
        (list) => {
          if (!live.current || generation !== listGeneration.current) return;
          setSessions(() => list);
          setSessionsFor(workspaceId);
        },
        (error) => {
          if (!quiet) console.error("Could not refresh the chats", error);
        },
      );
    },
    [workspaceId, setSessions],
  );

  // The chat list, at mount and on retry.
  useEffect(() => {
    let cancelled = false;
    setListError(null);
    const generation = ++listGeneration.current;
    api.listSessions(workspaceId).then(
      (list) => {
        if (cancelled) return;
        const stale = generation !== listGeneration.current;
        if (!stale) {
          setSessions(() => list);
          setSessionsFor(workspaceId);
        }
        const openId = activeNow.current;
        if (openId && (stale || list.some((s) => s.id === openId))) return;
        open(list[0]?.id ?? null);
      },
      (error) => {
        if (!cancelled) setListError(`Could not load the chats: ${errorText(error)}`);
      },
    );
    return () => {
      cancelled = true;
    };
  }, [workspaceId, retryCount, open, setSessions]);

  const mergeCompactions = (sessionId: string, answer: Compaction[]) => {
    setCompactions((held) => [
      ...answer,
      ...held.filter((c) => c.session_id === sessionId && !answer.some((a) => a.id === c.id)),
    ]);
  };

  const applyPage = (record: PendingLoad, page: MessagePage) => {
    const older = record.older ?? page.has_older;
    setOlderFor(older ? record.sessionId : null);
    let list = page.messages;
    for (const change of record.messages ?? []) list = change(list);
    setMessages(streamBuffer.merge(list));
    let acts = page.actions;
    for (const change of record.actions ?? []) acts = change(acts);
    setActions(acts);
    setLoadedFor(record.sessionId);
  };

  const endLoad = (record: PendingLoad) => {
    record.messages = null;
    record.actions = null;
    if (pendingLoad.current === record) pendingLoad.current = null;
  };

  // Opening a chat.
  useEffect(() => {
    let cancelled = false;
    setLoadError(null);
    setStages({});
    setOlderFor(null);
    setLoadingOlder(false);
    setOlderError(null);
    olderToken.current = null;
    pendingLoad.current = null;
    const sessionId = activeId;
    setLoadedFor(freshSession.current === sessionId ? sessionId : null);
    if (!sessionId) {
      setMessages([]);
      setActions([]);
      setContext(null);
      setCompactions([]);
      setCompactionsError(null);
      return;
    }
    if (freshSession.current === sessionId) {
      freshSession.current = null;
      api.contextState(sessionId).then(
        (state) => {
          if (!cancelled && contextEventFor.current !== sessionId) setContext(state);
        },
        (error) => console.error("Could not load the context state", error),
      );
      return () => {
        cancelled = true;
      };
    }
    setMessages([]);
    setActions([]);
    setContext(null);
    setCompactions([]);
    setCompactionsError(null);
    contextEventFor.current = null;
    const record: PendingLoad = { sessionId, messages: [], actions: [] };
    pendingLoad.current = record;
    api.messagePage(sessionId).then(
      (page) => {
        if (!cancelled) applyPage(record, page);
        endLoad(record);
      },
      (error) => {
        if (!cancelled) setLoadError(`Could not load this chat: ${errorText(error)}`);
        endLoad(record);
      },
    );
    api.contextState(sessionId).then(
      (state) => {
        if (!cancelled && contextEventFor.current !== sessionId) setContext(state);
      },
      (error) => console.error("Could not load the context state", error),
    );
    api.compactions(sessionId).then(
      (answer) => {
        if (!cancelled) mergeCompactions(sessionId, answer);
      },
      (error) => {
        console.error("Could not load the compactions", error);
        if (!cancelled) setCompactionsError(`Could not load where this chat was compacted: ${errorText(error)}`);
      },
    );
    return () => {
      cancelled = true;
    };
  }, [activeId, retryCount]);

  const reload = useCallback(() => {
    const sessionId = activeNow.current;
    if (!sessionId) return;
    setStages({});
    const record: PendingLoad = { sessionId, messages: [], actions: [] };
    pendingLoad.current = record;
    const from = firstLoadedId.current;
    api.messagePage(sessionId, from ? { from } : {}).then(
      (page) => {
        if (pendingLoad.current === record && activeNow.current === sessionId && live.current) {
          applyPage(record, page);
          setLoadError(null);
        }
        endLoad(record);
      },
      () => endLoad(record),
    );
    api.contextState(sessionId).then(
      (state) => {
        if (activeNow.current === sessionId && live.current) setContext(state);
      },
      // Failures of a reload change nothing; the next event or resync reads again.
      () => {},
    );
    api.compactions(sessionId).then(
      (answer) => {
        if (activeNow.current !== sessionId || !live.current) return;
        mergeCompactions(sessionId, answer);
        setCompactionsError(null);
      },
      // Failures of a reload change nothing, the compactions error included.
      () => {},
    );
  }, []);

  useEffect(
    () =>
      onResync(() => {
        refreshList(true);
        reload();
      }),
    [refreshList, reload],
  );

  const placeUnplaced = useCallback(() => {
    const deltas = unplaced.current;
    if (!deltas || deltas.size === 0) return;
    unplaced.current = new Map();
    setMessages((list) => placeDeltas(list, deltas));
  }, []);
  const endTask = useCallback(() => {
    placeUnplaced();
    unplaced.current = null;
  }, [placeUnplaced]);

  const handle = (event: AppEvent) => {
    const openId = activeNow.current;
    if (event.type !== "chat_delta") placeUnplaced();
    switch (event.type) {
      case "chat_stage":
        if (event.session_id === openId) setStages((s) => ({ ...s, [event.message_id]: event.stage }));
        break;
      case "chat_delta": {
        if (event.session_id !== openId) break;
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
        if (streamBuffer.hasGap(event.message_id) && !pendingLoad.current) reload();
        break;
      }
      case "chat_message_started": {
        const message = event.message;
        if (
          !sessionsNow.current.some((s) => s.id === message.session_id) &&
          !refreshedFor.current.has(message.session_id)
        ) {
          refreshedFor.current.add(message.session_id);
          refreshList();
        }
        if (message.session_id === openId) {
          const change = appendUnlessPresent(message);
          setMessages(change);
          queueMessages(openId, change);
        }
        break;
      }
      case "tool_action_updated": {
        const action = event.action;
        if (action.session_id !== openId) break;
        const change = replaceOrAppend(action);
        setActions(change);
        queueActions(openId, change);
        break;
      }
      case "context_changed":
        if (event.state.session_id !== openId) break;
        contextEventFor.current = openId;
        setContext(event.state);
        break;
      case "compaction_added":
        if (event.compaction.session_id !== openId) break;
        setCompactions(appendUnlessPresent(event.compaction));
        break;
      case "chat_finished": {
        const message = event.message;
        setStages((s) => {
          if (!(message.id in s)) return s;
          const next = { ...s };
          delete next[message.id];
          return next;
        });
        if (message.session_id === openId) {
          const change = replaceOrAppend(message);
          setMessages(change);
          queueMessages(openId, change);
        }
        refreshList();
        break;
      }
    }
  };
  useAppEvents(handle);

  // Derived values.
  const openMessages = useMemo(() => messages.filter((m) => m.session_id === activeId), [messages, activeId]);
  const openActions = useMemo(() => actions.filter((a) => a.session_id === activeId), [actions, activeId]);
  firstLoadedId.current = openMessages[0]?.id ?? null;
  const openCompactions = useMemo(() => compactions.filter((c) => c.session_id === activeId), [compactions, activeId]);
  const allStages = useMemo(() => {
    const merged: Record<string, ChatStage> = {};
    for (const message of openMessages) if (message.stage) merged[message.id] = message.stage;
    return { ...merged, ...stages };
  }, [openMessages, stages]);
  const streaming =
    openMessages.some((m) => m.status === "streaming") ||
    openActions.some((a) => a.status === "running" || a.status === "awaiting_approval");
  const active = sessions.find((s) => s.id === activeId) ?? null;

  const loadOlder = useCallback(
    (beforeApply?: () => void) => {
      const sessionId = activeNow.current;
      const first = firstLoadedId.current;
      if (!sessionId || !first || olderFor !== sessionId || olderToken.current) return;
      const token = {};
      olderToken.current = token;
      setLoadingOlder(true);
      setOlderError(null);
      api.messagePage(sessionId, { before: first }).then(
        (page) => {
          if (olderToken.current !== token) return;
          beforeApply?.();
          const merged = streamBuffer.merge(page.messages);
          const messageChange: Change<ChatMessageRecord> = (list) => prependPage(merged, list);
          const actionChange: Change<ToolAction> = (list) => prependPage(page.actions, list);
          setMessages(messageChange);
          setActions(actionChange);
          setOlderFor(page.has_older ? sessionId : null);
          const pending = pendingLoad.current;
          if (pending && pending.sessionId === sessionId) {
            pending.messages?.push(messageChange);
            pending.actions?.push(actionChange);
            pending.older = page.has_older;
          }
          olderToken.current = null;
          setLoadingOlder(false);
        },
        (error) => {
          if (olderToken.current !== token) return;
          setOlderError(`Could not load older messages: ${errorText(error)}`);
          olderToken.current = null;
          setLoadingOlder(false);
        },
      );
    },
    [olderFor],
  );

  const replaceSession = useCallback(
    (chat: ChatSession) => setSessions((list) => list.map((s) => (s.id === chat.id ? chat : s))),
    [setSessions],
  );

  const send = useCallback(
    async (content: string, model: ModelChoice, defaults: ChatDefaults, onCreated: (id: string | null) => void) => {
      let sessionId = activeNow.current;
      let created: string | null = null;
      try {
        if (sessionId) {
          const chat = sessionsNow.current.find((s) => s.id === sessionId);
          if (chat && (chat.provider_id !== model.providerId || chat.model_id !== model.modelId)) {
            replaceSession(await api.setSessionModel(sessionId, model.providerId, model.modelId));
          }
        } else {
          let chat = await api.createSession(
            workspaceId,
            model.providerId,
            model.modelId,
            defaults.mode,
            defaults.access,
            defaults.skills,
          );
          created = chat.id;
          sessionId = chat.id;
          listGeneration.current += 1;
          const first = chat;
          setSessions((list) => [first, ...list.filter((s) => s.id !== first.id)]);
          setMessages([]);
          setActions([]);
          setCompactions([]);
          setContext(null);
          freshSession.current = chat.id;
          open(chat.id);
          onCreated(chat.id);
          if (defaults.approval !== chat.approval) {
            chat = await api.setSessionApproval(chat.id, defaults.approval);
            replaceSession(chat);
          }
          if (defaults.thinking && defaults.thinking !== chat.thinking) {
            chat = await api.setSessionThinking(chat.id, defaults.thinking);
            replaceSession(chat);
          }
        }
        const { user, assistant } = await api.sendMessage(sessionId, content);
        if (activeNow.current === sessionId) {
          const change = placeSent(user, assistant);
          setMessages(change);
          queueMessages(sessionId, change);
        }
        refreshList();
      } catch (error) {
        if (created) {
          const id = created;
          try {
            const stored = await api.listMessages(id);
            if (stored.length === 0) {
              await api.deleteSession(id);
              listGeneration.current += 1;
              setSessions((list) => list.filter((s) => s.id !== id));
              if (activeNow.current === id) open(null);
              onCreated(null);
            }
          } catch (cleanup) {
            console.error("Could not remove the empty chat", cleanup);
          }
        }
        throw error;
      }
    },
    [workspaceId, open, replaceSession, refreshList, setSessions],
  );

  const queue = useCallback(async (content: string) => {
    const sessionId = activeNow.current;
    if (!sessionId) return false;
    try {
      const message = await api.queueMessage(sessionId, content);
      if (activeNow.current === sessionId) setMessages(appendUnlessPresent(message));
      return true;
    } catch (error) {
      if (isCommandError(error) && error.code === "not_found") return false;
      throw error;
    }
  }, []);

  const stop = useCallback(async () => {
    const sessionId = activeNow.current;
    if (sessionId) await api.cancelGeneration(sessionId);
  }, []);

  const compact = useCallback(async () => {
    const sessionId = activeNow.current;
    if (sessionId) await api.compactSession(sessionId);
  }, []);

  const remove = useCallback(
    async (id: string) => {
      await api.deleteSession(id);
      listGeneration.current += 1;
      setSessions((list) => list.filter((s) => s.id !== id));
      if (activeNow.current === id) open(sessionsNow.current[0]?.id ?? null);
      refreshList();
    },
    [open, refreshList, setSessions],
  );

  const openSession = useCallback(
    (id: string | null) => {
      open(id);
      refreshList();
    },
    [open, refreshList],
  );

  return {
    sessions,
    sessionsKnown: sessionsFor === workspaceId,
    active,
    activeId,
    loaded: activeId !== null && loadedFor === activeId,
    messages: openMessages,
    hasOlder: olderFor !== null && olderFor === activeId,
    loadingOlder,
    olderError,
    loadOlder,
    actions: openActions,
    context: context && context.session_id === activeId ? context : null,
    compactions: openCompactions,
    compactionsError,
    loadError: loadError ?? listError,
    retryLoad: useCallback(() => setRetryCount((n) => n + 1), []),
    streaming,
    stages: allStages,
    openNow: useCallback(() => activeNow.current, []),
    open,
    openSession,
    startNew: useCallback(() => open(null), [open]),
    send,
    queue,
    stop,
    compact,
    remove,
    replaceSession,
  };
}

export type ChatController = ReturnType<typeof useChat>;
