// Number and time wording shared by the pages.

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
