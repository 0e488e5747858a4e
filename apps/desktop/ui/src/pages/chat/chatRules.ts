// The chat view's rules that need no React: the /brainstorm command, the long-message notice,
// announcements, which user messages are queued or unread, and the stage line.
import type { Approval, ChatMessageRecord, ChatStage, ToolAction } from "../../types";

const BRAINSTORM = /^\/brainstorm(?=\s|$)/i;

/** The draft with a leading /brainstorm cut off, and whether it had one. */
export function parseBrainstorm(draft: string): { command: boolean; text: string } {
  const trimmed = draft.trim();
  if (!BRAINSTORM.test(trimmed)) return { command: false, text: trimmed };
  return { command: true, text: trimmed.replace(BRAINSTORM, "").trim() };
}

const APPROVAL_ORDER: Approval[] = ["plan", "manual", "accept_edits", "auto", "bypass"];

/** True when `next` asks for approval more often than `previous`. */
export function stricter(next: Approval, previous: Approval): boolean {
  return APPROVAL_ORDER.indexOf(next) < APPROVAL_ORDER.indexOf(previous);
}

let sized = { text: "", size: 0 };

/** The text's size in UTF-8 (a lone surrogate counts as the 3 bytes of U+FFFD, as encoding
 *  writes it). Counted without encoding: encoding megabytes takes the window a tenth of a
 *  second, and the composer asks for the same long draft twice per change. */
export function utf8Size(text: string): number {
  if (text === sized.text) return sized.size;
  let size = text.length;
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit < 0x80) continue;
    if (unit < 0x800) {
      size += 1;
      continue;
    }
    size += 2;
    // A surrogate pair: 4 bytes for its 2 units.
    const next = text.charCodeAt(i + 1);
    if (unit >= 0xd800 && unit <= 0xdbff && next >= 0xdc00 && next <= 0xdfff) i++;
  }
  sized = { text, size };
  return size;
}

export function sizeText(bytes: number): string {
  if (bytes >= 1_000_000) return `${(bytes / 1_048_576).toFixed(1)} MB`;
  return `${Math.ceil(bytes / 1024)} KB`;
}

const BYTES_PER_TOKEN = 3;
const BUDGET_SHARE = 0.9;
export const NEW_CHAT_MEASURE_CHARS = 8000;

/** The long-message hint for a draft against a context window of `limit` tokens, or null. */
export function longMessageNotice(draft: string, limit: number | null | undefined): string | null {
  if (!limit || limit <= 0) return null;
  const budget = limit * BYTES_PER_TOKEN * BUDGET_SHARE;
  if (4 * draft.length < budget) return null;
  const size = utf8Size(draft);
  if (size <= budget) return null;
  const percent = Math.round((1 - budget / size) * 100);
  return `This message is ${sizeText(size)} and the model's context window holds about ${sizeText(budget)}. Praxle will send its start and end and leave out about ${percent}% from the middle.`;
}

const ANNOUNCE_CUT = 300;

export function announceText(content: string): string {
  // A long reply is read only from its start: once the start, white space made one blank, is
  // longer than the cut and a blank, the rest cannot change what is announced.
  for (let head = 1024; head < content.length; head *= 4) {
    const start = content.slice(0, head).replace(/\s+/g, " ").trimStart();
    if (start.length > ANNOUNCE_CUT + 1) return `${start.slice(0, ANNOUNCE_CUT).trimEnd()}…`;
  }
  const flat = content.replace(/\s+/g, " ").trim();
  if (flat.length <= ANNOUNCE_CUT) return flat;
  return `${flat.slice(0, ANNOUNCE_CUT).trimEnd()}…`;
}

export interface Snapshot {
  chat: string | null;
  status: Map<string, string>;
  lastId: string | null;
  waiting: Set<string>;
  live: boolean;
}

export function snapshotOf(chat: string | null, messages: ChatMessageRecord[], actions: ToolAction[]): Snapshot {
  return {
    chat,
    status: new Map(messages.map((m) => [m.id, m.status])),
    lastId: messages.at(-1)?.id ?? null,
    waiting: new Set(actions.filter((a) => a.status === "awaiting_approval").map((a) => a.id)),
    live:
      messages.some((m) => m.status === "streaming") ||
      actions.some((a) => a.status === "running" || a.status === "awaiting_approval"),
  };
}

