// The open chat's messages with their action cards and compaction markers, in a log that follows
// its end while it grows, stops following when the reader scrolls up, keeps the visible text in
// place when older messages come in, and offers a jump back to the end. A chat opens with its
// newest messages rendered, a very long reply among them by its last blocks; the rest is rendered
// as the reader scrolls toward it (`useLogWindow`).
import {
  useCallback,
  useEffect,
  useEffectEvent,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type RefObject,
} from "react";
import { ActionCard, JobTitles } from "../../actions/ActionCard";
import { delegatedJobTitle } from "../../actions/actionText";
import { ErrorAlert } from "../../components/feedback";
import type { ChatMessageRecord, Compaction, SessionMode, ToolAction } from "../../types";
import { FOLLOW_WITHIN_PX, OLDER_WITHIN_PX, queuedAndUnread, stoppedAfterSteps, workersOwn } from "./chatRules";
import { CompactionMarker, MessageGroup } from "./ChatMessage";
import { replyTail, useLogWindow } from "./logWindow";
import type { ChatController } from "./useChat";

/** Groups by a key, keeping the previous list object while its members are the same objects. */
function useStableGroups<K extends string, T extends Record<K, string>>(items: T[], key: K): Map<string, T[]> {
  const previous = useRef(new Map<string, T[]>());
  return useMemo(() => {
    const next = new Map<string, T[]>();
    for (const item of items) {
      const list = next.get(item[key]);
      if (list) list.push(item);
      else next.set(item[key], [item]);
    }
    for (const [group, list] of next) {
      const old = previous.current.get(group);
      if (old && old.length === list.length && old.every((x, i) => x === list[i])) next.set(group, old);
    }
    previous.current = next;
    return next;
  }, [items, key]);
}

