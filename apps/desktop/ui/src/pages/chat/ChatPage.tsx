// The Chat tab of a workspace view: the chat list, the header with the model and the chat's
// mode, the message list with its action cards, and the composer with its controls.
import { Lightbulb, MessageSquarePlus, Trash2 } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties } from "react";
import { Link, useNavigate } from "react-router-dom";
import { api, errorText, isCommandError, isUnreachable, onResync } from "../../api";
import { ActionCard } from "../../actions/ActionCard";
import { ModeControl } from "../../actions/ModeControl";
import type { ModeValue } from "../../actions/actionText";
import { askConfirm } from "../../components/confirm";
import { ErrorAlert } from "../../components/feedback";
import { ResizeHandle, useElementWidth, usePaneWidth } from "../../components/paneHooks";
import { fitPaneWidth } from "../../components/panes";
import { lastModel, ModelPicker, type ModelChoice } from "../../data/ModelPicker";
import { modelLabel } from "../../data/models";
import { useModelProfiles, useTeam } from "../../data/team";
import { relativeTime } from "../../lib/format";
import { FileLinkContext } from "../../markdown/Markdown";
import type { FileLink } from "../../markdown/fileLinks";
import { useApp } from "../../state/AppProvider";
import { chatDrafts, reportUnsentChat, type ChatDrafts } from "../../state/unsaved";
import type { ChatMessageRecord, ChatSession, Compaction, Task, Thinking, ToolAction } from "../../types";
import {
  announcements,
  FOLLOW_WITHIN_PX,
  longMessageNotice,
  NEW_CHAT_MEASURE_CHARS,
  OLDER_WITHIN_PX,
  parseBrainstorm,
  queuedAndUnread,
  snapshotOf,
  stoppedAfterSteps,
  stricter,
  workersOwn,
  type Snapshot,
} from "./chatRules";
import { MessageGroup, CompactionMarker } from "./ChatMessage";
import { ContextRing, SkillsMenu, TeamStatus, ThinkingPicker } from "./controls";
import { LONG_DRAFT_CHARS, LongDraft, takeLongPaste } from "./LongDraft";
import { SaveDesignDialog } from "./SaveDesignDialog";
import { useChat, type ChatDefaults } from "./useChat";

const LIST_DEFAULT_PX = 190;
const LIST_MIN_PX = 140;
const LIST_MAX_PX = 420;
const CHAT_MIN_PX = 440;
const CONTINUE_TEXT = "Continue where you left off.";

const NEW_CHAT_DEFAULTS: ChatDefaults = {
  mode: "chat",
  skills: [],
  access: "agent",
  approval: "manual",
  thinking: "default",
};

/** Groups by a key, keeping the previous list object while its members are the same objects. */
function useStableGroups<T>(items: T[], keyOf: (item: T) => string): Map<string, T[]> {
  const previous = useRef(new Map<string, T[]>());
  return useMemo(() => {
    const next = new Map<string, T[]>();
    for (const item of items) {
      const key = keyOf(item);
      const list = next.get(key);
      if (list) list.push(item);
      else next.set(key, [item]);
    }
    for (const [key, list] of next) {
      const old = previous.current.get(key);
      if (old && old.length === list.length && old.every((x, i) => x === list[i])) next.set(key, old);
    }
    previous.current = next;
    return next;
  }, [items]);
}

