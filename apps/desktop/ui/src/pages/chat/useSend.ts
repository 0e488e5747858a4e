// Sending in the open chat, or in a new one created for the message; queueing a message for the
// running reply, stopping it, and compacting the chat.
import { useCallback } from "react";
import { api, isCommandError } from "../../api";
import { appendUnlessPresent, placeSent } from "./chatChanges";
import type { ChatList } from "./useChatList";
import type { OpenChat } from "./useOpenChat";
import type { Access, Approval, SessionMode, Thinking } from "../../types";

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

export function useSend(workspaceId: string, list: ChatList, openChat: OpenChat) {
  const { activeNow, sessionsNow, open, changeList, refreshList, replaceSession } = list;
  const { setMessages, startFresh, changeMessages } = openChat;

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
          const first = chat;
          changeList((list) => [first, ...list.filter((s) => s.id !== first.id)]);
          startFresh(chat.id);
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
        if (activeNow.current === sessionId) changeMessages(sessionId, placeSent(user, assistant));
        refreshList();
      } catch (error) {
        if (created) {
          const id = created;
          try {
            const stored = await api.listMessages(id);
            if (stored.length === 0) {
              await api.deleteSession(id);
              changeList((list) => list.filter((s) => s.id !== id));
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
    [workspaceId, activeNow, sessionsNow, open, changeList, refreshList, replaceSession, startFresh, changeMessages],
  );

  const queue = useCallback(
    async (content: string) => {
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
    },
    [activeNow, setMessages],
  );

  const stop = useCallback(async () => {
    const sessionId = activeNow.current;
    if (sessionId) await api.cancelGeneration(sessionId);
  }, [activeNow]);

  const compact = useCallback(async () => {
    const sessionId = activeNow.current;
    if (sessionId) await api.compactSession(sessionId);
  }, [activeNow]);

  return { send, queue, stop, compact };
}
