// The composer of a chat: the message box (or the long draft in its place), Send and Stop, the
// notes under it, and the chat's controls: thinking, access and approval, the team, the context.
import { ModeControl } from "../../actions/ModeControl";
import type { ModeValue } from "../../actions/actionText";
import type { ContextState, ModelRef, Task, TeamSetup, Thinking } from "../../types";
import { ContextRing, TeamStatus, ThinkingPicker } from "./controls";
import { LONG_DRAFT_CHARS, LongDraft, takeLongPaste } from "./LongDraft";
import type { ChatDefaults } from "./useChat";

export function ChatComposer({
  workspaceId,
  draft,
  onDraft,
  placeholder,
  model,
  streaming,
  unsendable,
  notice,
  settings,
  team,
  teamRunning,
  context,
  onSend,
  onStop,
  onCompact,
  onThinking,
  onMode,
}: {
  workspaceId: string;
  draft: string;
  onDraft: (text: string) => void;
  placeholder: string;
  model: ModelRef | null;
  streaming: boolean;
  /** Whether the draft waits for a model to be picked. */
  unsendable: boolean;
  notice: string | null;
  settings: ChatDefaults;
  team: TeamSetup;
  teamRunning: Task[];
  context: ContextState | null;
  onSend: (text: string) => void;
  onStop: () => void;
  onCompact: () => void;
  onThinking: (thinking: Thinking) => void;
  onMode: (value: ModeValue) => void;
}) {
  return (
    <>
      <div className="composer">
        {draft.length > LONG_DRAFT_CHARS ? (
          <LongDraft text={draft} onSend={() => onSend(draft)} onClear={() => onDraft("")} />
        ) : (
          <textarea
            aria-label="Message"
            rows={3}
            value={draft}
            placeholder={placeholder}
            onChange={(event) => onDraft(event.target.value)}
            onPaste={(event) => takeLongPaste(event, onDraft)}
            onKeyDown={(event) => {
              if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
                event.preventDefault();
                onSend(draft);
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
            onClick={() => onSend(draft)}
          >
            Send
          </button>
          {streaming && (
            <button type="button" onClick={onStop}>
              Stop
            </button>
          )}
        </div>
      </div>
      {unsendable && (
        <p role="status" className="hint">
          This can't be sent yet: no model is picked. Choose a server and a model at the top of the chat.
        </p>
      )}
      {notice && <p className="hint long-message">{notice}</p>}
      <footer className="composer-controls">
        <ThinkingPicker value={settings.thinking} onChange={onThinking} />
        <ModeControl value={{ access: settings.access, approval: settings.approval }} onChange={onMode} />
        <TeamStatus
          workspaceId={workspaceId}
          team={team}
          running={teamRunning}
          model={model}
          access={settings.access}
        />
        {context && (
          <ContextRing
            state={context}
            running={streaming}
            onCompact={onCompact}
            onStop={streaming ? undefined : onStop}
          />
        )}
      </footer>
    </>
  );
}
