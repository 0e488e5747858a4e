// One message of the chat and the group around it: compaction markers that start at it, its
// action cards and the line naming the workers that helped.
import { memo, useMemo, useRef } from "react";
import { Link } from "react-router-dom";
import { ActionCard } from "../../actions/ActionCard";
import { grownPieces, Markdown, RUN_UNITS, Runs, textPieces, type TextCut } from "../../markdown/Markdown";
import type { ChatMessageRecord, ChatStage, Compaction, ToolAction } from "../../types";
import { provenanceLine, stageText } from "./chatRules";
import { useElapsedFlag, useThrottledText } from "./streaming";

const WAITED_LONG_MS = 20000;

// What the user wrote, as typed: in runs the window lays out only where they are seen, since one
// text node of a long paste (megabytes are allowed) takes the window seconds to lay out.
const UserText = memo(function UserText({ text }: { text: string }) {
  const pieces = useMemo(() => textPieces(text), [text]);
  return (
    <div className="chat-text">
      <Runs pieces={pieces} />
    </div>
  );
});

/** Whether a user message takes its bubble's full width instead of its text's: the window sizes a
 *  bubble by its text by measuring every character (seconds for megabytes), and a text longer
 *  than a run fills the width anyway unless all its lines are short. */
export function fullWidthMessage(message: ChatMessageRecord): boolean {
  return message.role === "user" && message.content.length > RUN_UNITS;
}

export const ChatMessage = memo(function ChatMessage({
  message,
  stage,
  queued,
  unread,
}: {
  message: ChatMessageRecord;
  stage: ChatStage | undefined;
  queued: boolean;
  unread: boolean;
}) {
  const streaming = message.status === "streaming";
  const empty = message.content === "" && message.reasoning === "";
  const content = useThrottledText(message.content, streaming);
  // The reasoning follows the same throttle as the text: each update lays out and paints the
  // open block again, which as often as pieces come would hold the page for most of the time.
  const shownReasoning = useThrottledText(message.reasoning, streaming);
  // Cut only when it changed, and as it grows only where it is new: the page adds text nodes
  // after those it shows instead of changing them.
  const reasoningCut = useRef<TextCut | undefined>(undefined);
  const reasoning = useMemo(() => {
    const cut = grownPieces(shownReasoning, reasoningCut.current);
    reasoningCut.current = cut;
    return cut.pieces;
  }, [shownReasoning]);
  const waitedLong = useElapsedFlag(
    streaming && empty && stage?.stage !== "reading",
    WAITED_LONG_MS,
    message.created_at,
  );
  if (message.status === "complete" && empty) return null;
  const assistant = message.role === "assistant";
  return (
    <div
      className={`chat-message role-${message.role} status-${message.status}${message.notice ? " notice" : ""}${
        fullWidthMessage(message) ? " full-width" : ""
      }`}
    >
      {message.reasoning !== "" && (
        <details className="chat-reasoning" open={streaming && message.content === "" ? true : undefined}>
          <summary>Thinking</summary>
          <div className="chat-reasoning-text">
            <Runs pieces={reasoning} />
          </div>
        </details>
      )}
      {assistant ? (
        <>
          {message.notice ? (
            <p className="chat-notice">{content}</p>
          ) : (
            // One component while written and once finished: the finished reply keeps what the
            // page already shows of it.
            content !== "" && <Markdown text={content} live={streaming} />
          )}
          {streaming && empty && (
            <p className="chat-stage" role="status">
              {stageText(stage, waitedLong)}
            </p>
          )}
          {streaming && <span className="chat-cursor" aria-label="Writing" role="img" />}
          {waitedLong && (
            <p className="hint">No text yet. The server may be busy, or the model may be writing a tool call…</p>
          )}
        </>
      ) : (
        <UserText text={message.content} />
      )}
      {queued && !unread && <p className="chat-note">Queued. The model reads this at its next step.</p>}
      {unread && <p className="chat-note">Stopped before the model read this.</p>}
      {message.status === "cancelled" && <p className="chat-note">Stopped.</p>}
      {message.status === "interrupted" && <p className="chat-note">Cut off when Praxle closed.</p>}
      {message.status === "error" && <p className="chat-note error">{message.error || "Failed."}</p>}
    </div>
  );
});

export function CompactionMarker({ compaction }: { compaction: Compaction }) {
  if (compaction.status === "cut") {
    return <p className="compaction-marker cut hint">{compaction.summary || "Oldest messages were dropped"}</p>;
  }
  return (
    <details className="compaction-marker">
      <summary>Conversation compacted</summary>
      <Markdown text={compaction.summary} />
    </details>
  );
}

export const MessageGroup = memo(function MessageGroup(props: {
  message: ChatMessageRecord;
  stage: ChatStage | undefined;
  queued: boolean;
  unread: boolean;
  markers: Compaction[] | undefined;
  actions: ToolAction[] | undefined;
  shownActions: ToolAction[] | undefined;
  replying: boolean;
  last: boolean;
  continueShown: boolean;
  limitNote: boolean;
  canContinue: boolean;
  onContinue: () => void;
  designShown: boolean;
  onSaveDesign: (message: ChatMessageRecord) => void;
}) {
  const { message } = props;
  const line = provenanceLine(props.actions ?? []);
  return (
    <div className="message-group" data-message={message.id}>
      {props.markers?.map((c) => (
        <CompactionMarker key={c.id} compaction={c} />
      ))}
      <ChatMessage message={message} stage={props.stage} queued={props.queued} unread={props.unread} />
      {props.continueShown && (
        <div className="chat-continue">
          <button type="button" className="primary" disabled={!props.canContinue} onClick={props.onContinue}>
            Continue
          </button>
          {props.limitNote && (
            <span className="hint">
              Change or remove the limit in <Link to="/settings#agent">Settings → Agent</Link>.
            </span>
          )}
        </div>
      )}
      {props.designShown && (
        <button
          type="button"
          className="link-button"
          title="Save this reply as a Markdown design document in the workspace"
          onClick={() => props.onSaveDesign(message)}
        >
          Save as design…
        </button>
      )}
      {props.shownActions?.map((action) => (
        <ActionCard key={action.id} action={action} replying={props.replying} />
      ))}
      {line && <p className="hint provenance-line">{line}</p>}
    </div>
  );
});
