// Number and time wording shared by the pages, and how they show texts from outside.

export function formatCount(value: number): string {
  if (value >= 1_000_000) {
    return `${(value / 1_000_000).toFixed(1).replace(/\.0$/, "")}M`;
  }
  if (value >= 1_000) return `${Math.round(value / 1_000)}K`;
  return String(value);
}

const UNITS: Array<[Intl.RelativeTimeFormatUnit, number]> = [
  ["year", 31_536_000],
  ["month", 2_592_000],
  ["week", 604_800],
  ["day", 86_400],
  ["hour", 3_600],
  ["minute", 60],
];

function moment(value: string | number | Date): number {
  return value instanceof Date ? value.getTime() : new Date(value).getTime();
}

function wording(): Intl.RelativeTimeFormat {
  return new Intl.RelativeTimeFormat(undefined, { numeric: "auto" });
}

/** "3 days ago", "yesterday", "in 2 hours"; under a minute "just now". */
export function relativeTime(value: string | number | Date, now: number = Date.now()): string {
  const seconds = (moment(value) - now) / 1000;
  if (!Number.isFinite(seconds)) return "";
  for (const [unit, length] of UNITS) {
    if (Math.abs(seconds) >= length) return wording().format(Math.round(seconds / length), unit);
  }
  return "just now";
}

/** How long until a moment expected in the future, such as a retry time. */
export function timeUntil(value: string | number | Date, now: number = Date.now()): string {
  const seconds = Math.max(0, Math.floor((moment(value) - now) / 1000));
  if (!Number.isFinite(seconds)) return "";
  if (seconds >= 60) return relativeTime(value, now);
  return wording().format(seconds, "second");
}

/** Local date and time of a timestamp, or the raw text when it is not a valid time. */
export function localDateTime(value: string): string {
  const time = new Date(value);
  return Number.isNaN(time.getTime()) ? value : time.toLocaleString();
}

// C0 and C1 controls, DEL, and the bidirectional marks, embeddings, overrides and isolates.
// eslint-disable-next-line no-control-regex -- matching them is the point
const UNSAFE_CHARACTERS = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

/**
 * A text from outside (a name, title, label or login) as the page shows it: each control or
 * bidirectional character is written out as `\uXXXX`, so it cannot ring, move the cursor or
 * reorder what follows. The value itself stays as it came.
 */
export function shownText(text: string): string {
  return text.replace(UNSAFE_CHARACTERS, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, "0")}`);
}