/** What a change of the open chat's messages and actions announces, or "" for nothing. */
export function announcements(
  previous: Snapshot | null,
  next: Snapshot,
  messages: ChatMessageRecord[],
  actions: ToolAction[],
  label: string,
): string {
  if (!previous || previous.chat !== next.chat) return "";
  const texts: string[] = [];
  const lastAt = previous.lastId ? messages.findIndex((m) => m.id === previous.lastId) : -1;
  const newIds = new Set<string>();
  messages.forEach((message, index) => {
    const before = previous.status.get(message.id);
    const isNew = before === undefined && index > lastAt;
    if (isNew) newIds.add(message.id);
    const ended = before === "streaming" && message.status !== "streaming";
    if (!(ended || (isNew && message.status !== "streaming"))) return;
    if (message.role !== "assistant") return;
    if (message.status === "error") texts.push(`${label} failed: ${message.error || "no reason given."}`);
    else if (message.status === "complete" && message.content.trim() !== "") {
      texts.push(
        message.notice
          ? `Praxle: ${announceText(message.content)}`
          : `${label} replied: ${announceText(message.content)}`,
      );
    }
  });
  for (const action of actions) {
    if (action.status !== "awaiting_approval" || previous.waiting.has(action.id)) continue;
    if (previous.live || newIds.has(action.message_id))
      texts.push(`${label} asks for your approval: ${action.summary}`);
  }
  return texts.join(" ");
}

/** The ids of user messages shown as queued and as not read. */
export function queuedAndUnread(messages: ChatMessageRecord[], streaming: boolean) {
  const queued = new Set<string>();
  const unread = new Set<string>();
  if (streaming) {
    let at = messages.length - 1;
    while (at >= 0 && !(messages[at].role === "assistant" && !messages[at].notice)) at--;
    for (let i = at + 1; i < messages.length; i++) if (messages[i].role === "user") queued.add(messages[i].id);
  } else {
    let at = messages.length - 1;
    while (at >= 0 && messages[at].role === "user") at--;
    if (at >= 0 && messages[at].status === "cancelled") {
      for (let i = at + 1; i < messages.length; i++) unread.add(messages[i].id);
    }
  }
  return { queued, unread };
}

const STOPPED_AFTER = /^Stopped after \d+ steps/;

export function stoppedAfterSteps(message: ChatMessageRecord | undefined): boolean {
  return (
    !!message && message.role === "assistant" && message.status === "complete" && STOPPED_AFTER.test(message.content)
  );
}

/** An action a worker took inside its own job: shown in the worker's chat only. */
export function workersOwn(action: ToolAction): boolean {
  const p = action.provenance;
  return !!p && p.job_id !== action.id && p.provider_id === action.provider_id && p.model_id === action.model_id;
}

export function provenanceLine(actions: ToolAction[]): string {
  const seen: string[] = [];
  for (const action of actions) {
    const p = action.provenance;
    if (!p || !["done", "running", "awaiting_approval"].includes(action.status)) continue;
    const text = `${p.model_id} (${p.job_type})`;
    if (!seen.includes(text)) seen.push(text);
  }
  return seen.length ? `With help from ${seen.join(", ")}` : "";
}

export function stageText(stage: ChatStage | undefined, waitedLong: boolean): string {
  if (!stage) return waitedLong ? "Waiting for the server." : "Sending…";
  if (stage.stage === "sent" || stage.total === 0) return "Sent. Waiting for the model to read it.";
  const cached = Math.floor((stage.cached * 100) / stage.total);
  const cache = cached > 0 ? ` (${cached}% from cache)` : "";
  if (stage.processed >= stage.total) return `Read${cache}. Waiting for the reply to start.`;
  return `Reading ${Math.floor((stage.processed * 100) / stage.total)}%${cache}`;
}

/** How long a streaming text waits between re-renders: longer texts re-render less often. */
export function throttleMs(length: number): number {
  return Math.min(1000, 50 + length / 200);
}

export const FOLLOW_WITHIN_PX = 48;
export const OLDER_WITHIN_PX = 400;
