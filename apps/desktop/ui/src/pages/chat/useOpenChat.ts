// The open chat's loaded window: its messages and tool actions, its context state and
// compactions, the stages of its replies, and its older pages. One loader reads a chat when it
// opens and again when the page may have missed events; events that come while a page is being
// read are applied to it as well once it arrives.
import { useCallback, useEffect, useMemo, useRef, useState, type RefObject } from "react";
import { flushSync } from "react-dom";
import { api, errorText } from "../../api";
import type { ChatMessageRecord, ChatStage, Compaction, ContextState, MessagePage, ToolAction } from "../../types";
import { appendUnlessPresent, prependPage, replaceOrAppend, type Change } from "./chatChanges";
import { streamBuffer } from "./streamBuffer";
import { useLive } from "./useChatList";

interface PendingLoad {
  sessionId: string;
  messages: Change<ChatMessageRecord>[] | null;
  actions: Change<ToolAction>[] | null;
  older?: boolean;
}

interface Load {
  sessionId: string;
  /** The first message of the page; the newest page when null. */
  from: string | null;
  /**
   * Opening a chat shows its failures and lets a context event that came meanwhile win; a reload
   * changes nothing on failure, as the next event or resync reads again, and gives way to any
   * load started after it.
   */
  opening: boolean;
  /** Whether answers still belong to the open chat. */
  current: () => boolean;
}

