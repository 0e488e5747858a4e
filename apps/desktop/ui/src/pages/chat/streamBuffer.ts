// The streamed text of every reply, for the whole page: a page of messages loaded in the middle
// of a reply is completed from here, so no piece is lost or shown twice. Offsets and lengths are
// UTF-16 code units, the unit in which the back end counts a piece's position.
import { feedEvents, type AppEvent } from "../../api";
import type { ChatMessageRecord } from "../../types";

/** The streamed text of one field from offset `start` on. */
export interface Run {
  start: number;
  text: string;
}

export interface StreamEntry {
  content: Run;
  reasoning: Run;
  gap: boolean;
}

/**
 * Places a piece that starts at `start` into `text`: a piece already there leaves it unchanged,
 * a piece after the end (text before it is missing) too; otherwise the piece replaces what
 * follows its start.
 */
export function placePiece(text: string, start: number, piece: string): string {
  if (start + piece.length <= text.length) return text;
  if (start > text.length) return text;
  return text.slice(0, start) + piece;
}

/** Extends a run by a piece; `gap` tells that text before the piece is missing. */
export function extendRun(run: Run, at: number, piece: string): { run: Run; gap: boolean } {
  if (piece === "") return { run, gap: false };
  if (at > run.start + run.text.length) return { run: { start: at, text: piece }, gap: true };
  if (at < run.start) {
    // The piece begins before what the run holds: only its part from the run's start counts.
    const inside = piece.slice(run.start - at);
    return { run: { start: run.start, text: placePiece(run.text, 0, inside) }, gap: false };
  }
  return { run: { start: run.start, text: placePiece(run.text, at - run.start, piece) }, gap: false };
}

export class StreamBuffer {
  readonly entries = new Map<string, StreamEntry>();

  delta(messageId: string, content: string, contentAt: number, reasoning: string, reasoningAt: number): void {
    const entry = this.entries.get(messageId) ?? {
      content: { start: contentAt, text: "" },
      reasoning: { start: reasoningAt, text: "" },
      gap: false,
    };
    const c = extendRun(entry.content, contentAt, content);
    const r = extendRun(entry.reasoning, reasoningAt, reasoning);
    this.entries.set(messageId, { content: c.run, reasoning: r.run, gap: entry.gap || c.gap || r.gap });
  }

  finished(messageId: string): void {
    this.entries.delete(messageId);
  }

  hasGap(messageId: string): boolean {
    return this.entries.get(messageId)?.gap === true;
  }

  /** Completes a loaded message with the streamed text held for it. */
  mergeMessage(message: ChatMessageRecord): ChatMessageRecord {
    if (message.status !== "streaming") {
      this.entries.delete(message.id);
      return message;
    }
    const entry = this.entries.get(message.id);
    if (!entry) {
      this.entries.set(message.id, {
        content: { start: 0, text: message.content },
        reasoning: { start: 0, text: message.reasoning },
        gap: false,
      });
      return message;
    }
    if (entry.content.start > message.content.length || entry.reasoning.start > message.reasoning.length) {
      entry.gap = true;
      return message;
    }
    const content = placePiece(message.content, entry.content.start, entry.content.text);
    const reasoning = placePiece(message.reasoning, entry.reasoning.start, entry.reasoning.text);
    this.entries.set(message.id, {
      content: { start: 0, text: content },
      reasoning: { start: 0, text: reasoning },
      gap: false,
    });
    return content === message.content && reasoning === message.reasoning
      ? message
      : { ...message, content, reasoning };
  }

  merge(messages: ChatMessageRecord[]): ChatMessageRecord[] {
    return messages.map((message) => this.mergeMessage(message));
  }

  handle(event: AppEvent): void {
    if (event.type === "chat_delta") {
      this.delta(event.message_id, event.content, event.content_at, event.reasoning, event.reasoning_at);
    } else if (event.type === "chat_finished") {
      this.finished(event.message.id);
    }
  }
}

export const streamBuffer = new StreamBuffer();

let fed = false;

/**
 * Has the event module feed the page's buffer, once: it sees every event before any handler, so
 * a gap flagged by a delta is seen by the chat controller handling that delta.
 */
export function feedStreamBuffer(): void {
  if (fed) return;
  fed = true;
  feedEvents((event) => streamBuffer.handle(event));
}
