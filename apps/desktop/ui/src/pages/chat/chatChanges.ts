// Changes to the loaded lists of the open chat, as functions of the list: the same change can be
// applied to the state and again to a page that was being loaded while it happened.
import type { AppEventOf } from "../../api";
import type { ChatMessageRecord } from "../../types";
import { placePiece, streamBuffer } from "./streamBuffer";

export type Change<T> = (list: T[]) => T[];

export type Delta = AppEventOf<"chat_delta">;

export const appendUnlessPresent =
  <T extends { id: string }>(item: T): Change<T> =>
  (list) =>
    list.some((x) => x.id === item.id) ? list : [...list, item];

export const replaceOrAppend =
  <T extends { id: string }>(item: T): Change<T> =>
  (list) => {
    const at = list.findIndex((x) => x.id === item.id);
    if (at < 0) return [...list, item];
    const next = list.slice();
    next[at] = item;
    return next;
  };

/** Messages and actions of a page put before the loaded ones, without repeating any. */
export function prependPage<T extends { id: string }>(page: T[], loaded: T[]): T[] {
  const known = new Set(loaded.map((x) => x.id));
  const fresh = page.filter((x) => !known.has(x.id));
  return fresh.length ? [...fresh, ...loaded] : loaded;
}

/** The send answer's two messages at the end, user first; a streamed copy of the reply wins. */
export function placeSent(user: ChatMessageRecord, assistant: ChatMessageRecord): Change<ChatMessageRecord> {
  return (list) => {
    const present = list.find((m) => m.id === assistant.id);
    const rest = list.filter((m) => m.id !== user.id && m.id !== assistant.id);
    return [...rest, user, present ?? streamBuffer.mergeMessage(assistant)];
  };
}

/**
 * The deltas of one delivery placed into their messages, each message's in arrival order: one
 * pass over the list however many deltas came. Messages that are not loaded are left out.
 */
export function placeDeltas(list: ChatMessageRecord[], deltas: Map<string, Delta[]>): ChatMessageRecord[] {
  let next: ChatMessageRecord[] | null = null;
  for (let at = 0; at < list.length; at++) {
    const pieces = deltas.get(list[at].id);
    if (!pieces) continue;
    const message = list[at];
    let content = message.content;
    let reasoning = message.reasoning;
    for (const d of pieces) {
      if (d.content) content = placePiece(content, d.content_at, d.content);
      if (d.reasoning) reasoning = placePiece(reasoning, d.reasoning_at, d.reasoning);
    }
    if (content === message.content && reasoning === message.reasoning) continue;
    next ??= list.slice();
    next[at] = { ...message, content, reasoning };
  }
  return next ?? list;
}

/** Whether a delta holds the first words of its message's content or reasoning. */
export function startsText(delta: Delta): boolean {
  return (delta.content_at === 0 && delta.content !== "") || (delta.reasoning_at === 0 && delta.reasoning !== "");
}