export function useOpenChat(activeId: string | null, activeNow: RefObject<string | null>, retryCount: number) {
  const [messages, setMessages] = useState<ChatMessageRecord[]>([]);
  const [actions, setActions] = useState<ToolAction[]>([]);
  const [context, setContext] = useState<ContextState | null>(null);
  const [compactions, setCompactions] = useState<Compaction[]>([]);
  const [stages, setStages] = useState<Record<string, ChatStage>>({});
  const [olderFor, setOlderFor] = useState<string | null>(null);
  const [loadingOlder, setLoadingOlder] = useState(false);
  const [olderError, setOlderError] = useState<string | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [compactionsError, setCompactionsError] = useState<string | null>(null);
  // The chat whose messages are in place: its first page applied, or created here.
  const [loadedFor, setLoadedFor] = useState<string | null>(null);

  const freshSession = useRef<string | null>(null);
  const pendingLoad = useRef<PendingLoad | null>(null);
  const olderToken = useRef<object | null>(null);
  const firstLoadedId = useRef<string | null>(null);
  const contextEventFor = useRef<string | null>(null);
  const live = useLive();

  const mergeCompactions = useCallback((sessionId: string, answer: Compaction[]) => {
    setCompactions((held) => [
      ...answer,
      ...held.filter((c) => c.session_id === sessionId && !answer.some((a) => a.id === c.id)),
    ]);
  }, []);

  const readContext = useCallback((sessionId: string, opening: boolean, current: () => boolean) => {
    api.contextState(sessionId).then(
      (state) => {
        if (current() && !(opening && contextEventFor.current === sessionId)) setContext(state);
      },
      (error) => {
        if (opening) console.error("Could not load the context state", error);
      },
    );
  }, []);

  const load = useCallback(
    ({ sessionId, from, opening, current }: Load) => {
      const record: PendingLoad = { sessionId, messages: [], actions: [] };
      pendingLoad.current = record;
      const endLoad = () => {
        record.messages = null;
        record.actions = null;
        if (pendingLoad.current === record) pendingLoad.current = null;
      };
      const place = (page: MessagePage) => {
        setOlderFor((record.older ?? page.has_older) ? sessionId : null);
        let list = page.messages;
        for (const change of record.messages ?? []) list = change(list);
        setMessages(streamBuffer.merge(list));
        let acts = page.actions;
        for (const change of record.actions ?? []) acts = change(acts);
        setActions(acts);
        setLoadedFor(sessionId);
        setLoadError(null);
      };
      api.messagePage(sessionId, from ? { from } : {}).then(
        (page: MessagePage) => {
          if (current() && (opening || pendingLoad.current === record)) {
            // The page of a chat being opened is rendered at once, before the window paints the
            // frame it came in, so the chat's first frame is its last screen.
            if (opening) flushSync(() => place(page));
            else place(page);
          }
          endLoad();
        },
        (error) => {
          if (opening && current()) setLoadError(`Could not load this chat: ${errorText(error)}`);
          endLoad();
        },
      );
      readContext(sessionId, opening, current);
      api.compactions(sessionId).then(
        (answer) => {
          if (!current()) return;
          mergeCompactions(sessionId, answer);
          setCompactionsError(null);
        },
        (error) => {
          if (!opening) return;
          console.error("Could not load the compactions", error);
          if (current()) setCompactionsError(`Could not load where this chat was compacted: ${errorText(error)}`);
        },
      );
    },
    [readContext, mergeCompactions],
  );

  const clearWindow = () => {
    setMessages([]);
    setActions([]);
    setContext(null);
    setCompactions([]);
  };

  // Opening a chat.
  useEffect(() => {
    let cancelled = false;
    const current = () => !cancelled;
    setLoadError(null);
    setOlderFor(null);
    setLoadingOlder(false);
    setOlderError(null);
    olderToken.current = null;
    pendingLoad.current = null;
    const sessionId = activeId;
    const fresh = sessionId !== null && freshSession.current === sessionId;
    setLoadedFor(fresh ? sessionId : null);
    if (fresh) {
      // Created here: its window is in place, empty, and the stages its first reply sent are kept.
      freshSession.current = null;
      readContext(sessionId, true, current);
    } else {
      setStages({});
      clearWindow();
      setCompactionsError(null);
      contextEventFor.current = null;
      if (sessionId) load({ sessionId, from: null, opening: true, current });
    }
    return () => {
      cancelled = true;
    };
  }, [activeId, retryCount, load, readContext]);

  /** Reads the open chat's loaded window again, from its first loaded message on. */
  const reload = useCallback(() => {
    const sessionId = activeNow.current;
    if (!sessionId) return;
    setStages({});
    load({
      sessionId,
      from: firstLoadedId.current,
      opening: false,
      current: () => activeNow.current === sessionId && live.current,
    });
  }, [activeNow, live, load]);

  /** A chat created here opens with an empty window, without reading it. */
  const startFresh = useCallback((sessionId: string) => {
    clearWindow();
    freshSession.current = sessionId;
  }, []);

  /** Applies a change to the open chat's messages, and to the page being read for it. */
  const changeMessages = useCallback((sessionId: string, change: Change<ChatMessageRecord>) => {
    setMessages(change);
    const pending = pendingLoad.current;
    if (pending && pending.sessionId === sessionId && pending.messages) pending.messages.push(change);
  }, []);

  const changeActions = useCallback((sessionId: string, change: Change<ToolAction>) => {
    setActions(change);
    const pending = pendingLoad.current;
    if (pending && pending.sessionId === sessionId && pending.actions) pending.actions.push(change);
  }, []);

  const loading = useCallback(() => pendingLoad.current !== null, []);

  const stageChanged = useCallback((messageId: string, stage: ChatStage) => {
    setStages((s) => ({ ...s, [messageId]: stage }));
  }, []);

  const stageEnded = useCallback((messageId: string) => {
    setStages((s) => {
      if (!(messageId in s)) return s;
      const next = { ...s };
      delete next[messageId];
      return next;
    });
  }, []);

  const contextChanged = useCallback((state: ContextState) => {
    contextEventFor.current = state.session_id;
    setContext(state);
  }, []);

  const compactionAdded = useCallback((compaction: Compaction) => {
    setCompactions(appendUnlessPresent(compaction));
  }, []);

  const actionChanged = useCallback(
    (action: ToolAction) => changeActions(action.session_id, replaceOrAppend(action)),
    [changeActions],
  );

  // Derived values.
  const openMessages = useMemo(() => messages.filter((m) => m.session_id === activeId), [messages, activeId]);
  const openActions = useMemo(() => actions.filter((a) => a.session_id === activeId), [actions, activeId]);
  // Read by the loaders that run from events and effects after this render.
  firstLoadedId.current = openMessages[0]?.id ?? null;
  const openCompactions = useMemo(() => compactions.filter((c) => c.session_id === activeId), [compactions, activeId]);
  const allStages = useMemo(() => {
    const merged: Record<string, ChatStage> = {};
    for (const message of openMessages) if (message.stage) merged[message.id] = message.stage;
    return { ...merged, ...stages };
  }, [openMessages, stages]);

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
    [activeNow, olderFor],
  );

  return {
    setMessages,
    messages: openMessages,
    actions: openActions,
    context: context && context.session_id === activeId ? context : null,
    compactions: openCompactions,
    compactionsError,
    stages: allStages,
    loaded: activeId !== null && loadedFor === activeId,
    loadError,
    hasOlder: olderFor !== null && olderFor === activeId,
    loadingOlder,
    olderError,
    loadOlder,
    reload,
    loading,
    startFresh,
    changeMessages,
    actionChanged,
    stageChanged,
    stageEnded,
    contextChanged,
    compactionAdded,
  };
}

export type OpenChat = ReturnType<typeof useOpenChat>;
