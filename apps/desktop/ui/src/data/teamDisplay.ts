// Small display pieces of the team shared by several views: job-type labels, the size tier of a
// context window, the context label, a model's key and hash, and the elapsed clock.
import { useEffect, useState } from "react";
import { formatCount } from "../lib/format";
import type { JobType, ModelRef } from "../types";

export const JOB_TYPE_LABELS: Record<JobType, string> = {
  summarize_file: "Summaries",
  find_usages: "Find usages",
  write_docstrings: "Docstrings",
  draft_commit_message: "Commit messages",
  review_diff: "Code review",
  write_unit_test: "Unit tests",
  mechanical_edit: "Mechanical edits",
  code_task: "Code tasks",
};

export function jobTypeLabel(job: string): string {
  return JOB_TYPE_LABELS[job as JobType] ?? job;
}

export type SizeTier = "small" | "medium" | "large" | "xl";

const UNKNOWN_WINDOW_TOKENS = 4096;

export function sizeTier(tokens: number | null | undefined): SizeTier {
  const size = tokens ?? UNKNOWN_WINDOW_TOKENS;
  if (size <= 8192) return "small";
  if (size <= 32768) return "medium";
  if (size <= 131072) return "large";
  return "xl";
}

export const TIER_SIZE_PX: Record<SizeTier, number> = { small: 44, medium: 56, large: 68, xl: 84 };

export function contextLabel(tokens: number): string {
  return tokens >= 1000 ? `${formatCount(tokens)} context` : `${tokens} tokens of context`;
}

export function modelKey(model: ModelRef): string {
  return `${model.provider_id}/${model.model_id}`;
}

/** FNV-1a over the UTF-16 code units of the text, as an unsigned 32-bit number. */
export function fnv1a(text: string): number {
  let hash = 2166136261;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash >>> 0;
}

export interface BotFeatures {
  hue: number;
  radius: number;
  eyes: number;
  mouth: number;
  antenna: number;
  accessory: number;
  idle: "breathe" | "sway" | "bob";
  pace: string;
  delayMs: number;
}

export function botFeatures(hash: number): BotFeatures {
  return {
    hue: hash % 360,
    radius: [16, 26, 7, 12][(hash >>> 9) % 4],
    eyes: (hash >>> 12) % 5,
    mouth: (hash >>> 15) % 5,
    antenna: (hash >>> 18) % 3,
    accessory: (hash >>> 21) % 5,
    idle: (["breathe", "sway", "bob"] as const)[(hash >>> 24) % 3],
    pace: (0.8 + ((hash >>> 27) % 5) * 0.12).toFixed(2),
    delayMs: -(hash % 9000),
  };
}

export function elapsedClock(start: string | number | null | undefined, now: number): string {
  if (start === null || start === undefined || start === "") return "";
  const from = typeof start === "number" ? start : new Date(start).getTime();
  if (!Number.isFinite(from)) return "";
  const total = Math.max(0, Math.floor((now - from) / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  const two = (n: number) => String(n).padStart(2, "0");
  return hours > 0 ? `${hours}:${two(minutes)}:${two(seconds)}` : `${minutes}:${two(seconds)}`;
}

const TICK_MS = 1000;

export function useNow(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), TICK_MS);
    return () => clearInterval(timer);
  }, [active]);
  return now;
}