export function MessageLog({
  chat,
  follow,
  visible,
  mode,
  canContinue,
  onContinue,
  onSaveDesign,
}: {
  chat: ChatController;
  /** Whether the log follows its end; the page sets it when the reader sends. */
  follow: RefObject<boolean>;
  visible: boolean;
  mode: SessionMode;
  canContinue: boolean;
  onContinue: () => void;
  onSaveDesign: (message: ChatMessageRecord) => void;
}) {
  const { activeId, messages, actions, streaming, compactions, hasOlder, loadingOlder, olderError, loadOlder } = chat;
  const [showJump, setShowJump] = useState(false);
  const list = useRef<HTMLDivElement>(null);
  const end = useRef<HTMLDivElement>(null);
  const frame = useRef<number | null>(null);
  const dragging = useRef(false);
  const touchY = useRef<number | null>(null);
  const lastScrollTop = useRef(0);

  // Opening a chat follows its end again.
  useEffect(() => {
    follow.current = true;
    lastScrollTop.current = 0;
    setShowJump(false);
  }, [activeId, follow]);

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
  }, [messages, actions, visible, streaming, scrollToEnd, follow]);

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
  }, [visible, scrollToEnd, activeId, follow]);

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

  const { start, tail, more } = useLogWindow(activeId, messages);
  const rendered = useMemo(() => messages.slice(start), [messages, start]);
  const top = rendered[0];
  const topTail = useMemo(() => (tail && top ? replyTail(top) : null), [tail, top]);
  // A design is saved from the whole reply, also while the log shows its tail.
  const loaded = useRef(messages);
  loaded.current = messages;
  const saveDesign = useCallback(
    (message: ChatMessageRecord) => onSaveDesign(loaded.current.find((m) => m.id === message.id) ?? message),
    [onSaveDesign],
  );

  // A chat just opened is at its end in its first frame: the first render of its messages is
  // scrolled there before the window paints it.
  const openedAt = useRef<string | null>(null);
  useLayoutEffect(() => {
    if (!visible || rendered.length === 0 || openedAt.current === activeId) return;
    openedAt.current = activeId;
    const root = list.current;
    if (root) root.scrollTop = root.scrollHeight;
  }, [activeId, rendered, visible]);

  // Older messages, rendered or read, keep the visible text in place.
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
  }, [rendered]);

  const maybeOlder = useCallback(() => {
    const root = list.current;
    if (!root || !visible || root.clientHeight === 0) return;
    const nearTop = !follow.current && root.scrollTop < OLDER_WITHIN_PX;
    // The loaded messages not yet rendered come first, until the log holds enough above its
    // screen for the reader to scroll up into; then the page before them, when the log is short.
    if (nearTop || root.scrollHeight - root.clientHeight < OLDER_WITHIN_PX) {
      if (more()) {
        beforeOlder();
        return;
      }
    }
    const fills = root.scrollHeight > root.clientHeight;
    if ((nearTop || !fills) && hasOlder && !loadingOlder && !olderError) loadOlder(beforeOlder);
  }, [visible, hasOlder, loadingOlder, olderError, loadOlder, beforeOlder, follow, more]);
  // A first run that does not fill the log renders or reads the one before it; scrolling does the
  // others.
  const olderIfShort = useEffectEvent(() => maybeOlder());
  const firstId = messages[0]?.id;
  useEffect(() => {
    olderIfShort();
  }, [firstId, start, visible, hasOlder, loadingOlder, olderError]);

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
  const actionGroups = useStableGroups(actions, "message_id");
  const shownGroups = useStableGroups(shownActions, "message_id");
  const markerGroups = useStableGroups<"first_kept_message_id", Compaction>(compactions, "first_kept_message_id");
  const loadedIds = useMemo(() => new Set(messages.map((m) => m.id)), [messages]);
  const looseMarkers =
    messages.length > 0 && !hasOlder ? compactions.filter((c) => !loadedIds.has(c.first_kept_message_id)) : [];
  const waitingElsewhere = shownActions.filter(
    (a: ToolAction) => (a.status === "running" || a.status === "awaiting_approval") && !loadedIds.has(a.message_id),
  );
  const { queued, unread } = useMemo(() => queuedAndUnread(messages, streaming), [messages, streaming]);
  const continueShown = !streaming && stoppedAfterSteps(messages.at(-1));
  // What each delegated job is, for the cards that name jobs; a new map only when one changes.
  const jobKey = JSON.stringify(
    actions.flatMap((a) => {
      const title = a.tool === "team_delegate" ? delegatedJobTitle(a.arguments) : null;
      return title ? [[a.id, title]] : [];
    }),
  );
  const jobTitles = useMemo(() => new Map<string, string>(JSON.parse(jobKey)), [jobKey]);

  return (
    <JobTitles.Provider value={jobTitles}>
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
            {mode === "brainstorm"
              ? "Describe your idea. Praxle asks one question at a time and helps you agree a design before any code is written."
              : "Ask anything. Enter sends, Shift+Enter adds a line. Start with /brainstorm to talk an idea through to a design first."}
          </p>
        )}
        {olderError && <ErrorAlert message={olderError} retry={() => loadOlder(beforeOlder)} />}
        {rendered.map((message, index) => (
          <MessageGroup
            key={message.id}
            message={index === 0 && topTail ? topTail : message}
            stage={chat.stages[message.id]}
            queued={queued.has(message.id)}
            unread={unread.has(message.id)}
            markers={markerGroups.get(message.id)}
            actions={actionGroups.get(message.id)}
            shownActions={shownGroups.get(message.id)}
            replying={streaming}
            last={index === rendered.length - 1}
            continueShown={continueShown && index === rendered.length - 1}
            limitNote={
              continueShown && index === rendered.length - 1 && message.content.includes("the limit set in Settings")
            }
            canContinue={canContinue}
            onContinue={onContinue}
            designShown={
              mode === "brainstorm" &&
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
      {loadingOlder && (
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
    </JobTitles.Provider>
  );
}
