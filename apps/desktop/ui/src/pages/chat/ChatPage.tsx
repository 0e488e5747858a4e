// The Chat tab of a workspace view: the chat list, the header with the model and the chat's
// mode, the message list with its action cards, and the composer with its controls.
import { useCallback, useEffect, useEffectEvent, useMemo, useRef, useState, type CSSProperties } from "react";
import { Link, useNavigate } from "react-router-dom";
import { api, errorText, isCommandError, isUnreachable, onResync } from "../../api";
import type { ModeValue } from "../../actions/actionText";
import { askConfirm } from "../../components/confirm";
import { ErrorAlert } from "../../components/feedback";
import { ResizeHandle, useElementWidth, usePaneWidth } from "../../components/paneHooks";
import { fitPaneWidth } from "../../components/panes";
import { lastModel, type ModelChoice } from "../../data/ModelPicker";
import { modelLabel } from "../../data/models";
import { useModelProfiles, useTeam } from "../../data/team";
import { FileLinkContext } from "../../markdown/Markdown";
import type { FileLink } from "../../markdown/fileLinks";
import { useApp } from "../../state/AppProvider";
import { chatDrafts, reportUnsentChat, type ChatDrafts } from "../../state/unsaved";
import type { ChatMessageRecord, ChatSession, ModelRef, Task, Thinking } from "../../types";
import {
  announcements,
  longMessageNotice,
  NEW_CHAT_MEASURE_CHARS,
  parseBrainstorm,
  snapshotOf,
  stricter,
  type Snapshot,
} from "./chatRules";
import { ChatComposer } from "./ChatComposer";
import { ChatHeader } from "./ChatHeader";
import { ChatSessions } from "./ChatSessions";
import { MessageLog } from "./MessageLog";
import { SaveDesignDialog } from "./SaveDesignDialog";
import { useChat, type ChatDefaults } from "./useChat";

const LIST_DEFAULT_PX = 190;
const LIST_MIN_PX = 140;
const LIST_MAX_PX = 420;
const CHAT_MIN_PX = 440;
const CONTINUE_TEXT = "Continue where you left off.";

/** The error shown above the composer; a lost connection's is cleared once the page is back. */
interface ChatError {
  text: string;
  unreachable: boolean;
}