export function ChatPage({
  workspaceId,
  openRequest,
  visible,
}: {
  workspaceId: string;
  openRequest: { id: string; n: number } | null;
  visible: boolean;
}) {
  const chat = useChat(workspaceId);
  const { providers } = useApp();
  const team = useTeam();
  const profiles = useModelProfiles();
  const navigate = useNavigate();
  const { active, activeId, messages, actions, streaming } = chat;

  const [pickedModel, setPickedModel] = useState<ModelChoice | null>(() => lastModel());
  const [drafts, setDraftsState] = useState<ChatDrafts>(() => chatDrafts.read(workspaceId));
  const draftsNow = useRef(drafts);
  const [defaults, setDefaults] = useState<ChatDefaults>(NEW_CHAT_DEFAULTS);
  const [error, setErrorState] = useState<string | null>(null);
  const errorFor = useRef<string | null>(null);
  const [blockingTask, setBlockingTask] = useState<Task | null>(null);
  const [saveDesignFor, setSaveDesignFor] = useState<ChatMessageRecord | null>(null);
  const [showJump, setShowJump] = useState(false);
  const [announcement, setAnnouncement] = useState({ text: "", n: 0 });
  const [newChatLimit, setNewChatLimit] = useState<number | null>(null);

  const setDrafts = useCallback((change: (d: ChatDrafts) => ChatDrafts) => {
    draftsNow.current = change(draftsNow.current);
    setDraftsState(draftsNow.current);
  }, []);

  // Drafts go back to the registry with the listed chats, so drafts of vanished chats drop.
  useEffect(() => {
    chatDrafts.write(workspaceId, drafts, chat.sessionsKnown ? chat.sessions.map((s) => s.id) : undefined);
    const known = new Set(chat.sessions.map((s) => s.id));
    const busy = Object.entries(drafts).some(([key, text]) => text.trim() !== "" && (key === "" || known.has(key)));
    reportUnsentChat(workspaceId, busy);
  }, [drafts, chat.sessions, chat.sessionsKnown, workspaceId]);
  useEffect(() => () => reportUnsentChat(workspaceId, false), [workspaceId]);

  useEffect(() => {
    if (openRequest) chat.openSession(openRequest.id);
  }, [openRequest]);

  // The picked model follows the open chat's.
  useEffect(() => {
    if (active?.provider_id) setPickedModel({ providerId: active.provider_id, modelId: active.model_id });
  }, [activeId, active?.provider_id, active?.model_id]);

  const showError = useCallback(
    (text: string) => {
      errorFor.current = chat.openNow();
      setErrorState(text);
    },
    [chat],
  );
  const clearError = () => {
    setErrorState(null);
    setBlockingTask(null);
  };

  // Opening a chat resets the defaults, the scroll state and an error raised elsewhere.
  const follow = useRef(true);
  const lastScrollTop = useRef(0);
  useEffect(() => {
    if (activeId) setDefaults(NEW_CHAT_DEFAULTS);
    follow.current = true;
    lastScrollTop.current = 0;
    setShowJump(false);
    if (errorFor.current !== activeId) {
      setErrorState(null);
      setBlockingTask(null);
    }
  }, [activeId]);

  useEffect(
    () =>
      onResync(() => {
        setErrorState((text) => (text && isUnreachable({ message: text }) ? null : text));
      }),
    [],
  );

  const leader = team.config.leader;
  const teamFailed = !team.loaded && team.loadError !== null;
  const model: ModelChoice | null = !team.loaded
    ? null
    : leader
      ? { providerId: leader.provider_id, modelId: leader.model_id }
      : pickedModel && pickedModel.modelId
        ? pickedModel
        : null;

  const settings = active
    ? {
        mode: active.mode,
        skills: active.skills,
        access: active.access,
        approval: active.approval,
        thinking: active.thinking,
      }
    : defaults;
  const draftKey = activeId ?? "";
  const draft = drafts[draftKey] ?? "";

  const failure = useCallback(
    async (failed: unknown) => {
      if (isCommandError(failed) && failed.code === "busy" && failed.message.includes("changing this workspace")) {
        try {
          const tasks = await api.listTasks();
          const task = tasks.find(
            (t) =>
              t.workspace_id === workspaceId &&
              !t.job_type &&
              (t.status === "running" || t.status === "waiting_for_approval"),
          );
          if (task) {
            showError(
              task.status === "waiting_for_approval"
                ? `The task “${task.title}” is waiting for your approval and holds this workspace. Wait for it, or switch this chat to Plan.`
                : `The task “${task.title}” is changing this workspace. Wait for it, or switch this chat to Plan.`,
            );
            setBlockingTask(task);
            return;
          }
        } catch {
          // Without the task list the back end's own text is shown.
        }
      }
      showError(errorText(failed));
    },
    [showError, workspaceId],
  );

  async function sendText(typed: string) {
    const trimmed = typed.trim();
    if (!trimmed || !model) return;
    const { command, text } = parseBrainstorm(typed);
    const key = chat.openNow() ?? "";
    const newChat = key === "";
    const used = defaults;
    let created: string | null = null;
    clearError();
    setDrafts((d) => ({ ...d, [key]: "" }));
    follow.current = true;
    let sendDefaults = defaults;
    try {
      if (command && settings.mode !== "brainstorm") {
        sendDefaults = { ...defaults, mode: "brainstorm" };
        if (active) {
          try {
            chat.replaceSession(await api.setSessionMode(active.id, "brainstorm"));
          } catch (failed) {
            showError(errorText(failed));
          }
        } else {
          setDefaults(sendDefaults);
        }
      }
      if (text === "") return;
      if (chat.streaming && (await chat.queue(text))) return;
      await chat.send(text, model, sendDefaults, (id) => {
        created = id;
      });
    } catch (failed) {
      if (newChat && chat.openNow() === null) setDefaults(used);
      const target = newChat ? (created ?? "") : key;
      setDrafts((d) => {
        const meanwhile = d[target] ?? "";
        return { ...d, [target]: meanwhile ? `${typed}\n${meanwhile}` : typed };
      });
      await failure(failed);
    }
  }

  async function continueReply() {
    if (!model || streaming || !active) return;
    follow.current = true;
    clearError();
    try {
      await chat.send(CONTINUE_TEXT, model, defaults, () => {});
    } catch (failed) {
      await failure(failed);
    }
  }

  async function changeMode(next: ModeValue) {
    if (!active) {
      setDefaults((d) => ({ ...d, ...next }));
      return;
    }
    const id = active.id;
    const steps: Array<() => Promise<ChatSession>> = [];
    const access = next.access !== active.access ? () => api.setSessionAccess(id, next.access) : null;
    const approval = next.approval !== active.approval ? () => api.setSessionApproval(id, next.approval) : null;
    if (approval && stricter(next.approval, active.approval)) {
      steps.push(approval);
      if (access) steps.push(access);
    } else {
      if (access) steps.push(access);
      if (approval) steps.push(approval);
    }
    try {
      for (const step of steps) chat.replaceSession(await step());
    } catch (failed) {
      showError(errorText(failed));
    }
  }

  async function changeSetting(change: () => Promise<ChatSession>) {
    try {
      chat.replaceSession(await change());
      return true;
    } catch (failed) {
      showError(errorText(failed));
      return false;
    }
  }

  const changeThinking = (thinking: Thinking) =>
    active
      ? void changeSetting(() => api.setSessionThinking(active.id, thinking))
      : setDefaults((d) => ({ ...d, thinking }));
  const changeSkills = async (skills: string[]) => {
    if (!active) {
      setDefaults((d) => ({ ...d, skills }));
      return true;
    }
    return changeSetting(() => api.setSessionSkills(active.id, skills));
  };
  const stopBrainstorming = () =>
    active
      ? void changeSetting(() => api.setSessionMode(active.id, "chat"))
      : setDefaults((d) => ({ ...d, mode: "chat" }));

  async function stop() {
    try {
      await chat.stop();
    } catch (failed) {
      showError(`Could not stop the reply, so it may still be running: ${errorText(failed)}`);
    }
  }
  async function compact() {
    try {
      await chat.compact();
    } catch (failed) {
      if (!(isCommandError(failed) && failed.code === "cancelled")) showError(errorText(failed));
    }
  }

  async function removeChat(session: ChatSession) {
    const yes = await askConfirm({
      title: "Delete this chat?",
      message: `"${session.title}"`,
      detail: "Its messages are deleted. This can't be undone.",
      confirmLabel: "Delete",
      danger: true,
    });
    if (!yes) return;
    try {
      await chat.remove(session.id);
      setDrafts((d) => {
        const next = { ...d };
        delete next[session.id];
        return next;
      });
    } catch (failed) {
      showError(`Could not delete the chat: ${errorText(failed)}`);
    }
  }

  // The long-message notice: in the new-chat state the picked model's window is asked for.
  const measureNewChat = !activeId && draft.length > NEW_CHAT_MEASURE_CHARS;
  const limitProvider = model?.providerId;
  const limitModel = model?.modelId;
  useEffect(() => {
    setNewChatLimit(null);
    if (!measureNewChat || !limitProvider || !limitModel) return;
    let live = true;
    api.listModels(limitProvider).then(
      (models) => {
        if (live) setNewChatLimit(models.find((m) => m.id === limitModel)?.context_length ?? null);
      },
      // Without the model list a new chat's draft has no limit, so it gets no long-message notice.
      () => {},
    );
    return () => {
      live = false;
    };
  }, [measureNewChat, limitProvider, limitModel]);
  const notice = useMemo(
    () => longMessageNotice(draft, activeId ? chat.context?.limit : measureNewChat ? newChatLimit : null),
    [draft, activeId, chat.context?.limit, measureNewChat, newChatLimit],
  );

  // Screen-reader announcements of finished replies and new approvals.
  const snapshot = useRef<Snapshot | null>(null);
  const label = active?.provider_id
    ? modelLabel(profiles, { provider_id: active.provider_id, model_id: active.model_id })
    : (active?.model_id ?? "");
  useEffect(() => {
    // Until the chat's first page is in, there is nothing to compare against: the first
    // snapshot taken after it is the one that announces nothing.
    if (!chat.loaded) {
      snapshot.current = null;
      return;
    }
    const next = snapshotOf(activeId, messages, actions);
    const text = announcements(snapshot.current, next, messages, actions, label);
    snapshot.current = next;
    if (text) setAnnouncement((a) => ({ text, n: a.n + 1 }));
  }, [messages, actions, activeId, chat.loaded]);

  // Scrolling.
  const list = useRef<HTMLDivElement>(null);
  const end = useRef<HTMLDivElement>(null);
  const frame = useRef<number | null>(null);
  const dragging = useRef(false);
  const touchY = useRef<number | null>(null);
  const scrollToEnd = useCallback(() => {
    if (frame.current !== null) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = null;
      end.current?.scrollIntoView({ block: "end" });
    });
  }, []);
  useEffect(
    () => () => {
      if (frame.current !== null) cancelAnimationFrame(frame.current);
    },
    [],
  );

  useEffect(() => {
    if (!visible) return;
    if (follow.current) scrollToEnd();
    else if (streaming) setShowJump(true);
  }, [messages, actions, visible, streaming, scrollToEnd]);

  useEffect(() => {
    const root = list.current;
    if (!root || typeof ResizeObserver === "undefined") return;
    const sized = new ResizeObserver(() => {
      if (follow.current && visible) scrollToEnd();
    });
    sized.observe(root);
    for (const child of root.children) sized.observe(child);
    const added = new MutationObserver((records) => {
      for (const record of records) {
        record.addedNodes.forEach((node) => node instanceof Element && sized.observe(node));
        record.removedNodes.forEach((node) => node instanceof Element && sized.unobserve(node));
      }
    });
    added.observe(root, { childList: true });
    return () => {
      sized.disconnect();
      added.disconnect();
    };
  }, [visible, scrollToEnd, activeId]);

  useEffect(() => {
    const up = () => {
      dragging.current = false;
    };
    window.addEventListener("pointerup", up);
    window.addEventListener("pointercancel", up);
    return () => {
      window.removeEventListener("pointerup", up);
      window.removeEventListener("pointercancel", up);
    };
  }, []);

  // Older pages keep the visible text in place.
  const anchor = useRef<{ top: number; height: number } | null>(null);
  const beforeOlder = useCallback(() => {
    const root = list.current;
    if (root) anchor.current = { top: root.scrollTop, height: root.scrollHeight };
  }, []);
  useLayoutEffect(() => {
    const root = list.current;
    const held = anchor.current;
    if (!root || !held) return;
    anchor.current = null;
    root.scrollTop = held.top + (root.scrollHeight - held.height);
    lastScrollTop.current = root.scrollTop;
  }, [messages]);

  const maybeOlder = useCallback(() => {
    const root = list.current;
    if (!root || !visible || !chat.hasOlder || chat.loadingOlder || chat.olderError) return;
    if (root.clientHeight === 0) return;
    const fills = root.scrollHeight > root.clientHeight;
    if (!fills || (!follow.current && root.scrollTop < OLDER_WITHIN_PX)) chat.loadOlder(beforeOlder);
  }, [visible, chat, beforeOlder]);
  const firstId = messages[0]?.id;
  useEffect(() => {
    maybeOlder();
  }, [firstId, visible, chat.hasOlder, chat.loadingOlder, chat.olderError]);

  const onScroll = () => {
    const root = list.current;
    if (!root) return;
    const distance = root.scrollHeight - root.scrollTop - root.clientHeight;
    if (distance < FOLLOW_WITHIN_PX) {
      follow.current = true;
      setShowJump(false);
    } else if (dragging.current && root.scrollTop < lastScrollTop.current) {
      follow.current = false;
    }
    lastScrollTop.current = root.scrollTop;
    if (!follow.current && root.scrollTop < OLDER_WITHIN_PX) maybeOlder();
  };
  const stopFollowing = () => {
    follow.current = false;
  };

  // Groups of actions and compaction markers.
  const shownActions = useMemo(() => actions.filter((a) => !workersOwn(a)), [actions]);
  const actionGroups = useStableGroups<ToolAction>(actions, (a) => a.message_id);
  const shownGroups = useStableGroups<ToolAction>(shownActions, (a) => a.message_id);
  const markerGroups = useStableGroups<Compaction>(chat.compactions, (c) => c.first_kept_message_id);
  const loadedIds = useMemo(() => new Set(messages.map((m) => m.id)), [messages]);
  const looseMarkers =
    messages.length > 0 && !chat.hasOlder
      ? chat.compactions.filter((c) => !loadedIds.has(c.first_kept_message_id))
      : [];
  const waitingElsewhere = shownActions.filter(
    (a) => (a.status === "running" || a.status === "awaiting_approval") && !loadedIds.has(a.message_id),
  );
  const { queued, unread } = useMemo(() => queuedAndUnread(messages, streaming), [messages, streaming]);
  const lastMessage = messages.at(-1);
  const continueShown = !streaming && stoppedAfterSteps(lastMessage);
  const saveDesign = useCallback((message: ChatMessageRecord) => setSaveDesignFor(message), []);
  const onContinue = useCallback(() => void continueReply(), [model, streaming, active]);

  const openFile = useCallback(
    (link: FileLink) => navigate("/workspace", { state: { open: link.path, line: link.line } }),
    [navigate],
  );

  // Layout.
  const pane = usePaneWidth("chat-sessions", LIST_DEFAULT_PX, LIST_MIN_PX, LIST_MAX_PX);
  const [measure, width] = useElementWidth();
  const fitted = width > 0 ? fitPaneWidth(width, pane.width, LIST_MIN_PX, CHAT_MIN_PX) : pane.width;
  const stacked = fitted === null;
  const style = stacked ? undefined : ({ gridTemplateColumns: `${fitted}px minmax(0, 1fr)` } as CSSProperties);

  if (providers.length === 0) {
    return (
      <div className="chat chat-empty">
        <p className="hint">
          Add a model server on the <Link to="/models">Models</Link> page to start chatting.
        </p>
      </div>
    );
  }

  const placeholder = !team.loaded
    ? teamFailed
      ? "The team could not be loaded"
      : "Loading…"
    : !model
      ? "Pick a model first"
      : streaming
        ? "Add a message: the AI reads it at its next step"
        : `Message ${model.modelId}`;
  const chatModelLabel = (ref: { provider_id: string; model_id: string }) => modelLabel(profiles, ref);
  const movedFromLeader =
    leader && active && (active.provider_id !== leader.provider_id || active.model_id !== leader.model_id);
  const server = leader ? providers.find((p) => p.id === leader.provider_id) : undefined;

  return (
    <FileLinkContext.Provider value={openFile}>
      <div ref={measure} className={`chat${stacked ? " stacked" : ""}`} style={style}>
        <aside className="chat-sessions" aria-label="Chats">
          <button type="button" className="new-chat" onClick={() => chat.startNew()}>
            <MessageSquarePlus size={15} aria-hidden="true" /> New chat
          </button>
          <ul className="chat-session-list">
            {chat.sessions.map((session) => (
              <li key={session.id} className={`chat-session${session.id === activeId ? " active" : ""}`}>
                <button type="button" className="chat-session-open" onClick={() => chat.open(session.id)}>
                  <span className="chat-session-title">
                    {session.mode === "brainstorm" && (
                      <Lightbulb size={13} aria-label="Brainstorm" role="img" className="brainstorm-mark" />
                    )}
                    {session.title}
                  </span>
                  <span className="chat-session-time">{relativeTime(session.updated_at)}</span>
                </button>
                <button
                  type="button"
                  className="icon-button chat-session-delete"
                  aria-label={`Delete chat ${session.title}`}
                  title="Delete chat"
                  onClick={() => void removeChat(session)}
                >
                  <Trash2 size={14} aria-hidden="true" />
                </button>
              </li>
            ))}
          </ul>
        </aside>
        {!stacked && <ResizeHandle pane={{ ...pane, width: fitted ?? pane.width }} label="Resize the chat list" />}
        <section className="chat-main" aria-label="Chat">
          <header className="chat-header">
            {leader ? (
              <span
                className="chat-leader"
                title="Chats in a workspace use the team's leader, which hands jobs to the workers"
              >
                {chatModelLabel(leader)} on {server?.name ?? "a removed server"} <Link to="/team">Change</Link>
              </span>
            ) : (
              team.loaded && <ModelPicker value={pickedModel} onChange={setPickedModel} disabled={streaming} />
            )}
            {movedFromLeader && active && (
              <span className="hint">
                This chat ran on{" "}
                {active.provider_id
                  ? chatModelLabel({ provider_id: active.provider_id, model_id: active.model_id })
                  : active.model_id}
                . Your next message moves it to the leader.
              </span>
            )}
            {settings.mode === "brainstorm" && (
              <>
                <span
                  className="badge brainstorm"
                  title="Praxle guides this chat towards an agreed design before any code"
                >
                  <Lightbulb size={13} aria-hidden="true" /> Brainstorming
                </span>
                <button type="button" className="link-button" title="Back to a normal chat" onClick={stopBrainstorming}>
                  Stop brainstorming
                </button>
              </>
            )}
            <SkillsMenu chatKey={draftKey} attached={settings.skills} onChange={changeSkills} />
            {active && !active.provider_id && (
              <span className="hint warning">This chat's provider was deleted; pick another model.</span>
            )}
          </header>
          {chat.loadError && <ErrorAlert message={chat.loadError} retry={chat.retryLoad} />}
          {teamFailed && (
            <ErrorAlert
              message={`Could not load the team, so this chat can't tell which model to use: ${team.loadError}`}
              retry={() => void team.refresh()}
            />
          )}
          <div
            ref={list}
            className="chat-log"
            role="log"
            aria-label="Messages"
            aria-live="off"
            tabIndex={0}
            onScroll={onScroll}
            onWheel={(event) => {
              if (event.deltaY < 0) stopFollowing();
            }}
            onKeyDown={(event) => {
              if (["ArrowUp", "PageUp", "Home"].includes(event.key) || (event.key === " " && event.shiftKey)) {
                stopFollowing();
              }
            }}
            onTouchStart={(event) => {
              touchY.current = event.touches[0]?.clientY ?? null;
            }}
            onTouchMove={(event) => {
              const y = event.touches[0]?.clientY;
              if (touchY.current !== null && y !== undefined && y > touchY.current) stopFollowing();
              touchY.current = y ?? null;
            }}
            onPointerDown={(event) => {
              if (event.target === event.currentTarget) dragging.current = true;
            }}
          >
            {messages.length === 0 && !chat.loadError && (
              <p className="hint chat-hint">
                {settings.mode === "brainstorm"
                  ? "Describe your idea. Praxle asks one question at a time and helps you agree a design before any code is written."
                  : "Ask anything. Enter sends, Shift+Enter adds a line. Start with /brainstorm to talk an idea through to a design first."}
              </p>
            )}
            {chat.olderError && <ErrorAlert message={chat.olderError} retry={() => chat.loadOlder(beforeOlder)} />}
            {messages.map((message, index) => (
              <MessageGroup
                key={message.id}
                message={message}
                stage={chat.stages[message.id]}
                queued={queued.has(message.id)}
                unread={unread.has(message.id)}
                markers={markerGroups.get(message.id)}
                actions={actionGroups.get(message.id)}
                shownActions={shownGroups.get(message.id)}
                replying={streaming}
                last={index === messages.length - 1}
                continueShown={continueShown && index === messages.length - 1}
                limitNote={
                  continueShown &&
                  index === messages.length - 1 &&
                  message.content.includes("the limit set in Settings")
                }
                canContinue={model !== null}
                onContinue={onContinue}
                designShown={
                  settings.mode === "brainstorm" &&
                  message.role === "assistant" &&
                  message.status === "complete" &&
                  !message.notice &&
                  message.content.trim() !== ""
                }
                onSaveDesign={saveDesign}
              />
            ))}
            {looseMarkers.map((c) => (
              <CompactionMarker key={c.id} compaction={c} />
            ))}
            {waitingElsewhere.map((action) => (
              <ActionCard key={action.id} action={action} replying={streaming} />
            ))}
            <div ref={end} className="chat-end" />
          </div>
          {chat.loadingOlder && (
            <p role="status" className="hint chat-older">
              Loading older messages…
            </p>
          )}
          {showJump && (
            <button
              type="button"
              className={`chat-activity-glow${streaming ? " live" : ""}`}
              aria-label="New text below: jump to the end"
              onClick={() => {
                follow.current = true;
                setShowJump(false);
                end.current?.scrollIntoView({ block: "end" });
              }}
            >
              ↓
            </button>
          )}
          {(error || chat.compactionsError) && (
            <div role="alert" className="alert chat-error">
              {error}
              {blockingTask && (
                <>
                  {" "}
                  <Link to="/queue">Open the Queue</Link>
                </>
              )}
              {error && chat.compactionsError ? " " : ""}
              {chat.compactionsError}
            </div>
          )}
          <div className="composer">
            {draft.length > LONG_DRAFT_CHARS ? (
              <LongDraft
                text={draft}
                onSend={() => void sendText(draft)}
                onClear={() => setDrafts((d) => ({ ...d, [draftKey]: "" }))}
              />
            ) : (
              <textarea
                aria-label="Message"
                rows={3}
                value={draft}
                placeholder={placeholder}
                onChange={(event) => {
                  const text = event.target.value;
                  setDrafts((d) => ({ ...d, [draftKey]: text }));
                }}
                onPaste={(event) => takeLongPaste(event, (text) => setDrafts((d) => ({ ...d, [draftKey]: text })))}
                onKeyDown={(event) => {
                  if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
                    event.preventDefault();
                    void sendText(draft);
                  }
                }}
              />
            )}
            <div className="composer-buttons">
              <button
                type="button"
                className="primary"
                disabled={draft.trim() === "" || !model}
                title={streaming ? "The AI reads this at its next step, without stopping" : undefined}
                onClick={() => void sendText(draft)}
              >
                Send
              </button>
              {streaming && (
                <button type="button" onClick={() => void stop()}>
                  Stop
                </button>
              )}
            </div>
          </div>
          {team.loaded && !model && draft.trim() !== "" && (
            <p role="status" className="hint">
              This can't be sent yet: no model is picked. Choose a server and a model at the top of the chat.
            </p>
          )}
          {notice && <p className="hint long-message">{notice}</p>}
          <footer className="composer-controls">
            <ThinkingPicker value={settings.thinking} onChange={changeThinking} />
            <ModeControl
              value={{ access: settings.access, approval: settings.approval }}
              onChange={(v) => void changeMode(v)}
            />
            <TeamStatus
              workspaceId={workspaceId}
              team={team.config}
              running={team.running}
              model={model ? { provider_id: model.providerId, model_id: model.modelId } : null}
              access={settings.access}
            />
            {chat.context && (
              <ContextRing
                state={chat.context}
                running={streaming}
                onCompact={() => void compact()}
                onStop={streaming ? undefined : () => void stop()}
              />
            )}
          </footer>
          {/* The region stays in place and only its content is replaced, so screen readers,
              which read changes inside a live region they already know, announce each text,
              the same one again too. */}
          <div className="visually-hidden" role="status" aria-live="polite" aria-atomic="true">
            <span key={announcement.n}>{announcement.text}</span>
          </div>
        </section>
      </div>
      {saveDesignFor && (
        <SaveDesignDialog
          workspaceId={workspaceId}
          title={active?.title ?? "design"}
          content={saveDesignFor.content}
          onClose={() => setSaveDesignFor(null)}
        />
      )}
    </FileLinkContext.Provider>
  );
}
