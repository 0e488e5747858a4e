// A draft too long for the text area: the window lays out a text area's whole text on every
// change (seconds for a few megabytes), so such a draft is held as it is and only its start shown.
import { useEffect, useMemo, useRef, type ClipboardEvent } from "react";
import { sizeText, utf8Size } from "./chatRules";

/** Drafts longer than this many UTF-16 units are shown by `LongDraft`, not in the text area. */
export const LONG_DRAFT_CHARS = 50_000;
const PREVIEW_LINES = 12;
const PREVIEW_LINE_CHARS = 200;

/** The draft after a paste into the text area: the pasted text replaces the selection. */
export function pastedDraft(field: HTMLTextAreaElement, pasted: string): string {
  // As the text area itself does, every line break becomes LF.
  const text = pasted.replace(/\r\n?/g, "\n");
  return field.value.slice(0, field.selectionStart) + text + field.value.slice(field.selectionEnd);
}

/** A paste that would make the draft long: the draft is set without the text area's insertion. */
export function takeLongPaste(event: ClipboardEvent<HTMLTextAreaElement>, setDraft: (text: string) => void): void {
  const pasted = event.clipboardData?.getData("text/plain") ?? "";
  const field = event.currentTarget;
  if (field.value.length - (field.selectionEnd - field.selectionStart) + pasted.length <= LONG_DRAFT_CHARS) return;
  event.preventDefault();
  setDraft(pastedDraft(field, pasted));
}

function countLines(text: string): number {
  let lines = 1;
  for (let at = text.indexOf("\n"); at >= 0; at = text.indexOf("\n", at + 1)) lines++;
  return text.endsWith("\n") ? lines - 1 : lines;
}

function previewOf(text: string): string {
  const lines: string[] = [];
  let from = 0;
  while (lines.length < PREVIEW_LINES && from < text.length) {
    const end = text.indexOf("\n", from);
    const line = text.slice(from, end < 0 ? text.length : end);
    lines.push(line.length > PREVIEW_LINE_CHARS ? `${line.slice(0, PREVIEW_LINE_CHARS)}…` : line);
    if (end < 0) break;
    from = end + 1;
  }
  return lines.join("\n");
}

export function LongDraft({ text, onSend, onClear }: { text: string; onSend: () => void; onClear: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  const facts = useMemo(
    () => ({ size: sizeText(utf8Size(text)), lines: countLines(text), preview: previewOf(text) }),
    [text],
  );
  // The text area that held the focus is gone; the message keeps it.
  useEffect(() => {
    if (!document.activeElement || document.activeElement === document.body) box.current?.focus();
  }, []);
  return (
    <div
      ref={box}
      className="composer-long"
      role="group"
      aria-label="Message"
      tabIndex={0}
      onKeyDown={(event) => {
        if (event.target === event.currentTarget && event.key === "Enter" && !event.shiftKey) {
          event.preventDefault();
          onSend();
        }
      }}
    >
      <p className="hint">
        This message is too long to edit here: {facts.size} in {facts.lines.toLocaleString("en-US")} lines. Send it as
        it is, or clear it.
      </p>
      <pre className="composer-long-start">{facts.preview}</pre>
      <button type="button" onClick={onClear}>
        Clear message
      </button>
    </div>
  );
}