const NEW_CHAT_DEFAULTS: ChatDefaults = {
  mode: "chat",
  skills: [],
  access: "agent",
  approval: "manual",
  thinking: "default",
};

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
  const { active, activeId, messages, actions, streaming, openNow, send, replaceSession } = chat;

  const [pickedModel, setPickedModel] = useState<ModelChoice | null>(() => lastModel());
  const [drafts, setDraftsState] = useState<ChatDrafts>(() => chatDrafts.read(workspaceId));
  const draftsNow = useRef(drafts);
  const [defaults, setDefaults] = useState<ChatDefaults>(NEW_CHAT_DEFAULTS);
  const [error, setErrorState] = useState<ChatError | null>(null);
  const errorFor = useRef<string | null>(null);
  const [blockingTask, setBlockingTask] = useState<Task | null>(null);
  const [saveDesignFor, setSaveDesignFor] = useState<ChatMessageRecord | null>(null);
  const [announcement, setAnnouncement] = useState({ text: "", n: 0 });
  const [newChatLimit, setNewChatLimit] = useState<number | null>(null);
  // Whether the message log follows its end; sending follows it again.
  const follow = useRef(true);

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

  // A chat asked for from elsewhere is opened once per request.
  const openRequested = useEffectEvent((id: string) => chat.openSession(id));
  useEffect(() => {
    if (openRequest) openRequested(openRequest.id);
  }, [openRequest]);

  // The picked model follows the open chat's.
  useEffect(() => {
    if (active?.provider_id) setPickedModel({ providerId: active.provider_id, modelId: active.model_id });
  }, [activeId, active?.provider_id, active?.model_id]);

  const showError = useCallback(
    (text: string, unreachable = false) => {
      errorFor.current = openNow();
      setErrorState({ text, unreachable });
    },
    [openNow],
  );
  const showFailure = useCallback(
    (failed: unknown) => showError(errorText(failed), isUnreachable(failed)),
    [showError],
  );
  const clearError = useCallback(() => {
    setErrorState(null);
    setBlockingTask(null);
  }, []);

  // Opening a chat resets the defaults and an error raised elsewhere.
  useEffect(() => {
    if (activeId) setDefaults(NEW_CHAT_DEFAULTS);
    if (errorFor.current !== activeId) {
      setErrorState(null);
      setBlockingTask(null);
    }
  }, [activeId]);

  useEffect(
    () =>
      onResync(() => {
        setErrorState((shown) => (shown?.unreachable ? null : shown));
      }),
    [],
  );

  const leader = team.config.leader;
  const leaderProvider = leader?.provider_id;
  const leaderModel = leader?.model_id;
  const teamFailed = !team.loaded && team.loadError !== null;
  const model = useMemo<ModelChoice | null>(
    () =>
      !team.loaded
        ? null
        : leaderProvider !== undefined && leaderModel !== undefined
          ? { providerId: leaderProvider, modelId: leaderModel }
          : pickedModel && pickedModel.modelId
            ? pickedModel
            : null,
    [team.loaded, leaderProvider, leaderModel, pickedModel],
  );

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
      if (isCommandError(failed) && failed.detail === "workspace_busy") {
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
      showFailure(failed);
    },
    [showError, showFailure, workspaceId],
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
            showFailure(failed);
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

  const onContinue = useCallback(() => {
    if (!model || streaming || !active) return;
    follow.current = true;
    clearError();
    void send(CONTINUE_TEXT, model, defaults, () => {}).catch(failure);
  }, [model, streaming, active, clearError, send, defaults, failure]);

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
      for (const step of steps) replaceSession(await step());
    } catch (failed) {
      showFailure(failed);
    }
  }

  async function changeSetting(change: () => Promise<ChatSession>) {
    try {
      replaceSession(await change());
      return true;
    } catch (failed) {
      showFailure(failed);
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
      if (!(isCommandError(failed) && failed.code === "cancelled")) showFailure(failed);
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
  // Named with the model of the moment; a renamed model announces nothing by itself.
  const announce = useEffectEvent(() => {
    const next = snapshotOf(activeId, messages, actions);
    const text = announcements(snapshot.current, next, messages, actions, label);
    snapshot.current = next;
    if (text) setAnnouncement((a) => ({ text, n: a.n + 1 }));
  });
  useEffect(() => {
    // Until the chat's first page is in, there is nothing to compare against: the first
    // snapshot taken after it is the one that announces nothing.
    if (!chat.loaded) {
      snapshot.current = null;
      return;
    }
    announce();
  }, [messages, actions, activeId, chat.loaded]);

  const saveDesign = useCallback((message: ChatMessageRecord) => setSaveDesignFor(message), []);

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
  const modelRef: ModelRef | null = model ? { provider_id: model.providerId, model_id: model.modelId } : null;

  return (
    <FileLinkContext.Provider value={openFile}>
      <div ref={measure} className={`chat${stacked ? " stacked" : ""}`} style={style}>
        <ChatSessions
          sessions={chat.sessions}
          activeId={activeId}
          onNew={() => chat.startNew()}
          onOpen={(id) => chat.open(id)}
          onDelete={(session) => void removeChat(session)}
        />
        {!stacked && <ResizeHandle pane={{ ...pane, width: fitted ?? pane.width }} label="Resize the chat list" />}
        <section className="chat-main" aria-label="Chat">
          <ChatHeader
            leader={leader}
            providers={providers}
            teamLoaded={team.loaded}
            active={active}
            settings={settings}
            chatKey={draftKey}
            pickedModel={pickedModel}
            onPickModel={setPickedModel}
            streaming={streaming}
            modelName={(ref) => modelLabel(profiles, ref)}
            onStopBrainstorming={stopBrainstorming}
            onChangeSkills={changeSkills}
          />
          {chat.loadError && <ErrorAlert message={chat.loadError} retry={chat.retryLoad} />}
          {teamFailed && (
            <ErrorAlert
              message={`Could not load the team, so this chat can't tell which model to use: ${team.loadError}`}
              retry={() => void team.refresh()}
            />
          )}
          <MessageLog
            chat={chat}
            follow={follow}
            visible={visible}
            mode={settings.mode}
            canContinue={model !== null}
            onContinue={onContinue}
            onSaveDesign={saveDesign}
          />
          {(error || chat.compactionsError) && (
            <div role="alert" className="alert chat-error">
              {error?.text}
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
          <ChatComposer
            workspaceId={workspaceId}
            draft={draft}
            onDraft={(text) => setDrafts((d) => ({ ...d, [draftKey]: text }))}
            placeholder={placeholder}
            model={modelRef}
            streaming={streaming}
            unsendable={team.loaded && !model && draft.trim() !== ""}
            notice={notice}
            settings={settings}
            team={team.config}
            teamRunning={team.running}
            context={chat.context}
            onSend={(text) => void sendText(text)}
            onStop={() => void stop()}
            onCompact={() => void compact()}
            onThinking={changeThinking}
            onMode={(v) => void changeMode(v)}
          />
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
