// The chats of one workspace and which of them is open: listed at mount and on retry, listed
// again after changes, and kept in a ref as well so that callbacks read the newest list.
import { useCallback, useEffect, useRef, useState } from "react";
import { api, errorText } from "../../api";
import type { ChatSession } from "../../types";

type ListChange = (list: ChatSession[]) => ChatSession[];

/** A ref that is true while the component is mounted. */
export function useLive() {
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  return live;
}

export function useChatList(workspaceId: string, retryCount: number) {
  const [sessions, setSessionsState] = useState<ChatSession[]>([]);
  const [sessionsFor, setSessionsFor] = useState<string | null>(null);
  const [activeId, setActiveId] = useState<string | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const activeNow = useRef<string | null>(null);
  const sessionsNow = useRef<ChatSession[]>([]);
  // Counts the list's changes: an answer to a listing started before the latest is dropped.
  const listGeneration = useRef(0);
  const live = useLive();

  const setSessions = useCallback((change: ListChange) => {
    sessionsNow.current = change(sessionsNow.current);
    setSessionsState(sessionsNow.current);
  }, []);

  /** A change made here: listings under way when it was made no longer apply. */
  const changeList = useCallback(
    (change: ListChange) => {
      listGeneration.current += 1;
      setSessions(change);
    },
    [setSessions],
  );

  const open = useCallback((id: string | null) => {
    activeNow.current = id;
    setActiveId(id);
  }, []);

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
    [workspaceId, setSessions, live],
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

  const replaceSession = useCallback(
    (chat: ChatSession) => setSessions((list) => list.map((s) => (s.id === chat.id ? chat : s))),
    [setSessions],
  );

  /** Lists the chats again when a message starts in a chat that is not listed, once per chat. */
  const refreshedFor = useRef(new Set<string>());
  const noticeChat = useCallback(
    (sessionId: string) => {
      if (sessionsNow.current.some((s) => s.id === sessionId) || refreshedFor.current.has(sessionId)) return;
      refreshedFor.current.add(sessionId);
      refreshList();
    },
    [refreshList],
  );

  const remove = useCallback(
    async (id: string) => {
      await api.deleteSession(id);
      changeList((list) => list.filter((s) => s.id !== id));
      if (activeNow.current === id) open(sessionsNow.current[0]?.id ?? null);
      refreshList();
    },
    [open, refreshList, changeList],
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
    listError,
    activeId,
    activeNow,
    sessionsNow,
    open,
    openSession,
    changeList,
    refreshList,
    replaceSession,
    noticeChat,
    remove,
  };
}

export type ChatList = ReturnType<typeof useChatList>;
