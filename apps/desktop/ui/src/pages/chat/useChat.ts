// The chat controller of one workspace view, composed of the workspace's chat list, the open
// chat's loaded window, the placing of streamed deltas and sending; this module routes the app
// events to them and hands the page one controller object that changes only with its values.
import { useCallback, useEffect, useMemo, useState } from "react";
import { onResync, useAppEvents, type AppEvent } from "../../api";
import { appendUnlessPresent, replaceOrAppend } from "./chatChanges";
import { streamBuffer, feedStreamBuffer } from "./streamBuffer";
import { useChatList } from "./useChatList";
import { useOpenChat } from "./useOpenChat";
import { useSend } from "./useSend";
import { useStreamDeltas } from "./useStreamDeltas";

export type { ChatDefaults, ModelChoice } from "./useSend";

export function useChat(workspaceId: string) {
  feedStreamBuffer();

  const [retryCount, setRetryCount] = useState(0);
  const list = useChatList(workspaceId, retryCount);
  const { activeId, activeNow, open, refreshList, noticeChat } = list;
  const openChat = useOpenChat(activeId, activeNow, retryCount);
  const { reload, loading, changeMessages } = openChat;
  const deltas = useStreamDeltas(openChat.setMessages);
  const { send, queue, stop, compact } = useSend(workspaceId, list, openChat);

  useEffect(
    () =>
      onResync(() => {
        refreshList(true);
        reload();
      }),
    [refreshList, reload],
  );

  const handle = (event: AppEvent) => {
    const openId = activeNow.current;
    if (event.type !== "chat_delta") deltas.placeHeld();
    switch (event.type) {
      case "chat_stage":
        // Kept by message, whichever chat is open: the first stage of a reply in a chat made by
        // this send may come before the send's answer opens that chat.
        openChat.stageChanged(event.message_id, event.stage);
        break;
      case "chat_delta":
        if (event.session_id !== openId) break;
        deltas.take(event);
        // The buffer was fed this delta before this handler: a gap it found is read again.
        if (streamBuffer.hasGap(event.message_id) && !loading()) reload();
        break;
      case "chat_message_started": {
        const message = event.message;
        noticeChat(message.session_id);
        if (message.session_id === openId) changeMessages(openId, appendUnlessPresent(message));
        break;
      }
      case "tool_action_updated":
        if (event.action.session_id === openId) openChat.actionChanged(event.action);
        break;
      case "context_changed":
        if (event.state.session_id === openId) openChat.contextChanged(event.state);
        break;
      case "compaction_added":
        if (event.compaction.session_id === openId) openChat.compactionAdded(event.compaction);
        break;
      case "chat_finished": {
        const message = event.message;
        openChat.stageEnded(message.id);
        if (message.session_id === openId) changeMessages(openId, replaceOrAppend(message));
        refreshList();
        break;
      }
    }
  };
  useAppEvents(handle);

  const retryLoad = useCallback(() => setRetryCount((n) => n + 1), []);
  const openNow = useCallback(() => activeNow.current, [activeNow]);
  const startNew = useCallback(() => open(null), [open]);

  const { sessions, sessionsKnown, listError, openSession, replaceSession, remove } = list;
  const {
    messages,
    actions,
    context,
    compactions,
    compactionsError,
    stages,
    loaded,
    loadError,
    hasOlder,
    loadingOlder,
    olderError,
    loadOlder,
  } = openChat;
  const streaming =
    messages.some((m) => m.status === "streaming") ||
    actions.some((a) => a.status === "running" || a.status === "awaiting_approval");
  const active = useMemo(() => sessions.find((s) => s.id === activeId) ?? null, [sessions, activeId]);

  return useMemo(
    () => ({
      sessions,
      sessionsKnown,
      active,
      activeId,
      loaded,
      messages,
      hasOlder,
      loadingOlder,
      olderError,
      loadOlder,
      actions,
      context,
      compactions,
      compactionsError,
      loadError: loadError ?? listError,
      retryLoad,
      streaming,
      stages,
      openNow,
      open,
      openSession,
      startNew,
      send,
      queue,
      stop,
      compact,
      remove,
      replaceSession,
    }),
    [
      sessions,
      sessionsKnown,
      active,
      activeId,
      loaded,
      messages,
      hasOlder,
      loadingOlder,
      olderError,
      loadOlder,
      actions,
      context,
      compactions,
      compactionsError,
      loadError,
      listError,
      retryLoad,
      streaming,
      stages,
      openNow,
      open,
      openSession,
      startNew,
      send,
      queue,
      stop,
      compact,
      remove,
      replaceSession,
    ],
  );
}

export type ChatController = ReturnType<typeof useChat>;
