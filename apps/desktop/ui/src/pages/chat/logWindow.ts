// Which of the open chat's loaded messages the log renders. A chat opens with its newest
// messages alone, enough for its last screen; the log renders more of the loaded ones, a run at a
// time, as the reader scrolls toward its top, and asks the back end for older pages only once
// every loaded message is rendered. The first rendered message is held by its id, so new
// messages at the end and older pages at the start leave the rendered run where it was. A very
// long finished reply at the top of the run shows its last blocks first (`replyTail`) and the
// whole of it once the reader scrolls toward its start.
import { useCallback, useState } from "react";
import type { ChatMessageRecord } from "../../types";

/** A chat opens with at most this many of its newest messages… */
export const FIRST_MESSAGES = 12;
/** …and stops earlier once they hold this much text (UTF-16 units), the newest one always. */
export const FIRST_UNITS = 24_000;
/** Each run the reader scrolls toward adds at most this many older messages, or this much text. */
export const MORE_MESSAGES = 30;
export const MORE_UNITS = 60_000;
/** A finished reply longer than this shows its tail first: the blocks in about its last TAIL_UNITS. */
export const LONG_REPLY_UNITS = 60_000;
export const TAIL_UNITS = 24_000;

type Sized = Pick<ChatMessageRecord, "id" | "role" | "status" | "notice" | "content" | "reasoning">;

/** The start of the run that ends before `end`: at most `count` messages, stopping once they hold `units`. */
export function runStart(messages: readonly Sized[], end: number, count: number, units: number): number {
  let start = end;
  let held = 0;
  while (start > 0 && end - start < count && (start === end || held < units)) {
    start--;
    held += messages[start].content.length + messages[start].reasoning.length;
  }
  return start;
}

const FENCE = /^ {0,3}(`{3,}|~{3,})/gm;

/**
 * Where the last blocks of a long Markdown text start: the first blank line within its last
 * `units` that is outside a fenced code block and followed by a line that starts a block of its
 * own (not indented, so no list item or code goes on across it). -1 when there is none.
 */
export function tailStart(text: string, units: number): number {
  const fences: number[] = [];
  for (const match of text.matchAll(FENCE)) fences.push(match.index);
  let fence = 0;
  let open = false;
  for (let at = text.indexOf("\n\n", Math.max(0, text.length - units)); at >= 0; at = text.indexOf("\n\n", at + 1)) {
    while (fence < fences.length && fences[fence] < at) {
      open = !open;
      fence++;
    }
    let next = at + 2;
    while (text[next] === "\n") next++;
    if (!open && next < text.length && text[next] !== " " && text[next] !== "\t") return next;
  }
  return -1;
}

/** Whether a message is a finished reply long enough to show its tail first. */
export function showsTailFirst(message: Sized): boolean {
  return (
    message.role === "assistant" &&
    message.status !== "streaming" &&
    !message.notice &&
    message.content.length > LONG_REPLY_UNITS &&
    tailStart(message.content, TAIL_UNITS) > 0
  );
}

/** The message with only its last blocks, for a reply that shows its tail first. */
export function replyTail<T extends Sized>(message: T): T {
  return { ...message, content: message.content.slice(tailStart(message.content, TAIL_UNITS)) };
}

export interface LogWindow {
  /** The chat the window belongs to. */
  chatId: string | null;
  /** The first rendered message; none before the chat's messages came. */
  from: string | null;
  /** Whether that message shows only its tail. */
  tail: boolean;
}

/** The index of the first rendered message: the window's own, or the newest run for a chat just opened. */
export function firstRendered(messages: readonly Sized[], chatId: string | null, window: LogWindow): number {
  if (window.chatId === chatId && window.from !== null) {
    const at = messages.findIndex((m) => m.id === window.from);
    if (at >= 0) return at;
  }
  return runStart(messages, messages.length, FIRST_MESSAGES, FIRST_UNITS);
}

/** The window once more is rendered above `start`: the whole of a reply shown by its tail, or the run before it. */
export function widened(messages: readonly Sized[], chatId: string | null, start: number, tail: boolean): LogWindow {
  if (tail) return { chatId, from: messages[start]?.id ?? null, tail: false };
  const next = runStart(messages, start, MORE_MESSAGES, MORE_UNITS);
  return { chatId, from: messages[next]?.id ?? null, tail: messages[next] ? showsTailFirst(messages[next]) : false };
}

/**
 * The rendered run of the open chat's messages: `start` is its first index into `messages`,
 * `tail` whether that message shows only its last blocks; `more` renders more above and returns
 * false when every loaded message is rendered whole.
 */
export function useLogWindow(chatId: string | null, messages: readonly Sized[]) {
  const [window, setWindow] = useState<LogWindow>({ chatId: null, from: null, tail: false });
  const start = firstRendered(messages, chatId, window);
  const first = messages[start];
  const held = first !== undefined && window.chatId === chatId && window.from === first.id;
  // Held from the first render that shows the chat's messages on, so that what comes later at
  // either end leaves the rendered run in place.
  if (first !== undefined && !held) setWindow({ chatId, from: first.id, tail: showsTailFirst(first) });
  const tail = held ? window.tail : first !== undefined && showsTailFirst(first);
  const more = useCallback((): boolean => {
    if (start === 0 && !tail) return false;
    setWindow(widened(messages, chatId, start, tail));
    return true;
  }, [messages, chatId, start, tail]);
  return { start, tail, more };
}
